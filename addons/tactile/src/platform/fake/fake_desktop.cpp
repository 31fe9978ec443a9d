#include "platform/fake/fake_desktop.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/utf16.h"

namespace tactile::platform {
namespace {

using nlohmann::json;

double NumberAt(const json& obj, const char* key, double fallback = 0) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

std::int64_t IntegerAt(const json& obj, const char* key, std::int64_t fallback = 0) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  if (it->is_number_float()) {
    const double d = it->get<double>();
    return std::isfinite(d) ? static_cast<std::int64_t>(d) : fallback;
  }
  return it->get<std::int64_t>();
}

std::string TextAt(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool FlagAt(const json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

double AsNumber(const json& v) { return v.is_number() ? v.get<double>() : 0; }

Rect RectAt(const json& obj, const char* x, const char* y, const char* w, const char* h) {
  return Rect{NumberAt(obj, x), NumberAt(obj, y), NumberAt(obj, w), NumberAt(obj, h)};
}

const char* KindName(int kind) {
  switch (kind) {
    case 0:
      return "element";
    case 1:
      return "event";
    default:
      return "source";
  }
}

}  // namespace

FakeDesktop::FakeDesktop(const char* scenario_path, const char* events_path) : log_(events_path) {
  if (scenario_path != nullptr && *scenario_path != '\0') {
    std::ifstream in(scenario_path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    json parsed = json::parse(text.str(), nullptr, false);
    if (!in || !parsed.is_object()) {
      log_.Write({{"error", "scenario unreadable"}, {"path", scenario_path}});
    } else {
      scenario_ = std::move(parsed);
    }
  }
  const json& pb = scenario_.contains("pasteboard") ? scenario_["pasteboard"] : json();
  if (pb.is_object()) {
    auto it = pb.find("string");
    if (it != pb.end() && it->is_string()) pasteboard_string_ = Utf8ToUtf16(it->get<std::string>());
    pasteboard_image_ = FlagAt(pb, "image");
  }
}

// --- References

std::uint64_t FakeDesktop::Acquire(Kind kind, Ref ref) {
  const std::uint64_t id = next_id_++;
  ref.kind = kind;
  ref.count = 1;
  refs_.emplace(id, std::move(ref));
  log_.Write({{"handle", "acquire"}, {"id", id}, {"kind", KindName(static_cast<int>(kind))}});
  return id;
}

FakeDesktop::Ref* FakeDesktop::Find(std::uint64_t id, Kind kind) {
  auto it = refs_.find(id);
  if (it == refs_.end() || it->second.kind != kind) return nullptr;
  return &it->second;
}

bool FakeDesktop::Drop(std::uint64_t id, Kind kind) {
  auto it = refs_.find(id);
  if (it == refs_.end() || it->second.kind != kind) {
    log_.Write({{"error", "release of a reference not held"}, {"id", id}});
    return false;
  }
  log_.Write({{"handle", "release"}, {"id", id}});
  if (--it->second.count == 0) refs_.erase(it);
  return true;
}

Element FakeDesktop::ElementFor(const json* node, json label) {
  Ref ref;
  ref.node = node != nullptr && node->is_object() ? node : nullptr;
  if (ref.node != nullptr && ref.node->contains("id")) label = (*ref.node)["id"];
  ref.label = std::move(label);
  return Acquire(Kind::kElement, std::move(ref));
}

const json* FakeDesktop::Section(std::uint64_t element, const char* key) {
  Ref* ref = Find(element, Kind::kElement);
  if (ref == nullptr || ref->node == nullptr) return nullptr;
  auto it = ref->node->find(key);
  return it != ref->node->end() && it->is_object() ? &*it : nullptr;
}

// --- Process and application object

bool FakeDesktop::IsProcessTrusted() { return FlagAt(scenario_, "trusted"); }

bool FakeDesktop::AxPositionsInWindowSpace() { return FlagAt(scenario_, "positionsInWindowSpace"); }

bool FakeDesktop::AxPositionsRelativeToWindow(Element window) {
  const Ref* ref = Find(window, Kind::kElement);
  return ref != nullptr && ref->node != nullptr && FlagAt(*ref->node, "positionsRelativeToWindow");
}

void FakeDesktop::StartSharedApplication() { log_.Write({{"appkit", "start"}}); }

std::vector<RunningApp> FakeDesktop::RunningApplications() {
  std::vector<RunningApp> apps;
  auto it = scenario_.find("apps");
  if (it == scenario_.end() || !it->is_array()) return apps;
  for (const json& a : *it) {
    RunningApp app;
    app.bundle_id = TextAt(a, "bundleId");
    app.localized_name = TextAt(a, "name");
    app.pid = static_cast<std::int32_t>(IntegerAt(a, "pid"));
    app.activation_policy = IntegerAt(a, "policy");
    app.bundle_path = TextAt(a, "path");
    apps.push_back(std::move(app));
  }
  return apps;
}

// --- Accessibility

Element FakeDesktop::CreateApplicationElement(std::int32_t pid) {
  const json* node = nullptr;
  auto ax = scenario_.find("accessibility");
  if (ax != scenario_.end() && ax->is_object()) {
    auto it = ax->find(std::to_string(pid));
    if (it != ax->end()) node = &*it;
  }
  return ElementFor(node, "app:" + std::to_string(pid));
}

void FakeDesktop::SetMessagingTimeout(Element element, float seconds) {
  Ref* ref = Find(element, Kind::kElement);
  log_.Write(
      {{"ax", "timeout"}, {"element", ref != nullptr ? ref->label : json()}, {"seconds", seconds}});
}

void FakeDesktop::ValueFrom(const json& v, AttrValue* out) {
  using T = AttrValue::Type;
  if (v.is_string()) {
    out->type = T::kString;
    out->string = Utf8ToUtf16(v.get<std::string>());
  } else if (v.is_boolean()) {
    out->type = T::kBoolean;
    out->boolean = v.get<bool>();
  } else if (v.is_number_float()) {
    out->type = T::kNumber;
    out->number = Number{false, 0, v.get<double>()};
  } else if (v.is_number()) {
    out->type = T::kNumber;
    out->number = Number{true, v.get<std::int64_t>(), 0};
  } else if (v.is_array()) {
    out->type = T::kArray;
    for (const json& entry : v) out->elements.push_back(ElementFor(&entry, json()));
  } else if (v.is_object() && v.contains("point") && v["point"].is_array() &&
             v["point"].size() == 2) {
    out->type = T::kPoint;
    out->point = Point{AsNumber(v["point"][0]), AsNumber(v["point"][1])};
  } else if (v.is_object() && v.contains("size") && v["size"].is_array() && v["size"].size() == 2) {
    out->type = T::kSize;
    out->size = Size{AsNumber(v["size"][0]), AsNumber(v["size"][1])};
  } else if (v.is_object() && v.contains("element")) {
    out->type = T::kElement;
    out->elements.push_back(ElementFor(&v["element"], json()));
  } else if (!v.is_null()) {
    out->type = T::kOther;
  }
}

int FakeDesktop::CopyAttributeValue(Element element, const std::string& attribute, AttrValue* out) {
  *out = AttrValue{};
  if (Find(element, Kind::kElement) == nullptr) return kAxErrorFailure;
  if (const json* errors = Section(element, "errors")) {
    auto it = errors->find(attribute);
    if (it != errors->end() && it->is_number_integer()) return it->get<int>();
  }
  const json* attrs = Section(element, "attributes");
  if (attrs == nullptr) return kAxErrorAttributeUnsupported;
  auto it = attrs->find(attribute);
  if (it == attrs->end()) return kAxErrorAttributeUnsupported;
  ValueFrom(*it, out);
  return kAxSuccess;
}

int FakeDesktop::IsAttributeSettable(Element element, const std::string& attribute,
                                     bool* settable) {
  *settable = false;
  if (Find(element, Kind::kElement) == nullptr) return kAxErrorFailure;
  const json* section = Section(element, "settable");
  if (section == nullptr) return kAxSuccess;
  auto it = section->find(attribute);
  if (it == section->end()) return kAxSuccess;
  if (it->is_number_integer()) return it->get<int>();
  *settable = it->is_boolean() && it->get<bool>();
  return kAxSuccess;
}

int FakeDesktop::SetAttributeValue(Element element, const std::string& attribute,
                                   const SetValue& value) {
  Ref* ref = Find(element, Kind::kElement);
  if (ref == nullptr) return kAxErrorFailure;
  int result = kAxSuccess;
  if (const json* section = Section(element, "set")) {
    auto it = section->find(attribute);
    if (it != section->end() && it->is_number_integer()) result = it->get<int>();
  }
  json shown = value.type == SetValue::Type::kBoolean ? json(value.boolean)
                                                      : json(Utf16ToUtf8Lossy(value.string));
  log_.Write({{"ax", "set"},
              {"element", ref->label},
              {"attribute", attribute},
              {"value", shown},
              {"result", result}});
  return result;
}

int FakeDesktop::PerformAction(Element element, const std::string& action) {
  Ref* ref = Find(element, Kind::kElement);
  if (ref == nullptr) return kAxErrorFailure;
  int result = kAxSuccess;
  if (const json* section = Section(element, "actions")) {
    auto it = section->find(action);
    if (it != section->end() && it->is_number_integer()) result = it->get<int>();
  }
  log_.Write({{"ax", "perform"}, {"element", ref->label}, {"action", action}, {"result", result}});
  return result;
}

Element FakeDesktop::Retain(Element element) {
  Ref* ref = Find(element, Kind::kElement);
  if (ref == nullptr) {
    log_.Write({{"error", "retain of a reference not held"}, {"id", element}});
    return 0;
  }
  ++ref->count;
  log_.Write({{"handle", "retain"}, {"id", element}});
  return element;
}

void FakeDesktop::Release(Element element) { Drop(element, Kind::kElement); }

// --- Windows and screens

std::optional<std::vector<WindowListEntry>> FakeDesktop::CopyWindowList(std::uint32_t,
                                                                        std::uint32_t) {
  std::vector<WindowListEntry> list;
  auto it = scenario_.find("windowList");
  if (it == scenario_.end()) return list;
  if (!it->is_array()) return std::nullopt;
  for (const json& w : *it) {
    WindowListEntry e;
    e.owner_pid = IntegerAt(w, "pid");
    e.layer = IntegerAt(w, "layer");
    e.alpha = NumberAt(w, "alpha");
    e.number = static_cast<std::uint32_t>(IntegerAt(w, "number"));
    if (w.is_object() && w.contains("bounds"))
      e.bounds = RectAt(w["bounds"], "X", "Y", "Width", "Height");
    list.push_back(e);
  }
  return list;
}

std::vector<Rect> FakeDesktop::Screens() {
  std::vector<Rect> screens;
  auto it = scenario_.find("screens");
  if (it == scenario_.end() || !it->is_array()) return screens;
  for (const json& s : *it) screens.push_back(RectAt(s, "x", "y", "width", "height"));
  return screens;
}

// --- Synthesised events

EventSource FakeDesktop::CreateEventSource(std::uint32_t) {
  if (FlagAt(scenario_, "eventSourceFails")) return 0;
  return Acquire(Kind::kSource, Ref{});
}

void FakeDesktop::ReleaseEventSource(EventSource source) { Drop(source, Kind::kSource); }

Event FakeDesktop::CreateMouseEvent(EventSource, std::uint32_t type, Point location,
                                    std::int32_t button) {
  Ref ref;
  ref.event.type = type;
  ref.event.location = location;
  ref.event.button = button;
  return Acquire(Kind::kEvent, std::move(ref));
}

Event FakeDesktop::CreateKeyboardEvent(EventSource, std::uint16_t key_code, bool key_down) {
  Ref ref;
  ref.event.type = key_down ? 10 : 11;
  ref.event.key_code = key_code;
  ref.event.key_down = key_down;
  return Acquire(Kind::kEvent, std::move(ref));
}

Event FakeDesktop::CreateScrollWheelEvent(EventSource, std::uint32_t units,
                                          std::uint32_t wheel_count, std::int32_t wheel1,
                                          std::int32_t wheel2) {
  Ref ref;
  ref.event.type = 22;
  ref.event.units = units;
  ref.event.wheel_count = wheel_count;
  ref.event.wheel1 = wheel1;
  ref.event.wheel2 = wheel2;
  return Acquire(Kind::kEvent, std::move(ref));
}

void FakeDesktop::KeyboardSetUnicodeString(Event event, const std::u16string& text) {
  if (Ref* ref = Find(event, Kind::kEvent)) ref->event.unicode = text;
}

void FakeDesktop::SetIntegerValueField(Event event, std::uint32_t field, std::int64_t value) {
  Ref* ref = Find(event, Kind::kEvent);
  if (ref != nullptr && field == kMouseEventClickState) ref->event.click_state = value;
}

void FakeDesktop::SetFlags(Event event, std::uint64_t flags) {
  if (Ref* ref = Find(event, Kind::kEvent)) ref->event.flags = flags;
}

void FakeDesktop::SetLocation(Event event, Point location) {
  if (Ref* ref = Find(event, Kind::kEvent)) ref->event.location = location;
}

void FakeDesktop::PostToPid(std::int32_t pid, Event event) {
  Ref* ref = Find(event, Kind::kEvent);
  if (ref == nullptr) {
    log_.Write({{"error", "post of an event not held"}, {"id", event}});
    return;
  }
  const EventData& e = ref->event;
  json line = {{"event", "post"}, {"pid", pid}, {"type", e.type}, {"flags", e.flags}};
  if (e.type == 10 || e.type == 11) {
    line["keyCode"] = e.key_code;
    line["keyDown"] = e.key_down;
    json units = json::array();
    for (char16_t u : e.unicode) units.push_back(static_cast<unsigned>(u));
    line["unicode"] = units;
  } else {
    line["x"] = e.location.x;
    line["y"] = e.location.y;
    if (e.type == 22) {
      line["units"] = e.units;
      line["wheelCount"] = e.wheel_count;
      line["wheel1"] = e.wheel1;
      line["wheel2"] = e.wheel2;
    } else {
      line["button"] = e.button;
      line["clickState"] = e.click_state;
    }
  }
  log_.Write(line);
}

void FakeDesktop::ReleaseEvent(Event event) { Drop(event, Kind::kEvent); }

// --- Pasteboard

void FakeDesktop::LogPasteboard(const char* what) {
  json contents = json::object();
  if (pasteboard_string_) contents["string"] = Utf16ToUtf8Lossy(*pasteboard_string_);
  if (pasteboard_image_) contents["image"] = true;
  log_.Write({{"pasteboard", what}, {"contents", contents}});
}

std::optional<std::u16string> FakeDesktop::PasteboardString() { return pasteboard_string_; }

void FakeDesktop::PasteboardClear() {
  pasteboard_string_.reset();
  pasteboard_image_ = false;
  LogPasteboard("clear");
}

void FakeDesktop::PasteboardSetString(const std::u16string& text) {
  pasteboard_string_ = text;
  LogPasteboard("setString");
}

}  // namespace tactile::platform
