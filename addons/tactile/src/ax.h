// RAII owners of the accessibility references the desktop hands out (see platform/desktop.h).
// Both are move-only and release what they hold on destruction, so every early return of a call
// gives back everything it read.
#pragma once

#include <string>
#include <utility>

#include "platform/desktop.h"

namespace tactile {

// Owns one element reference (or none).
class AxElement {
 public:
  AxElement() = default;
  AxElement(platform::Desktop& desktop, platform::Element element)
      : desktop_(&desktop), element_(element) {}
  ~AxElement() { reset(); }
  AxElement(AxElement&& o) noexcept
      : desktop_(o.desktop_), element_(std::exchange(o.element_, 0)) {}
  AxElement& operator=(AxElement&& o) noexcept {
    if (this != &o) {
      reset();
      desktop_ = o.desktop_;
      element_ = std::exchange(o.element_, 0);
    }
    return *this;
  }
  AxElement(const AxElement&) = delete;
  AxElement& operator=(const AxElement&) = delete;

  platform::Element get() const { return element_; }
  explicit operator bool() const { return element_ != 0; }
  void reset() {
    if (element_ != 0) desktop_->Release(std::exchange(element_, 0));
  }

 private:
  platform::Desktop* desktop_ = nullptr;
  platform::Element element_ = 0;
};

// Owns an attribute value and the element references inside it.
class AxValue {
 public:
  explicit AxValue(platform::Desktop& desktop) : desktop_(&desktop) {}
  ~AxValue() { desktop_->ReleaseValue(value_); }
  AxValue(AxValue&& o) noexcept : desktop_(o.desktop_), value_(std::exchange(o.value_, {})) {}
  AxValue& operator=(AxValue&&) = delete;
  AxValue(const AxValue&) = delete;
  AxValue& operator=(const AxValue&) = delete;

  const platform::AttrValue& operator*() const { return value_; }
  const platform::AttrValue* operator->() const { return &value_; }
  platform::AttrValue* out() { return &value_; }

 private:
  platform::Desktop* desktop_;
  platform::AttrValue value_;
};

// Reads an attribute into `value` (released first). Returns the accessibility error number.
inline int CopyAttribute(platform::Desktop& desktop, platform::Element element,
                         const std::string& attribute, AxValue& value) {
  desktop.ReleaseValue(*value.out());
  return desktop.CopyAttributeValue(element, attribute, value.out());
}

// A new owned reference to `element`.
inline AxElement RetainElement(platform::Desktop& desktop, platform::Element element) {
  return AxElement(desktop, desktop.Retain(element));
}

}  // namespace tactile
