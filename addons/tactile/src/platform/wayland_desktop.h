// WaylandDesktop: the real desktop in a Wayland session of a wlroots compositor (sway), which
// speaks sway's IPC and offers the virtual-pointer, virtual-keyboard, screencopy and data-control
// protocols. Accessibility is AT-SPI's, as on X (a LinuxDesktop inside does it); what X gives
// there comes here from the compositor:
//
//   applications   those on the accessibility bus with a process; policy 0 with a window in
//                  the compositor's tree, else 2; bundle id: the window's application id
//                  (Wayland's app_id, or the X class of an XWayland window), else as on X
//   window list    the compositor's views (window number: the container id; the frame: the
//                  client's own area, without the compositor's borders and title bar)
//   positions      every toolkit gives window-relative extents on Wayland: they are placed at the
//                  window's frame, corrected where the toolkit's window is larger than the frame
//                  (a client-side shadow) or smaller (a title bar the toolkit draws outside it)
//   input          the window is focused through the IPC ("[con_id=N] focus") and input goes
//                  only while it holds the focus (asked of the compositor before every batch;
//                  a press also only where no other floating window covers the point): the
//                  virtual pointer at layout positions, the virtual keyboard with a keymap that
//                  holds a key for each character of the text (exact Unicode, whatever the
//                  user's layout); paste keys ctrl+v
//   capture        the window's area of the screen, copied in process (screencopy): what is
//                  shown there, so a window covered by another shows the other
//   pasteboard     the clipboard through data control (wayland_clipboard.h)
//
// Windows of XWayland clients keep the X layer, per process, for what only X tells: their window
// list entries (X window ids, root coordinates, which are layout coordinates here), screen
// positions and capture go to the LinuxDesktop inside (which needs DISPLAY, as sway sets it when
// XWayland runs). Their input goes through the compositor as any window's: XWayland's keyboard
// map follows the compositor's keyboard, so keys sent through X could be read with another map.
//
// Thread safety: as LinuxDesktop's, whose lock it holds for its whole life.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/desktop.h"
#include "platform/linux_desktop.h"
#include "platform/sway_ipc.h"
#include "platform/synth_events.h"

namespace tactile::platform {

namespace wl {
class Session;
}

class WaylandDesktop final : public Desktop {
 public:
  WaylandDesktop();
  ~WaylandDesktop() override;
  WaylandDesktop(const WaylandDesktop&) = delete;
  WaylandDesktop& operator=(const WaylandDesktop&) = delete;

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
  void SetIntegerValueField(Event, std::uint32_t, std::int64_t) override {}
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
  Point WindowRelativeOrigin(Element window, const Rect& frame) override;
  bool FocusApplication(std::int32_t pid) override;
  bool InputStopped() override;
  bool CanType(const std::u16string& text) override;
  std::u16string PasteKeys() override { return u"ctrl+v"; }
  bool WaitPasteboardTaken(std::chrono::milliseconds bound) override;
  // The tree is the accessibility bus's, read by the inner layer.
  void ExpectIndexWalk(std::int64_t index) override { inner_->ExpectIndexWalk(index); }

 private:
  const std::vector<sway::View>& Views();
  // The visible windows of Wayland clients, from the tree this call read unless `fresh`, and
  // whether some window is an XWayland client's; none when the compositor does not answer.
  std::optional<std::vector<sway::View>> NativeViews(bool fresh, bool* any_x);
  // Whether the process's windows are XWayland's (then the X layer lists and captures them).
  bool OnX(std::int32_t pid);
  Rect Layout();
  // The gate of one batch of input: the target view, or another view of its process (a dialog
  // it opened), holds the focus and, when `at` is given, the point lies on that view and on no
  // floating view of another process over it. Asked of the compositor right before the batch
  // (Wayland has no grab that would hold other clients meanwhile). Marks the call stopped when
  // not.
  bool MayPost(const Point* at);
  bool TypeText(const std::u16string& text, std::uint64_t flags);
  bool PressKeyCode(std::uint16_t key_code, std::uint64_t flags);

  std::shared_ptr<LinuxDesktop> inner_;  // first member: holds the desktop lock
  wl::Session* session_ = nullptr;       // the process's, made on first use
  std::optional<std::vector<sway::View>> views_;  // read once a call (and after a focus change)
  std::optional<Rect> layout_;
  std::map<Element, std::int32_t> element_pids_;  // the process of each element handed out
  SynthEvents events_;
  std::int64_t target_ = 0;  // the container id of the view this call's input goes to
  std::int32_t target_pid_ = 0;
  bool stopped_ = false;
  std::set<std::uint32_t> buttons_down_;
};

// Whether this process runs in a session the Wayland layer drives: WAYLAND_DISPLAY and SWAYSOCK
// are set and the compositor offers a virtual pointer or keyboard. Decided once, on first use.
bool WaylandSession();

}  // namespace tactile::platform
