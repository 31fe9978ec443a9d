// KwinDesktop: the real desktop in a Wayland session of KWin (KDE Plasma). Accessibility is
// AT-SPI's, as on X, and the clipboard data control's (wayland_common.h); what X gives there
// comes here from KWin:
//
//   applications   those on the accessibility bus with a process; policy 0 with a shown window
//                  in KWin's workspace, else 2; bundle id: the window's resource class (Wayland's
//                  app_id), else as on X
//   window list    KWin's windows as its scripting sees them (kwin_scripting.h); the frame: the
//                  client's own area, without KWin's decoration and without a client-side
//                  shadow; the window number: one the add-on gives each of KWin's window ids for
//                  the life of the process (above any X window id)
//   positions      window-relative extents, placed at the client's surface where the toolkit's
//                  window is as large as the surface (GTK 3 with its client-side shadow, a Qt
//                  window under KWin's decoration), else at the frame (GTK 4 leaves its shadow
//                  out)
//   input          the window is activated through a KWin script and input goes only while it
//                  (or another window of its process) is KWin's active window, asked of KWin
//                  before every batch (a press also only where no window of another process lies
//                  over the point): fake input (kwin_input.h) at global positions, or where KWin
//                  refuses it the window's session through the desktop portal (kwin_portal.h),
//                  in the window's stream, a refusal answered ACCESSIBILITY_DENIED; characters
//                  the user's keymap holds by key, the others pasted through the clipboard with
//                  ctrl+v, the clipboard put back afterwards; paste keys ctrl+v; where the fake
//                  input device gave the seat a pointer it lacked, the first call waits until
//                  the target's application has taken it in (kwin_input.h)
//   capture        the window by itself: the newest frame of its stream (kwin_screencast.h),
//                  kept warm between calls, else KWin's screenshot interface (kwin_capture.h),
//                  cut to the frame, else where KWin refuses both the window's portal stream
//                  (kwin_portal.h)
//
// Windows of XWayland clients keep the X layer for their window list entries, positions and
// capture, as in the wlroots layer (wayland_desktop.h).
//
// Thread safety: as LinuxDesktop's, whose lock it holds for its whole life.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/kwin/kwin_scripting.h"
#include "platform/wayland/wayland_common.h"

namespace tactile::platform {

namespace kwin {
class Sink;
}

class KwinDesktop final : public WaylandCommon {
 public:
  KwinDesktop();
  ~KwinDesktop() override;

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
  bool InputStopped() override { return stopped_; }
  bool InputRefused() override { return refused_; }
  bool CanType(const std::u16string& text) override;

 private:
  // KWin's windows as it knew them at this call's first question (or now, when `fresh`); empty
  // when KWin does not answer.
  const std::vector<kwin::Window>& Windows(bool fresh = false);
  bool OnX(std::int32_t pid) override;
  // The gate of one batch of input (see the file comment); marks the call stopped when closed.
  bool MayPost(const Point* at);
  bool TypeText(const std::u16string& text, std::uint64_t flags);
  bool PasteText(const std::u16string& text);
  bool PressKeyCode(std::uint16_t key_code, std::uint64_t flags);
  void Modifiers(std::uint64_t flags, bool down);

  kwin::Scripting* scripting_ = nullptr;
  kwin::Sink* input_ = nullptr;  // fake input, else the target window's portal session
  bool synced_ = false;
  std::vector<kwin::Window> windows_;
  std::string target_;  // KWin's id of the window this call's input goes to
  bool stopped_ = false;
  bool refused_ = false;  // the user refused the portal's request for this call's target
  std::string why_;       // why the target's portal session could not be made
  std::set<std::uint32_t> buttons_down_;
};

// Whether this process runs in a Wayland session of KWin: WAYLAND_DISPLAY is set and KWin
// answers on the session bus. Decided once, on first use.
bool KwinSession();

}  // namespace tactile::platform
