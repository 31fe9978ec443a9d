// Desktop: the one seam between the add-on and the operating system.
//
// Every call the add-on makes into the desktop (accessibility, the window list, screens, running
// applications, synthesised events, the pasteboard, window capture, PNG encoding) goes through
// this interface; everything the add-on computes from the answers (which process, which window,
// which coordinate conversion, the element walks, key combinations, waiting for a capture) lives
// above it. Its operations are deliberately thin, one per platform call, so that a macOS layer
// maps each one to a single system call and a fake can stand in for the whole desktop in tests.
//
// References. Accessibility elements, events and event sources are handed out as opaque
// references. Each reference the caller receives (from a Create call, from Retain, or inside an
// AttrValue) is owned by the caller and must be given back exactly once with the matching
// Release. Use the RAII owners in ax.h and events.h rather than releasing by hand.
//
// Strings. Texts that the platform holds as UTF-16 (attribute values, pasteboard strings, the
// Unicode string of a key event) are std::u16string, unit for unit, so that lengths and cuts in
// UTF-16 code units mean the same above and below the seam. Names of things (bundle ids,
// attribute and action names) are UTF-8.
//
// Platforms. The operations keep the vocabulary of the macOS interfaces (attribute and action
// names, virtual key codes, event types and flags); a layer for another desktop maps each name or
// code to its own single call. Where the platforms differ in kind rather than in name (where
// accessibility positions lie, how input reaches one application, which keys paste, when a
// pasted text has been read) the seam asks the layer directly, with a default that is the macOS
// behaviour, so that neither layer has to imitate the other.
//
// Threads. Every call is made on the thread that calls into the add-on, except that the two
// capture handlers run on threads of the platform's choosing and may call CaptureImage and
// EncodePng from there (a layer may also call them on the calling thread before
// GetShareableContent returns). A Desktop is shared (OpenDesktop returns a shared_ptr) so that a
// handler that finishes after its call has returned still has a live desktop; implementations
// make the capture calls and their own bookkeeping safe for that.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tactile::platform {

// Accessibility error numbers the add-on tells apart.
inline constexpr int kAxSuccess = 0;
inline constexpr int kAxErrorFailure = -25200;
inline constexpr int kAxErrorIllegalArgument = -25201;
inline constexpr int kAxErrorInvalidUiElement = -25202;
inline constexpr int kAxErrorCannotComplete = -25204;
inline constexpr int kAxErrorAttributeUnsupported = -25205;
inline constexpr int kAxErrorActionUnsupported = -25206;
inline constexpr int kAxErrorApiDisabled = -25211;

struct Point {
  double x = 0;
  double y = 0;
};
struct Size {
  double width = 0;
  double height = 0;
};
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// An opaque, owned reference; 0 is "none".
using Element = std::uint64_t;
using Event = std::uint64_t;
using EventSource = std::uint64_t;

// A number as the platform holds it: an integer or a floating-point value.
struct Number {
  bool is_integer = true;
  std::int64_t integer = 0;
  double real = 0;
};

// The value of an accessibility attribute. Owns the element references it carries: one per
// entry of an array, one for a single element. Give it back with Desktop::ReleaseValue (or let
// AxValue in ax.h do it).
struct AttrValue {
  enum class Type { kNone, kString, kNumber, kBoolean, kPoint, kSize, kArray, kElement, kOther };
  Type type = Type::kNone;
  std::u16string string;
  Number number;
  bool boolean = false;
  Point point;
  Size size;
  std::vector<Element> elements;  // kArray: the entries in order; kElement: exactly one
};

// A value to set on an attribute.
struct SetValue {
  enum class Type { kBoolean, kString };
  Type type = Type::kString;
  bool boolean = false;
  std::u16string string;
};

// One entry of the running-application list. Absent texts are empty.
struct RunningApp {
  std::string bundle_id;
  std::string localized_name;
  std::int32_t pid = 0;
  std::int64_t activation_policy = 0;  // 0 regular, 1 accessory, 2 prohibited
  std::string bundle_path;
};

// One entry of the on-screen window list, as read from its dictionary (a missing key reads 0).
struct WindowListEntry {
  std::int64_t owner_pid = 0;
  std::int64_t layer = 0;
  double alpha = 0;
  Rect bounds;
  std::uint32_t number = 0;
};

// Window-list options (the values of the system's option bits).
inline constexpr std::uint32_t kWindowListOnScreenOnly = 1;
inline constexpr std::uint32_t kWindowListExcludeDesktopElements = 16;

