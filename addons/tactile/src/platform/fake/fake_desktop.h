// FakeDesktop: a desktop described by a JSON scenario, for deterministic tests of everything the
// add-on does above the seam; it records what the add-on did for tests to read. It keeps every
// default of the seam (the macOS behaviour) but the wait for a pasted text to be read, so the
// add-on's own logic is tested as it runs there.
//
// It is used when TACTILE_FAKE_DESKTOP is set: the scenario is the file it names, read afresh
// each time a desktop is opened (once per exported call). An empty name, an unreadable file or a
// text that is not a JSON object gives an empty, untrusted desktop (the last two also record an
// "error" line).
//
// Scenario (every key optional):
//   "trusted": bool                               accessibility trust (default false)
//   "screens": [{"x","y","width","height"}]       screen frames, primary first (default none)
//   "apps": [{"bundleId","name","pid","policy","path"}]     running applications, system order
//   "windowList": [{"pid","layer","alpha","number","bounds":{"X","Y","Width","Height"}}]
//                                                 on-screen window list, front to back; a
//                                                 missing key reads 0; null gives no list
//   "accessibility": {"<pid>": element}           the application element of each process
//   "pasteboard": {"string": text, "image": bool} the general pasteboard before the call
//   "eventSourceFails": bool                      CreateEventSource gives none
//   "positionsInWindowSpace": bool                accessibility positions lie in the window
//                                                 list's space (an X desktop; default false:
//                                                 the macOS behaviour)
//   "capture": {                                  screen capture
//       "error": bool                             the content query fails (no content)
//       "windows": [{"id", "frame": {"x","y","width","height"}}]
//       "delayMs": n                              the content handler answers after n ms
//       "noImage": bool                           the screenshot comes without an image
//       "encodeFails": bool                       PNG encoding fails
//       "pixel": [r, g, b, a]                     colour of every pixel (default 51,102,153,255)
//   }
// An element:
//   {"id": any,                                   shown in log lines about the element
//    "attributes": {name: value},                 see below; a missing attribute reads -25205
//    "errors": {name: n},                         reading the attribute returns error n
//    "settable": {name: bool | n},                settable test answer, or error n (default false)
//    "set": {name: n},                            result of setting the attribute (default 0)
//    "actions": {name: n},                        result of performing the action (default 0)
//    "positionsRelativeToWindow": bool}           a window whose application gives positions
//                                                 relative to it (GTK 4; default false)
// An attribute value: a string, a number (integer or not), a boolean, null (read succeeds with no
// value), an array of elements, {"point": [x, y]}, {"size": [w, h]}, {"element": element}; any
// other object is a value of another type.
//
// Event log (TACTILE_FAKE_EVENTS, see event_log.h), one object per line:
//   {"handle":"acquire","id":N,"kind":"element"|"event"|"source"}, {"handle":"retain","id":N},
//   {"handle":"release","id":N}; every reference handed out is acquired or retained once and must
//   be released once; a release of a reference not held records {"error":..., "id":N}.
//   {"appkit":"start"}; {"ax":"timeout"|"set"|"perform", "element":id, ...};
//   {"event":"post","pid",...fields of the event}; {"pasteboard":"clear"|"setString",
//   "contents":{...}}; {"capture":"content"|"image", ...}.
//
// Thread safety: the accessibility, event and pasteboard calls are made on the calling thread
// only. The capture calls run their handlers on threads of their own, which hold the desktop
// alive; the scenario is not changed after opening and the log is thread-safe.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/desktop.h"
#include "platform/event_log.h"

namespace tactile::platform {

class FakeDesktop final : public Desktop, public std::enable_shared_from_this<FakeDesktop> {
 public:
  // Reads the scenario at `scenario_path` (null: none) and logs to `events_path` (null: nowhere).
  FakeDesktop(const char* scenario_path, const char* events_path);

  bool IsProcessTrusted() override;
  void StartSharedApplication() override;
  std::vector<RunningApp> RunningApplications() override;

