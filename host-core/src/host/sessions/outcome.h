// What a session operation can meet besides a failure: no such session, or the session busy
// with a running turn. Such operations answer std::variant<done, NotFound[, Busy]> inside their
// Result, so every caller tells the outcomes apart the same way (std::holds_alternative).
//
// Thread safety: plain values.
#pragma once

namespace sessions {

struct NotFound {
  bool operator==(const NotFound&) const = default;
};
struct Busy {
  bool operator==(const Busy&) const = default;
};

}  // namespace sessions