// Event types, fields and flags (the values of the system's event services).
inline constexpr std::uint32_t kEventLeftMouseDown = 1;
inline constexpr std::uint32_t kEventLeftMouseUp = 2;
inline constexpr std::uint32_t kEventRightMouseDown = 3;
inline constexpr std::uint32_t kEventRightMouseUp = 4;
inline constexpr std::uint32_t kEventLeftMouseDragged = 6;
inline constexpr std::uint32_t kEventOtherMouseDown = 25;
inline constexpr std::uint32_t kEventOtherMouseUp = 26;
inline constexpr std::uint32_t kMouseEventClickState = 1;  // integer field
inline constexpr std::uint32_t kScrollEventUnitLine = 1;
inline constexpr std::uint32_t kEventSourceStateCombinedSession = 0;
inline constexpr std::uint64_t kEventFlagMaskShift = 0x20000;
inline constexpr std::uint64_t kEventFlagMaskControl = 0x40000;
inline constexpr std::uint64_t kEventFlagMaskAlternate = 0x80000;
inline constexpr std::uint64_t kEventFlagMaskCommand = 0x100000;

// A captured window image; what it holds is the platform's business (EncodePng reads it).
class Image {
 public:
  virtual ~Image() = default;
};

// One window that screen capture offers.
struct ShareableWindow {
  std::uint32_t window_id = 0;
  Rect frame;
  std::shared_ptr<const void> native;  // the platform's own window object, opaque above the seam
};

struct ShareableContent {
  std::vector<ShareableWindow> windows;
};

struct CaptureConfig {
  std::uint64_t width = 1;   // pixels
  std::uint64_t height = 1;  // pixels
  bool shows_cursor = false;
};

// Called once, on a platform thread, with the content (or none) and whether the query failed.
using ContentHandler =
    std::function<void(const std::optional<ShareableContent>& content, bool failed)>;
