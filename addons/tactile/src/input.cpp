#include "input.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "front_window.h"
#include "platform/utf16.h"

namespace tactile {
namespace {

using platform::Desktop;

// Key names and their virtual key codes (ANSI key positions). "enter" is the Return key.
struct KeyName {
  std::u16string_view name;
  std::uint16_t code;
};
constexpr KeyName kKeys[] = {
    {u"a", 0},       {u"s", 1},          {u"d", 2},       {u"f", 3},    {u"h", 4},
    {u"g", 5},       {u"z", 6},          {u"x", 7},       {u"c", 8},    {u"v", 9},
    {u"b", 11},      {u"q", 12},         {u"w", 13},      {u"e", 14},   {u"r", 15},
    {u"y", 16},      {u"t", 17},         {u"o", 31},      {u"u", 32},   {u"i", 34},
    {u"p", 35},      {u"return", 36},    {u"enter", 36},  {u"l", 37},   {u"j", 38},
    {u"k", 40},      {u"n", 45},         {u"m", 46},      {u"tab", 48}, {u"space", 49},
    {u"delete", 51}, {u"backspace", 51}, {u"escape", 53}, {u"esc", 53}, {u"forwarddelete", 117},
    {u"left", 123},  {u"right", 124},    {u"down", 125},  {u"up", 126},
};

struct Modifier {
  std::u16string_view name;
  std::uint64_t flag;
};
constexpr Modifier kModifiers[] = {
    {u"cmd", platform::kEventFlagMaskCommand},   {u"command", platform::kEventFlagMaskCommand},
    {u"super", platform::kEventFlagMaskCommand}, {u"shift", platform::kEventFlagMaskShift},
    {u"alt", platform::kEventFlagMaskAlternate}, {u"option", platform::kEventFlagMaskAlternate},
    {u"ctrl", platform::kEventFlagMaskControl},  {u"control", platform::kEventFlagMaskControl},
};

constexpr std::size_t kUnicodeChunkUnits = 16;
constexpr int kDragSteps = 4;

// Owns the event source of one posting routine (none when the platform could not make one).
class SourceOwner {
 public:
  explicit SourceOwner(Desktop& d)
      : desktop_(d), source_(d.CreateEventSource(platform::kEventSourceStateCombinedSession)) {}
  ~SourceOwner() {
    if (source_ != 0) desktop_.ReleaseEventSource(source_);
  }
  SourceOwner(const SourceOwner&) = delete;
  SourceOwner& operator=(const SourceOwner&) = delete;
  platform::EventSource get() const { return source_; }

 private:
  Desktop& desktop_;
  platform::EventSource source_;
};

// Owns one event.
class EventOwner {
 public:
  EventOwner(Desktop& d, platform::Event e) : desktop_(d), event_(e) {}
  ~EventOwner() {
    if (event_ != 0) desktop_.ReleaseEvent(event_);
  }
  EventOwner(const EventOwner&) = delete;
  EventOwner& operator=(const EventOwner&) = delete;
  platform::Event get() const { return event_; }

