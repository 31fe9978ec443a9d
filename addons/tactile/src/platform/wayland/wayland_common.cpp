#include "platform/wayland/wayland_common.h"

#include <algorithm>

#include "platform/atspi/linux_atspi.h"
#include "platform/png_encode.h"
#include "platform/wayland/wayland_clipboard.h"
#include "platform/wayland/wayland_keys.h"
#include "platform/wayland/wayland_session.h"

namespace tactile::platform {
namespace {

// How long reading another application's clipboard text may take.
constexpr std::chrono::milliseconds kWlClipboardReadWait{500};
// Turns of an application's main loop after which it has taken in a paste's text written to it,
// and the least time its reading takes.
constexpr int kPasteSettleTurns = 4;
constexpr std::chrono::milliseconds kPasteReadLeast{20};
// Turns of an application's main loop after which it has taken in a device its seat gained, and
// the least wait for it.
constexpr int kDeviceSettleTurns = 4;
constexpr std::chrono::milliseconds kNewDevicesFloor{50};

}  // namespace

WaylandCommon::WaylandCommon() : inner_(std::make_shared<LinuxDesktop>(false)) {}

// --- Accessibility (AT-SPI, as on X)

Element WaylandCommon::CreateApplicationElement(std::int32_t pid) {
  const Element e = inner_->CreateApplicationElement(pid);
  element_pids_[e] = pid;
  return e;
}

void WaylandCommon::SetMessagingTimeout(Element element, float seconds) {
  inner_->SetMessagingTimeout(element, seconds);
}

int WaylandCommon::CopyAttributeValue(Element element, const std::string& attribute,
                                      AttrValue* out) {
  const int err = inner_->CopyAttributeValue(element, attribute, out);
  if (err == kAxSuccess && !out->elements.empty()) {
    const auto it = element_pids_.find(element);
    if (it != element_pids_.end()) {
      for (Element e : out->elements) element_pids_[e] = it->second;
    }
  }
  return err;
}

int WaylandCommon::IsAttributeSettable(Element element, const std::string& attribute,
                                       bool* settable) {
  return inner_->IsAttributeSettable(element, attribute, settable);
}

int WaylandCommon::SetAttributeValue(Element element, const std::string& attribute,
                                     const SetValue& value) {
  return inner_->SetAttributeValue(element, attribute, value);
}

int WaylandCommon::PerformAction(Element element, const std::string& action) {
  return inner_->PerformAction(element, action);
}

Element WaylandCommon::Retain(Element element) { return inner_->Retain(element); }

void WaylandCommon::Release(Element element) { inner_->Release(element); }

std::int32_t WaylandCommon::PidOf(Element element) const {
  const auto it = element_pids_.find(element);
  return it == element_pids_.end() ? 0 : it->second;
}

void WaylandCommon::AwaitNewDevices(std::int32_t pid) {
  atspi::Settle(pid, kDeviceSettleTurns, kNewDevicesFloor);
}

void WaylandCommon::AppendXWindows(std::uint32_t options, std::uint32_t relative_to,
                                   std::vector<WindowListEntry>* list) {
  if (const auto x = inner_->CopyWindowList(options, relative_to)) {
    list->insert(list->end(), x->begin(), x->end());
  }
}

void WaylandCommon::AppendXContent(bool exclude_desktop_windows, bool on_screen_windows_only,
                                   ShareableContent* content) {
  inner_->GetShareableContent(exclude_desktop_windows, on_screen_windows_only,
                              [&](const std::optional<ShareableContent>& x, bool) {
                                if (x) {
                                  content->windows.insert(content->windows.end(),
                                                          x->windows.begin(), x->windows.end());
                                }
                              });
}

bool WaylandCommon::AxPositionsRelativeToWindow(Element window) {
  const std::int32_t pid = PidOf(window);
  if (pid != 0 && !OnX(pid)) return true;
  return inner_->AxPositionsRelativeToWindow(window);
}

// --- Synthesised events

EventSource WaylandCommon::CreateEventSource(std::uint32_t) { return events_.CreateSource(); }

void WaylandCommon::ReleaseEventSource(EventSource source) { events_.ReleaseSource(source); }

Event WaylandCommon::CreateMouseEvent(EventSource, std::uint32_t type, Point location,
                                      std::int32_t) {
  return events_.Mouse(type, location);
}

Event WaylandCommon::CreateKeyboardEvent(EventSource, std::uint16_t key_code, bool key_down) {
  return events_.Key(key_code, key_down);
}

Event WaylandCommon::CreateScrollWheelEvent(EventSource, std::uint32_t, std::uint32_t,
                                            std::int32_t wheel1, std::int32_t wheel2) {
  return events_.Scroll(wheel1, wheel2);
}

void WaylandCommon::KeyboardSetUnicodeString(Event event, const std::u16string& text) {
  events_.SetUnicode(event, text);
}

void WaylandCommon::SetFlags(Event event, std::uint64_t flags) { events_.SetFlags(event, flags); }

void WaylandCommon::SetLocation(Event event, Point location) {
  events_.SetLocation(event, location);
}

void WaylandCommon::ReleaseEvent(Event event) { events_.Release(event); }

void PostSynthEvent(const SynthEvents::Record* event, const InputSteps& steps) {
  if (event == nullptr) return;
  const SynthEvents::Record& r = *event;
  bool& stopped = *steps.stopped;
  if (!steps.ready) {
    stopped = true;
    return;
  }
  if (r.kind == SynthEvents::Kind::kMouse && wlkeys::IsButtonUp(r.type)) {
    const std::uint32_t button = wlkeys::ButtonFor(r.type);
    if (steps.buttons_down->erase(button) == 0) return;
    steps.release_move(r.location);
    if (!steps.button(button, false)) stopped = true;
    steps.flush();
    return;
  }
  if (stopped || !steps.targeted) {
    stopped = true;
    return;
  }
  switch (r.kind) {
    case SynthEvents::Kind::kMouse: {
      const bool dragging = !steps.buttons_down->empty();
      if (!steps.may_post(dragging ? nullptr : &r.location)) break;
      if (!steps.move(r.location)) {
        stopped = true;
        break;
      }
      if (wlkeys::IsButtonDown(r.type)) {
        if (!steps.button(wlkeys::ButtonFor(r.type), true)) {
          stopped = true;
          break;
        }
        steps.buttons_down->insert(wlkeys::ButtonFor(r.type));
      }
      if (!steps.flush()) stopped = true;
      break;
    }
    case SynthEvents::Kind::kScroll:
      if (!steps.may_post(&r.location)) break;
      if (!steps.move(r.location) || !steps.wheel(r.wheel1, r.wheel2) || !steps.flush()) {
        stopped = true;
      }
      break;
    case SynthEvents::Kind::kKey:
      if (!r.key_down) break;
      if (!steps.before_keys() || !steps.keys(r)) stopped = true;
      break;
  }
}

// --- Pasteboard

std::optional<std::u16string> WaylandCommon::PasteboardString() {
  if (!wlclip::Available()) return inner_->PasteboardString();
  return wlclip::Text(kWlClipboardReadWait);
}

void WaylandCommon::PasteboardClear() {
  if (!wlclip::Available()) return inner_->PasteboardClear();
  wlclip::Clear();
}

void WaylandCommon::PasteboardSetString(const std::u16string& text) {
  if (!wlclip::Available()) return inner_->PasteboardSetString(text);
  wlclip::Own(text);
}

bool WaylandCommon::WaitPasteboardTaken(std::chrono::milliseconds bound) {
  if (!wlclip::Available()) return inner_->WaitPasteboardTaken(bound);
  const auto start = std::chrono::steady_clock::now();
  if (!wlclip::WaitTaken(bound)) return false;
  // The text was written to the reader's pipe, which a toolkit reads in later turns of its main
  // loop and drops unread when the clipboard changes meanwhile (GTK): the clipboard is put back
  // only once the application has turned its loop a few times more (answers on the
  // accessibility bus tell), within the bound.
  const auto left = bound - std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start);
  atspi::Settle(target_pid_, kPasteSettleTurns,
                std::clamp(left, std::chrono::milliseconds(0), kPasteReadLeast));
  return true;
}

// --- Capture

bool WaylandCommon::EncodePng(const Image& image, std::vector<std::uint8_t>* out) {
  if (const auto* rgba = dynamic_cast<const wl::RgbaImage*>(&image)) {
    return EncodeRgbaPng(rgba->width, rgba->height, rgba->rgba, out);
  }
  return inner_->EncodePng(image, out);
}

}  // namespace tactile::platform