// Called once, on a platform thread, with the image (or none) and whether the capture failed.
using ImageHandler = std::function<void(std::shared_ptr<const Image> image, bool failed)>;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // --- Process and application object
  virtual bool IsProcessTrusted() = 0;  // never prompts the user
  virtual void StartSharedApplication() = 0;
  // In the system's order.
  virtual std::vector<RunningApp> RunningApplications() = 0;

  // --- Accessibility
  virtual Element CreateApplicationElement(std::int32_t pid) = 0;
  virtual void SetMessagingTimeout(Element element, float seconds) = 0;
  // Returns an accessibility error number; on success `out` may still hold no value.
  virtual int CopyAttributeValue(Element element, const std::string& attribute, AttrValue* out) = 0;
  virtual int IsAttributeSettable(Element element, const std::string& attribute,
                                  bool* settable) = 0;
  virtual int SetAttributeValue(Element element, const std::string& attribute,
                                const SetValue& value) = 0;
  virtual int PerformAction(Element element, const std::string& action) = 0;
  // Returns a new owned reference to the same element.
  virtual Element Retain(Element element) = 0;
  virtual void Release(Element element) = 0;
  // Releases the element references a value carries and leaves it empty.
  void ReleaseValue(AttrValue& value);

  // --- Windows and screens
  // None when the platform gives no list.
  virtual std::optional<std::vector<WindowListEntry>> CopyWindowList(std::uint32_t options,
                                                                     std::uint32_t relative_to) = 0;
  // Screen frames, the primary screen first; empty with no screen attached.
  virtual std::vector<Rect> Screens() = 0;

  // --- Synthesised events
  // 0 when no source could be created.
  virtual EventSource CreateEventSource(std::uint32_t state_id) = 0;
  virtual void ReleaseEventSource(EventSource source) = 0;
  virtual Event CreateMouseEvent(EventSource source, std::uint32_t type, Point location,
                                 std::int32_t button) = 0;
  virtual Event CreateKeyboardEvent(EventSource source, std::uint16_t key_code, bool key_down) = 0;
  virtual Event CreateScrollWheelEvent(EventSource source, std::uint32_t units,
                                       std::uint32_t wheel_count, std::int32_t wheel1,
                                       std::int32_t wheel2) = 0;
  virtual void KeyboardSetUnicodeString(Event event, const std::u16string& text) = 0;
  virtual void SetIntegerValueField(Event event, std::uint32_t field, std::int64_t value) = 0;
  virtual void SetFlags(Event event, std::uint64_t flags) = 0;
  virtual void SetLocation(Event event, Point location) = 0;
  virtual void PostToPid(std::int32_t pid, Event event) = 0;
  virtual void ReleaseEvent(Event event) = 0;

  // --- General pasteboard, plain-text string only
  virtual std::optional<std::u16string> PasteboardString() = 0;
  virtual void PasteboardClear() = 0;
  virtual void PasteboardSetString(const std::u16string& text) = 0;

  // --- Window capture (handlers run on platform threads, see the file comment)
  virtual void GetShareableContent(bool exclude_desktop_windows, bool on_screen_windows_only,
                                   ContentHandler handler) = 0;
  virtual void CaptureImage(const ShareableWindow& window, const CaptureConfig& config,
                            ImageHandler handler) = 0;
  // PNG bytes of one image, or false when no encoder could be made or encoding failed.
  virtual bool EncodePng(const Image& image, std::vector<std::uint8_t>* out) = 0;

  // --- Where desktops differ in kind (the defaults are the macOS behaviour)
  // True when accessibility positions already lie in the window list's space (top-left origin,
  // the same pixels), so no conversion has to be guessed for them.
  virtual bool AxPositionsInWindowSpace() { return false; }
  // True when the application of `window` gives the positions of its elements relative to that
  // window, knowing no screen positions (GTK 4): the window's own position is then no place on
  // the screen, and the frame's origin is added to each position.
  virtual bool AxPositionsRelativeToWindow(Element /*window*/) { return false; }
  // Where the window-relative positions of `window`'s elements start on the screen, given the
  // window list's frame of that window: the frame's origin, unless the toolkit's idea of its
  // window differs from the frame the desktop lists (a client-side shadow around it, a title bar
  // of its own outside it).
  virtual Point WindowRelativeOrigin(Element /*window*/, const Rect& frame) {
    return {frame.x, frame.y};
  }
  // Called before the input of one call is posted to `pid`; false when input cannot reach that
  // process now, and then nothing may be posted. Where events are posted to a process this does
  // nothing; where they go to the focused window it brings the process's window forward, gives
  // it the keyboard focus and checks that the focus arrived.
  virtual bool FocusApplication(std::int32_t /*pid*/) { return true; }
  // True when the last FocusApplication failed because the user refused the desktop's request
  // to drive the keyboard and pointer, or closed its dialog: the call is then answered as
  // refused (ACCESSIBILITY_DENIED) rather than as having no window.
  virtual bool InputRefused() { return false; }
  // True once the layer refused some of the input posted since FocusApplication (the focus, or
  // the window under the pointer, left the application): it posted none of it, nor anything
  // after it, except the release of a button it had pressed.
  virtual bool InputStopped() { return false; }
  // Whether every character of the text can be typed (checked before any of it is posted).
  virtual bool CanType(const std::u16string& /*text*/) { return true; }
  // The key combination that makes an application paste the pasteboard's text.
  virtual std::u16string PasteKeys() { return u"cmd+v"; }
  // Called once an element action (press, setValue, performAction) has found its window and
  // before it walks that window's tree, in pre-order from the window (0), to the element
  // numbered `index`: the walk asks for children alone, and the call then acts on that one
  // element without reading it. A layer that reads elements ahead of the questions (names,
  // positions, values, and elements further on) reads only the tree's shape, and no further
  // than the walk goes, for the rest of the call.
  virtual void ExpectIndexWalk(std::int64_t /*index*/) {}
  // After the paste keys were posted: waits until an application has read the text last put on
  // the pasteboard, at most `bound`; true when it was read. A layer that cannot tell when the
  // text is read waits the whole bound (the default), so that a slow application still finds
  // the new text and not the old one put back.
  virtual bool WaitPasteboardTaken(std::chrono::milliseconds bound);
};

// The desktop for one call: the fake desktop of fake_desktop.h when TACTILE_FAKE_DESKTOP is set
// (even to the empty text), else the real desktop of this platform: in a Wayland session of a
// wlroots compositor wayland_desktop.h, in one of KWin kwin_desktop.h, in one of GNOME
// gnome_desktop.h, otherwise linux_desktop.h.
std::shared_ptr<Desktop> OpenDesktop();

// Between calls. A desktop may keep receiving notifications while no call runs (the Linux layer:
// every application's accessibility change events, which keep its copies of their trees
// current). Unread, they pile up in the bus without bound and the next call pays for the whole
// backlog, so the add-on takes them in on the thread that makes the calls while no call runs:
// whenever the descriptor of DesktopNotificationFd becomes readable, once after each call (for
// what a call's requests read in and left), and again as soon as that thread is free while a
// drain leaves some, so that a flood is taken in in slices of kDrainBudget instead of piling up.
// How long one drain may hold the thread that makes the calls, however many notifications wait.
inline constexpr std::chrono::milliseconds kDrainBudget{20};
// A new descriptor (close-on-exec, the caller's to close) that is readable while notifications
// wait, once a call started the part of the desktop that receives them; -1 before, on the fake
// desktop, and while a call runs on another thread (asked again after the next call).
int DesktopNotificationFd();
// What a drain did: took in everything that waited, ran out of kDrainBudget with some left, or
// did nothing because a call runs on another thread (which takes them in itself).
enum class Drained { kAll, kSomeLeft, kBusy };
Drained DrainDesktop();

}  // namespace tactile::platform
