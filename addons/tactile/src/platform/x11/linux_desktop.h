// LinuxDesktop: the real desktop on Linux, for an X display (Xorg, Xvfb, or the X windows of a
// Wayland session) with the accessibility bus: accessibility through AT-SPI 2 (linux_atspi.h),
// input, window lists and capture through the X server (linux_x11.h, linux_input.h,
// linux_capture.h), the pasteboard through the CLIPBOARD selection (linux_clipboard.h).
//
// What the seam's names mean here:
//   trust          the X display opens and the accessibility bus answers
//   applications   the applications on the accessibility bus with a process; bundle id, from
//                  the process's top-level window: its application id (_GTK_APPLICATION_ID, as
//                  GTK applications publish it), else the class part of its WM_CLASS; without a
//                  window, the application id it owns on the session bus (linux_session_bus.h),
//                  else the application's name on the accessibility bus; the first id a process
//                  was given stays its id while it runs; policy 0 with an on-screen top-level
//                  window, else 2;
//                  path: the process's executable
//   window list    the top-level application windows (window number: the X window id; layer 0,
//                  or 101 for override-redirect windows such as menus; alpha from
//                  _NET_WM_WINDOW_OPACITY)
//   positions      AT-SPI screen coordinates, the same space as the window list
//   input          XTest events, only to a window of the process that was brought forward and
//                  holds the keyboard focus (x11::FocusForInput), checked again under a server
//                  grab before every batch of events (and, for a press, that the point lies on
//                  the process's window); paste keys ctrl+v; key codes lent to characters
//                  without a key (linux_input.h) are given back before the call ends, once the
//                  application has taken in the keys (its answer to _NET_WM_PING, else
//                  atspi::Settle)
//
// Element, event and event-source references are per desktop (per call): each is an entry of this
// object's tables holding a GObject reference where it is an element, dropped with its last
// release or at the latest when the desktop goes, so nothing crosses calls.
//
// Thread safety: libatspi is not thread-safe, and Xlib's shared connection is used without
// locks of its own. A LinuxDesktop holds one process-wide lock from its creation to its end, so
// calls of the add-on from several threads (worker threads) run one after the other. Capture
// handlers are called on the calling thread before GetShareableContent and CaptureImage return,
// and no handler is kept, so a desktop never outlives its call. libatspi dispatches on GLib's
// default main context, which the calling thread iterates at the start of each call and, under
// the lock, between calls (DrainLinuxDesktop): use the add-on from the thread that owns that
// context (the JavaScript thread of a Node process).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/desktop.h"
#include "platform/atspi/linux_atspi.h"
#include "platform/x11/linux_input.h"
#include "platform/x11/linux_x11.h"
#include "platform/synth_events.h"

namespace tactile::platform {

class LinuxDesktop final : public Desktop {
 public:
  // `x_display_required`: false where the session's own windows are no X windows (a Wayland
  // session, whose layer drives its windows itself and hands the X windows of XWayland clients
  // to this one): the accessibility bus alone makes the desktop trusted then.
  explicit LinuxDesktop(bool x_display_required = true);
  ~LinuxDesktop() override;
  LinuxDesktop(const LinuxDesktop&) = delete;
  LinuxDesktop& operator=(const LinuxDesktop&) = delete;

  bool IsProcessTrusted() override;
  void StartSharedApplication() override {}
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
  void SetIntegerValueField(Event event, std::uint32_t field, std::int64_t value) override {}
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

  bool AxPositionsInWindowSpace() override { return true; }
  bool AxPositionsRelativeToWindow(Element window) override;
  bool FocusApplication(std::int32_t pid) override;
  bool InputStopped() override { return stopped_; }
  bool CanType(const std::u16string& text) override;
  std::u16string PasteKeys() override { return u"ctrl+v"; }
  bool WaitPasteboardTaken(std::chrono::milliseconds bound) override;
  void ExpectIndexWalk(std::int64_t index) override { atspi::ReadShapeOnly(index); }

 private:
  struct ElementEntry {
    atspi::Node node;
    int count = 0;
  };
  Element Add(atspi::Node node);
  // The gate of one batch of input (linux_input.h): the target still holds the focus and, when
  // `at` is given, the point lies on its window. Marks the call stopped when not.
  bool MayPost(const Point* at);
  // Before the first event of the call: where the focus left the target meanwhile (a window
  // manager that finishes an earlier focus change late), brings it back, within the deadline.
  void Refocus();
  // Returns once the target application has taken in the `events` key events sent before.
  void SettleKeys(int events);
  const std::vector<x11::ClientWindow>& Windows();
  const std::vector<atspi::Application>& Apps();

  std::unique_lock<std::mutex> lock_;  // first member: released after everything below
  Display* display_ = nullptr;
  std::map<Element, ElementEntry> elements_;
  SynthEvents events_;
  std::uint64_t next_id_ = 1;
  std::optional<std::vector<x11::ClientWindow>> windows_;  // read once a call
  std::optional<std::vector<atspi::Application>> apps_;    // read once a call
  std::optional<bool> trusted_;
  bool x_display_required_ = true;
  x11::InputTarget target_;  // where this call's input goes, once FocusApplication found it
  bool stopped_ = false;
  bool posted_ = false;  // some input of this call was posted
  std::chrono::steady_clock::time_point focus_deadline_;
  std::set<unsigned> buttons_down_;  // X buttons this call pressed and has not released
  xinput::KeyLoan loan_{[this](int events) { SettleKeys(events); }};
};

// A desktop for one call.
std::shared_ptr<Desktop> OpenLinuxDesktop();

// Between calls (desktop.h): a descriptor readable when libatspi's change events wait (-1 before
// it was started), and taking them in for at most about `budget`. Both take the desktop lock
// only when it is free: -1 or Drained::kBusy, and nothing done, while a call holds it.
int LinuxDesktopNotificationFd();
Drained DrainLinuxDesktop(std::chrono::steady_clock::duration budget);

}  // namespace tactile::platform