 private:
  Desktop& desktop_;
  platform::Event event_;
};

void PostMouse(Desktop& d, const SourceOwner& source, std::int32_t pid, std::uint32_t type,
               platform::Point at, std::int32_t button) {
  EventOwner event(d, d.CreateMouseEvent(source.get(), type, at, button));
  d.PostToPid(pid, event.get());
}

// A key-down and key-up pair with virtual key `code`, optionally a Unicode string, and `flags`
// when they are not 0.
void PostKeyPair(Desktop& d, const SourceOwner& source, std::int32_t pid, std::uint16_t code,
                 const std::u16string* text, std::uint64_t flags) {
  EventOwner down(d, d.CreateKeyboardEvent(source.get(), code, true));
  EventOwner up(d, d.CreateKeyboardEvent(source.get(), code, false));
  for (const EventOwner* e : {&down, &up}) {
    if (text != nullptr) d.KeyboardSetUnicodeString(e->get(), *text);
    if (flags != 0) d.SetFlags(e->get(), flags);
  }
  d.PostToPid(pid, down.get());
  d.PostToPid(pid, up.get());
}

std::vector<std::u16string> SplitAtPlus(const std::u16string& text) {
  std::vector<std::u16string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find(u'+', start);
    if (plus == std::u16string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
}

}  // namespace

Result<std::int32_t> RequirePid(Desktop& desktop, const std::optional<std::string>& bundle_id) {
  if (!desktop.IsProcessTrusted()) return std::unexpected(kAccessibilityDenied);
  const std::int32_t pid = PidForBundle(desktop, bundle_id);
  if (pid <= 0) return std::unexpected(kAppNotRunning);
  return pid;
}

Result<std::int32_t> RequireInputTarget(Desktop& desktop,
                                        const std::optional<std::string>& bundle_id) {
  const auto pid = RequirePid(desktop, bundle_id);
  if (!pid) return pid;
  if (!desktop.FocusApplication(*pid)) {
    return std::unexpected(desktop.InputRefused() ? kAccessibilityDenied : kNoWindow);
  }
  return pid;
}

void PostClick(Desktop& desktop, std::int32_t pid, std::int32_t button, std::int32_t count,
               platform::Point point) {
  std::uint32_t down_type = platform::kEventLeftMouseDown;
  std::uint32_t up_type = platform::kEventLeftMouseUp;
  if (button == 1) {
    down_type = platform::kEventRightMouseDown;
    up_type = platform::kEventRightMouseUp;
  } else if (button == 2) {
    down_type = platform::kEventOtherMouseDown;
    up_type = platform::kEventOtherMouseUp;
  }
  const std::int32_t clicks = std::clamp(count, 1, 3);
  const SourceOwner source(desktop);
  for (std::int32_t i = 1; i <= clicks; ++i) {
    EventOwner down(desktop, desktop.CreateMouseEvent(source.get(), down_type, point, button));
    EventOwner up(desktop, desktop.CreateMouseEvent(source.get(), up_type, point, button));
    desktop.SetIntegerValueField(down.get(), platform::kMouseEventClickState, i);
    desktop.SetIntegerValueField(up.get(), platform::kMouseEventClickState, i);
    desktop.PostToPid(pid, down.get());
    desktop.PostToPid(pid, up.get());
  }
}

void PostDrag(Desktop& desktop, std::int32_t pid, platform::Point from, platform::Point to) {
  const SourceOwner source(desktop);
  PostMouse(desktop, source, pid, platform::kEventLeftMouseDown, from, 0);
  for (int i = 1; i <= kDragSteps; ++i) {
    const double t = static_cast<double>(i) / kDragSteps;
    const platform::Point at{from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t};
    PostMouse(desktop, source, pid, platform::kEventLeftMouseDragged, at, 0);
  }
  PostMouse(desktop, source, pid, platform::kEventLeftMouseUp, to, 0);
}

void PostUnicode(Desktop& desktop, std::int32_t pid, const std::u16string& text) {
  const SourceOwner source(desktop);
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t length = std::min(kUnicodeChunkUnits, text.size() - offset);
    const std::size_t end = offset + length;
    // Never send the two halves of one character, or of one line break, in different events.
    if (length > 1 && end < text.size() &&
        ((IsHighSurrogate(text[end - 1]) && IsLowSurrogate(text[end])) ||
         (text[end - 1] == u'\r' && text[end] == u'\n'))) {
      --length;
    }
    const std::u16string chunk = text.substr(offset, length);
    PostKeyPair(desktop, source, pid, 0, &chunk, 0);
    offset += length;
  }
}

void PostKeyCombo(Desktop& desktop, std::int32_t pid, const std::u16string& combo) {
  const SourceOwner source(desktop);
  std::uint64_t flags = 0;
  std::u16string key = combo;
  if (combo.find(u'+') != std::u16string::npos) {
    const std::vector<std::u16string> parts = SplitAtPlus(combo);
    key = parts.back();
    for (const std::u16string& part : parts) {
      const std::u16string lower = LowerForMatch(part);
      for (const Modifier& m : kModifiers) {
        if (lower == m.name) flags |= m.flag;
      }
    }
  }
  const std::uint16_t code = SpecialKey(key);
  if (code == kNoKey && key.size() == 1) {
    PostKeyPair(desktop, source, pid, 0, &key, flags);
  } else if (code != kNoKey) {
    PostKeyPair(desktop, source, pid, code, nullptr, flags);
  }
}

void PostScroll(Desktop& desktop, std::int32_t pid, platform::Point at, std::int32_t dx,
                std::int32_t dy) {
  const SourceOwner source(desktop);
  EventOwner event(desktop, desktop.CreateScrollWheelEvent(
                                source.get(), platform::kScrollEventUnitLine, 2, dy, dx));
  desktop.SetLocation(event.get(), at);
  desktop.PostToPid(pid, event.get());
}

std::uint16_t SpecialKey(const std::u16string& name) {
  const std::u16string lower = LowerForMatch(name);
  for (const KeyName& k : kKeys) {
    if (lower == k.name) return k.code;
  }
  return kNoKey;
}

}  // namespace tactile
