#include "platform/synth_events.h"

#include <utility>

namespace tactile::platform {

EventSource SynthEvents::CreateSource() {
  const EventSource id = next_id_++;
  sources_.insert(id);
  return id;
}

Event SynthEvents::Add(Record record) {
  const Event id = next_id_++;
  events_.emplace(id, std::move(record));
  return id;
}

SynthEvents::Record* SynthEvents::Mutable(Event event) {
  auto it = events_.find(event);
  return it == events_.end() ? nullptr : &it->second;
}

const SynthEvents::Record* SynthEvents::Find(Event event) const {
  auto it = events_.find(event);
  return it == events_.end() ? nullptr : &it->second;
}

Event SynthEvents::Mouse(std::uint32_t type, Point location) {
  Record r;
  r.kind = Kind::kMouse;
  r.type = type;
  r.location = location;
  return Add(std::move(r));
}

Event SynthEvents::Key(std::uint16_t key_code, bool key_down) {
  Record r;
  r.kind = Kind::kKey;
  r.key_code = key_code;
  r.key_down = key_down;
  return Add(std::move(r));
}

Event SynthEvents::Scroll(std::int32_t wheel1, std::int32_t wheel2) {
  Record r;
  r.kind = Kind::kScroll;
  r.wheel1 = wheel1;
  r.wheel2 = wheel2;
  return Add(std::move(r));
}

void SynthEvents::SetUnicode(Event event, const std::u16string& text) {
  if (Record* r = Mutable(event)) r->unicode = text;
}

void SynthEvents::SetFlags(Event event, std::uint64_t flags) {
  if (Record* r = Mutable(event)) r->flags = flags;
}

void SynthEvents::SetLocation(Event event, Point location) {
  if (Record* r = Mutable(event)) r->location = location;
}

}  // namespace tactile::platform