  Element CreateApplicationElement(std::int32_t pid) override;
  void SetMessagingTimeout(Element element, float seconds) override;
  int CopyAttributeValue(Element element, const std::string& attribute, AttrValue* out) override;
  int IsAttributeSettable(Element element, const std::string& attribute, bool* settable) override;
  int SetAttributeValue(Element element, const std::string& attribute,
                        const SetValue& value) override;
  int PerformAction(Element element, const std::string& action) override;
  Element Retain(Element element) override;
  void Release(Element element) override;

  std::optional<std::vector<WindowListEntry>> CopyWindowList(std::uint32_t options,
                                                             std::uint32_t relative_to) override;
  std::vector<Rect> Screens() override;

  EventSource CreateEventSource(std::uint32_t state_id) override;
  void ReleaseEventSource(EventSource source) override;
  Event CreateMouseEvent(EventSource source, std::uint32_t type, Point location,
                         std::int32_t button) override;
  Event CreateKeyboardEvent(EventSource source, std::uint16_t key_code, bool key_down) override;
  Event CreateScrollWheelEvent(EventSource source, std::uint32_t units, std::uint32_t wheel_count,
                               std::int32_t wheel1, std::int32_t wheel2) override;
  void KeyboardSetUnicodeString(Event event, const std::u16string& text) override;
  void SetIntegerValueField(Event event, std::uint32_t field, std::int64_t value) override;
  void SetFlags(Event event, std::uint64_t flags) override;
  void SetLocation(Event event, Point location) override;
  void PostToPid(std::int32_t pid, Event event) override;
  void ReleaseEvent(Event event) override;

  std::optional<std::u16string> PasteboardString() override;
  void PasteboardClear() override;
  void PasteboardSetString(const std::u16string& text) override;

  void GetShareableContent(bool exclude_desktop_windows, bool on_screen_windows_only,
                           ContentHandler handler) override;
  void CaptureImage(const ShareableWindow& window, const CaptureConfig& config,
                    ImageHandler handler) override;
  bool EncodePng(const Image& image, std::vector<std::uint8_t>* out) override;

  // Nothing reads the fake pasteboard, and tests need not wait for what nobody does.
  bool WaitPasteboardTaken(std::chrono::milliseconds) override { return true; }

  bool AxPositionsInWindowSpace() override;
  bool AxPositionsRelativeToWindow(Element window) override;

 private:
  enum class Kind { kElement, kEvent, kSource };
  struct EventData {
    std::uint32_t type = 0;
    Point location;
    std::int64_t button = 0;
    std::int64_t click_state = 0;
    std::uint64_t flags = 0;
    std::uint16_t key_code = 0;
    bool key_down = false;
    std::u16string unicode;
    std::uint32_t units = 0, wheel_count = 0;
    std::int32_t wheel1 = 0, wheel2 = 0;
  };
  struct Ref {
    Kind kind = Kind::kElement;
    int count = 0;
    const nlohmann::json* node = nullptr;  // element: its scenario object (may be null)
    nlohmann::json label;                  // element: what log lines call it
    EventData event;
  };

  std::uint64_t Acquire(Kind kind, Ref ref);
  Ref* Find(std::uint64_t id, Kind kind);
  bool Drop(std::uint64_t id, Kind kind);
  Element ElementFor(const nlohmann::json* node, nlohmann::json label);
  void ValueFrom(const nlohmann::json& v, AttrValue* out);
  // The element's scenario section `key` (an object), or null.
  const nlohmann::json* Section(std::uint64_t element, const char* key);
  void LogPasteboard(const char* what);

  EventLog log_;
  nlohmann::json scenario_ = nlohmann::json::object();
  std::map<std::uint64_t, Ref> refs_;
  std::uint64_t next_id_ = 1;
  std::optional<std::u16string> pasteboard_string_;
  bool pasteboard_image_ = false;
};

}  // namespace tactile::platform
