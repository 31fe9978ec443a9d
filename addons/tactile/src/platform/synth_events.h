// SynthEvents: the synthesised events a desktop layer hands out before they are posted (sources
// and events by id, and what each event was made with), for the layers that post them themselves
// (X11 and Wayland). An event's record lives until it is released; a source is only an id.
//
// Thread safety: none of its own; its owner's desktop lock covers it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/desktop.h"

namespace tactile::platform {

class SynthEvents {
 public:
  enum class Kind { kMouse, kKey, kScroll };
  struct Record {
    Kind kind = Kind::kMouse;
    std::uint32_t type = 0;
    Point location;
    std::uint16_t key_code = 0;
    bool key_down = false;
    std::u16string unicode;
    std::uint64_t flags = 0;
    std::int32_t wheel1 = 0, wheel2 = 0;
  };

  EventSource CreateSource();
  void ReleaseSource(EventSource source) { sources_.erase(source); }

  Event Mouse(std::uint32_t type, Point location);
  Event Key(std::uint16_t key_code, bool key_down);
  Event Scroll(std::int32_t wheel1, std::int32_t wheel2);
  void SetUnicode(Event event, const std::u16string& text);
  void SetFlags(Event event, std::uint64_t flags);
  void SetLocation(Event event, Point location);
  void Release(Event event) { events_.erase(event); }

  // The event's record; null once it is released (or for an id never handed out).
  const Record* Find(Event event) const;

 private:
  Event Add(Record record);
  Record* Mutable(Event event);

  std::map<Event, Record> events_;
  std::set<EventSource> sources_;
  std::uint64_t next_id_ = 1;
};

}  // namespace tactile::platform
