// The handle by which the Linux desktop's accessibility side (linux_atspi*) passes accessible
// objects around without GLib's types. Threading: as linux_atspi.h, under the desktop lock.
#pragma once

namespace tactile::platform::atspi {

// At most this many children of one object are seen (a hostile tree may claim millions).
inline constexpr int kMaxChildren = 4096;

// An owned reference to one accessible object (a GObject reference), or none.
class Node {
 public:
  Node() = default;
  ~Node();
  Node(const Node& o);
  Node& operator=(const Node& o);
  Node(Node&& o) noexcept;
  Node& operator=(Node&& o) noexcept;

  explicit operator bool() const { return object_ != nullptr; }
  // Takes over a reference the caller owns.
  static Node Adopt(void* object);
  void* get() const { return object_; }

 private:
  void* object_ = nullptr;
};

}  // namespace tactile::platform::atspi
