// WaylandDesktop: the real desktop in a Wayland session of a wlroots compositor (sway), which
// speaks sway's IPC and offers the virtual-pointer, virtual-keyboard, screencopy and data-control
// protocols. Accessibility is AT-SPI's, as on X, and the clipboard data control's
// (wayland_common.h); what X gives there comes here from the compositor:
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

#include "platform/sway/sway_ipc.h"
#include "platform/wayland/wayland_common.h"

namespace tactile::platform {

namespace wl {
class Session;
}

class WaylandDesktop final : public WaylandCommon {
 public:
  WaylandDesktop();
  ~WaylandDesktop() override;

  bool IsProcessTrusted() override;
  std::vector<RunningApp> RunningApplications() override;

  std::optional<std::vector<WindowListEntry>> CopyWindowList(std::uint32_t options,
                                                             std::uint32_t relative_to) override;
  std::vector<Rect> Screens() override;

  void PostToPid(std::int32_t pid, Event event) override;

  void GetShareableContent(bool exclude_desktop_windows, bool on_screen_windows_only,
                           ContentHandler handler) override;
  void CaptureImage(const ShareableWindow& window, const CaptureConfig& config,
                    ImageHandler handler) override;

  Point WindowRelativeOrigin(Element window, const Rect& frame) override;
  bool FocusApplication(std::int32_t pid) override;
  bool InputStopped() override;
  bool CanType(const std::u16string& text) override;

 private:
  const std::vector<sway::View>& Views();
  // The visible windows of Wayland clients, from the tree this call read unless `fresh`, and
  // whether some window is an XWayland client's; none when the compositor does not answer.
  std::optional<std::vector<sway::View>> NativeViews(bool fresh, bool* any_x);
  bool OnX(std::int32_t pid) override;
  Rect Layout();
  // The gate of one batch of input: the target view, or another view of its process (a dialog
  // it opened), holds the focus and, when `at` is given, the point lies on that view and on no
  // floating view of another process over it. Asked of the compositor right before the batch
  // (Wayland has no grab that would hold other clients meanwhile). Marks the call stopped when
  // not.
  bool MayPost(const Point* at);
  bool TypeText(const std::u16string& text, std::uint64_t flags);
  bool PressKeyCode(std::uint16_t key_code, std::uint64_t flags);

  wl::Session* session_ = nullptr;                // the process's, made on first use
  std::optional<std::vector<sway::View>> views_;  // read once a call (and after a focus change)
  std::optional<Rect> layout_;
  std::int64_t target_ = 0;  // the container id of the view this call's input goes to
  bool stopped_ = false;
  std::set<std::uint32_t> buttons_down_;
};

// Whether this process runs in a session the Wayland layer drives: WAYLAND_DISPLAY and SWAYSOCK
// are set and the compositor offers a virtual pointer or keyboard. Decided once, on first use.
bool WaylandSession();

}  // namespace tactile::platform
