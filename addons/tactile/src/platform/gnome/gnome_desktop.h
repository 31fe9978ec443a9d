// GnomeDesktop: the real desktop in a GNOME Wayland session (mutter, gnome-shell), which gives
// no client window positions, no way to bring a window forward and no input protocol of its
// own: what the add-on needs comes from the shell's window list and from mutter's remote desktop
// and screen cast sessions (gnome_remote.h), one per window, whose stream records that window.
// Accessibility is AT-SPI's, as on X (a LinuxDesktop inside does it):
//
//   applications   those on the accessibility bus with a process; policy 0 with a window in
//                  the shell's list, else 2. A shell window belongs to the process whose
//                  accessible window has its title (the list names no process)
//   window list    the shell's windows, each placed at (0, 0) (no position is known) with the
//                  size of its buffer (the larger of the shell's frame and the toolkit's window:
//                  GTK's client-side shadow lies inside the buffer, Qt's title bar outside its
//                  accessible window); window number: the low 32 bits of the shell's window id
//   positions      window-relative, as every toolkit gives them on Wayland, moved by the
//                  toolkit's decoration where the buffer is larger than its accessible window
//   input          through the window's own stream: pointer positions in the window's space
//                  (mutter puts the pointer there, wherever the window lies), keys by keysym.
//                  Only while the window, or another window of its process, has the focus
//                  (looked at before every batch in the shell's list as last read, kept while
//                  the shell announces no change: gnome_windows.h): a window that does not has
//                  no way to be brought forward here, and the call fails. Events go out back to
//                  back, mutter's answers read once, when the call asks InputStopped, but for a
//                  modifier's change: the events before it have gone through mutter before it
//                  goes, and it before the next (Shift is pressed on its own for the keymap's
//                  Shift level). Text the keymap has no keys for is pasted (ctrl+v) a line at a
//                  time, the clipboard's text put back afterwards; a paste the application did
//                  not read fails the call
//   pasteboard     the clipboard through a remote desktop session (gnome_clipboard.h)
//   capture        the newest frame of the window's stream (PipeWire), kept warm between calls
//
// Windows of XWayland clients keep the X layer, per process, for what only X tells (as on the
// other Wayland layers, wayland_common.h): their window list entries (X window ids, root
// coordinates, which are the shell's screen coordinates), screen positions and capture go to the
// LinuxDesktop inside, which needs DISPLAY (mutter sets it for the session where XWayland runs).
// Their input goes through their shell window's stream as any window's, at the root position
// less the origin of the X window that holds the client (mutter's frame, where it draws one),
// which is where the stream's space starts.
//
// Where the shell refuses its list to the add-on (a user's GNOME 43 session) and mutter answers,
// the windows come from the accessibility bus instead (gnome_accessible.h): each window is placed
// at (0, 0) with its accessible size (or its stream's, where larger); input goes only to the
// process's active window, through a stream of mutter's made while it is the focused one and
// kept while it lives, and only while that window or another of its process is active (asked of
// the application before each batch); capture is the newest frame of that stream. XWayland
// clients (the processes with a window on DISPLAY) are listed, placed and captured by X; their
// input goes through their active window's stream as any window's, in the space of the X window
// that holds the client.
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

#include "platform/desktop.h"
#include "platform/gnome/gnome_accessible.h"
#include "platform/gnome/gnome_remote.h"
#include "platform/gnome/gnome_windows.h"
#include "platform/wayland/wayland_common.h"

namespace tactile::platform {

class GnomeDesktop final : public WaylandCommon {
 public:
  GnomeDesktop();
  ~GnomeDesktop() override;

  bool IsProcessTrusted() override;
  std::vector<RunningApp> RunningApplications() override;

  std::optional<std::vector<WindowListEntry>> CopyWindowList(std::uint32_t options,
                                                             std::uint32_t relative_to) override;
  std::vector<Rect> Screens() override;

  void PostToPid(std::int32_t pid, Event event) override;

  std::optional<std::u16string> PasteboardString() override;
  void PasteboardClear() override;
  void PasteboardSetString(const std::u16string& text) override;

  void GetShareableContent(bool exclude_desktop_windows, bool on_screen_windows_only,
                           ContentHandler handler) override;
  void CaptureImage(const ShareableWindow& window, const CaptureConfig& config,
                    ImageHandler handler) override;

