// The D-Bus side of a GNOME (mutter, gnome-shell) Wayland session: the shell's window list
// (org.gnome.Shell.Introspect) and mutter's remote desktop and screen cast sessions
// (org.gnome.Mutter.RemoteDesktop, org.gnome.Mutter.ScreenCast), through which input reaches
// one window: each window the add-on drives has a session pair of its own with one stream
// recording that window, and pointer positions are given in that stream's space (the window's
// own, wherever the window lies on the screen).
//
// Mutter gives no window positions and no way to bring a window forward; the shell's window
// list says which window has the focus. It answers only callers it trusts (the desktop portal's
// back end, or a shell in unsafe mode): elsewhere every function here fails and says so.
//
// Where mutter refuses the add-on a session (an access error, or its interface is not there for
// the caller), the window's session is made through the desktop portal instead (desktop_portal.h):
// the user is asked once per application which window to share, and the shared window's stream
// must have the window's size, else the session is ended and nothing is posted (a choice
// restored from a kept token that does not fit is dropped and the user asked at once). The rest
// is as with mutter's own sessions.
//
// Sessions are kept between calls (a new one takes a while over its first events and its
// stream's first frame); a session whose window is gone, or that mutter closed, is ended and
// made anew on next use. They end with the process (mutter ends the sessions of a peer that
// leaves the bus).
//
// Thread safety: used under the desktop lock (linux_desktop.h) only, from the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/portal/desktop_portal.h"

namespace tactile::platform::gnome {

// One window of the shell's list.
struct Window {
  std::uint64_t id = 0;
  std::string title;
  std::string app_id;    // the shell's application id ("org.gnome.TextEditor.desktop", "window:3")
  std::string wm_class;  // Wayland's app_id or the X class
  bool focused = false;
  bool hidden = false;
  bool x11 = false;          // an XWayland client's
  double width = 0;          // the window's frame, without client-side shadows
  double height = 0;
};

// Whether the session bus has mutter's remote desktop service (decided by the caller once).
bool MutterOnBus();

// A count of the changes the shell announced (a window opened or closed, the focus moved to
// another application, the shell came or went, or the bus connection was made anew), with what
// arrived taken in without waiting. A list read while the count stayed the same is the shell's
// list still, but for what the shell does not announce: sizes, titles, the focus moving between
// windows of one application.
std::uint64_t ShellChanges();

// The shell's windows (normal windows and dialogs); none with `why` set when the shell does not
// answer or refuses the add-on, and `refused` set when it refuses the add-on (as a user's shell
// does: it answers only callers it trusts) or is not on the bus.
std::optional<std::vector<Window>> Windows(std::string* why, bool* refused = nullptr);

// A remote desktop session with one stream recording one window.
class Remote {
 public:
  // Made, started and waited for until its stream is ready; null with `why` set otherwise, and
  // `refused` set when the user refused the portal's request or closed its dialog.
  static std::unique_ptr<Remote> Open(std::uint64_t window_id, std::string* why,
                                      bool* refused = nullptr);
  // The same for whichever window has the focus when mutter is asked (its screen cast records
  // the focused window where it is named none): the caller finds out which window that was.
  // Mutter's own session only (the portal's names no window either way); window_id() is 0.
  static std::unique_ptr<Remote> OpenFocused(std::string* why);
  ~Remote();
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  std::uint64_t window_id() const { return window_id_; }
  // The PipeWire node of the window's stream.
  std::uint32_t node() const { return node_; }
  // True once mutter closed the session or the bus connection was lost.
  bool Lost() const;

  // Each sends its event without waiting for mutter's answer (the events of a call reach mutter
  // back to back, in order) and returns false when it could not be sent, or when events before
  // it were refused (a bounded number wait unanswered: a long text is answered as it goes); the
  // caller then posts nothing more of its call. Flush tells about the rest.
  // Positions are in the stream's space: the window's buffer, top-left origin.
  bool MoveTo(double x, double y);
  // Linux input button codes (BTN_LEFT and so on).
  bool Button(std::uint32_t button, bool down);
  // Wheel steps with the add-on's signs: dy > 0 scrolls up, dx > 0 left.
  bool Wheel(std::int32_t dy, std::int32_t dx);
  // A key by its keysym; mutter finds the key (and the level's modifiers) in its keymap and
  // drops a keysym the keymap has no key for.
  bool Keysym(std::uint32_t keysym, bool down);
  // Whether the session moved its pointer, and sent a key. Until it does, the seat may have no
  // pointer or keyboard (a headless seat, whose devices are the sessions'), and clients take a
  // device that appears in a later turn of their loop: events sent before that reach nobody.
  bool Pointed() const { return pointed_; }
  bool Keyed() const { return keyed_; }
  // Waits for mutter's answers to the events sent since the last Flush; false when one was
  // refused or not answered.
  bool Flush();
  // Flush, and one more question of mutter's after the answers: mutter hands an event to the
  // application in a later turn of its main loop than it answers it, and takes the next event
  // in only after the question. At once when nothing was sent since the last Settle.
  bool Settle();

 private:
  Remote() = default;
  // The session through the desktop portal, for the window `w` of the shell's list.
  static std::unique_ptr<Remote> OpenThroughPortal(const Window& w, std::string* why,
                                                   bool* refused);
  // Makes the session pair and records a window (`window_id`, else the focused one) in it; null
  // with `why` set, and `error_name` the D-Bus error of the first question where it failed.
  static std::unique_ptr<Remote> Start(const std::uint64_t* window_id, std::string* why,
                                       std::string* error_name);
  // Sends one method call of the remote desktop session, its answer awaited by Flush.
  bool Notify(const char* method, int first_type, ...);

  std::uint64_t window_id_ = 0;
  std::string rd_session_;
  std::string sc_session_;
  std::string stream_;
  std::uint32_t node_ = 0;
  bool pointed_ = false;
  bool keyed_ = false;
  std::uint64_t generation_ = 0;  // of the bus connection the session lives on
  std::unique_ptr<portal::Session> portal_;  // set when the session is the portal's
  std::vector<std::uint32_t> pending_;  // serials of events sent, their answers not yet read
  bool unsettled_ = false;              // events were sent since the last Settle
};

}  // namespace tactile::platform::gnome