  Point WindowRelativeOrigin(Element window, const Rect& frame) override;
  bool FocusApplication(std::int32_t pid) override;
  bool InputStopped() override;
  bool InputRefused() override { return refused_; }
  bool CanType(const std::u16string& text) override;
  bool WaitPasteboardTaken(std::chrono::milliseconds bound) override;

 private:
  bool OnX(std::int32_t pid) override;
  // Where a point given for the target window lies in its stream's space: the point itself for
  // a Wayland client's window (its positions are window-relative), else the root position less
  // the origin of the X window that holds the client.
  Point StreamPoint(Point at) const;
  // How a call takes the shell's list: as last read while the shell announced no change since
  // (gnome_windows.h: Kept), read anew once a call, or read anew again.
  enum class Read { kKept, kOnce, kAgain };
  // The shell's list as this call took it; none when the shell does not answer (why_ says why).
  const std::vector<gnome::Window>* Shell(Read how);
  // Whether the focused window's application has windows of another process, or of one not
  // known yet: the focus moving between them is not announced.
  bool SharedApplication(const std::vector<gnome::Window>& list) const;
  // The process of a shell window (0 when none is found): known once seen, else looked up with
  // the placed windows below.
  std::int32_t OwnerOf(std::uint64_t id);
  // The shell's windows with their processes and buffers' sizes, as this call read them (again
  // when `fresh`); none when the shell does not answer (why_ says why).
  const std::vector<gnome::Placed>* Windows(bool fresh);
  const gnome::Placed* Find(std::uint32_t number);
  // The gate of one batch of input: a window of the target's process has the focus and, when
  // `at` is given, the point lies on the target's window. Marks the call stopped when not.
  bool MayPost(const Point* at);
  bool TypeText(const std::u16string& text, std::uint64_t flags);
  bool PressKeyCode(std::uint16_t key_code, std::uint64_t flags);
  // A key pressed and released, and a modifier key's change, each in effect in mutter before
  // the call goes on (false when mutter refused or did not answer).
  bool Key(std::uint32_t keysym);
  bool Modifier(std::uint32_t keysym, bool down);
  // Pastes text the keymap cannot type, putting the clipboard's text back afterwards.
  bool PasteText(const std::u16string& text);
  // After the session's first pointer or key event: waits until the application has the device.
  void NewDevice(bool pointer, bool keyboard);
  bool Modifiers(std::uint64_t flags, bool down);

  // Where the shell refuses its list (gnome_accessible.h): the accessible windows of the
  // processes on the accessibility bus, read once a call (anew when `fresh`), and the processes
  // with an X window (XWayland clients), read once a call.
  const std::vector<gnome::a11y::Shown>& Shown(bool fresh = false);
  // The same for one process alone, read anew (input reads no other application's windows).
  const std::vector<gnome::a11y::Shown>& ShownOf(std::int32_t pid);
  bool XClient(std::int32_t pid);
  bool AnyXClient();
  bool FocusAccessible(std::int32_t pid);
  bool MayPostAccessible(const Point* at);
  void CaptureAccessible(const ShareableWindow& window, const CaptureConfig& config,
                         ImageHandler handler);

  const bool a11y_ = gnome::a11y::ShellRefuses();
  std::optional<std::vector<gnome::a11y::Shown>> shown_;
  std::vector<gnome::a11y::Shown> target_shown_;  // the input target's process's, as ShownOf read
  std::optional<std::set<std::int32_t>> x_pids_;

  std::optional<std::vector<gnome::Window>> shell_;
  bool read_ = false;  // whether shell_ was read anew by this call
  std::optional<std::vector<gnome::Placed>> windows_;
  std::string why_;
  gnome::Remote* remote_ = nullptr;  // the session this call's input goes through
  std::uint64_t target_ = 0;         // the shell's id of the window input goes to
  // The target's buffer: at (0, 0), or for an XWayland client's window the X window that holds
  // the client, in root coordinates.
  Rect target_frame_;
  bool target_x_ = false;  // whether the target is an XWayland client's window
  Point pointer_at_{-1, -1};  // where this call last put the pointer
  bool stopped_ = false;
  bool refused_ = false;  // the user refused the portal's request for the last target
  std::set<std::uint32_t> buttons_down_;
};

// Whether this process runs in a GNOME Wayland session: WAYLAND_DISPLAY is set and mutter's
// remote desktop and screen cast services are on the session bus. Decided once, on first use.
bool GnomeSession();

}  // namespace tactile::platform
