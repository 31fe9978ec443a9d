// A remote desktop session made through the desktop portal (org.freedesktop.portal.RemoteDesktop
// with org.freedesktop.portal.ScreenCast), for where the compositor's own interfaces refuse the
// add-on or are not offered to it: mutter's sessions on GNOME (gnome_remote.h), KWin's fake input,
// window streams and screenshots on KDE (kwin_portal.h). The portal asks the user: its dialog
// lists the windows to share and says that the keyboard and pointer will be driven. The user
// shares one window; input then goes through that window's stream, in the window's own space, and
// its frames are that stream's.
//
// The user is asked once per key (the application a window belongs to): where the portal offers
// persistence (RemoteDesktop version 2 and later) the session is asked to persist until revoked,
// and the restore token its start hands back is kept in a file, so that the next start restores
// the same choice without a dialog. A token is good for one start: the new one replaces it.
// Older portals (version 1, Debian 12's) keep nothing, and every start asks.
//
// The tokens' file: $XDG_STATE_HOME/tactile/portal-tokens.json ($HOME/.local/state when
// XDG_STATE_HOME is unset or not absolute), a JSON object from key to token, mode 0600 in a
// folder of mode 0700, replaced whole (written beside it, synced, renamed). A file that cannot
// be read or parsed counts as empty: the user is asked again, nothing else is lost.
//
// Thread safety: used under the desktop lock only, from the calling thread. Each session has a
// private bus connection of its own: the portal ties a session to the connection that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct DBusConnection;

namespace tactile::platform::portal {

// How a session's start ended.
enum class Outcome {
  kGranted,
  kRefused,   // the user refused (the portal's response 1)
  kClosed,    // the dialog was closed or the request ended otherwise (response 2)
  kFailed,    // no portal, an error, or no answer in time
};

// One stream of a started session.
struct Stream {
  std::uint32_t node = 0;         // the PipeWire node
  std::uint32_t source_type = 0;  // 1 monitor, 2 window, 4 virtual
  std::int32_t width = 0;         // the size the portal gives, 0 x 0 when it gives none
  std::int32_t height = 0;
};

class Session {
 public:
  // Asks the portal for a session that drives the keyboard and pointer of one window the user
  // shares, restoring the choice kept under `key` where there is one, and keeps the token the
  // start hands back under `key`. Null with `outcome` and `why` set otherwise; a refusal keeps
  // nothing.
  static std::unique_ptr<Session> Open(const std::string& key, Outcome* outcome, std::string* why);
  ~Session();  // closes the session
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::vector<Stream>& streams() const { return streams_; }
  // True once the portal closed the session or the bus connection was lost.
  bool Lost() const;

  // Each returns false when the portal refused it or did not answer. Positions are in the
  // stream's space (`node`'s); buttons are Linux input codes; axis 0 vertical, 1 horizontal,
  // positive steps down and right.
  bool MoveTo(std::uint32_t node, double x, double y);
  bool Button(std::int32_t button, bool down);
  bool Axis(std::uint32_t axis, std::int32_t steps);
  bool Keysym(std::uint32_t keysym, bool down);
  // A key by its evdev code, which the compositor reads with the user's keyboard map.
  bool Keycode(std::int32_t code, bool down);

 private:
  Session() = default;
  bool Notify(const char* method, int first_type, ...);

  DBusConnection* connection_ = nullptr;
  std::string owner_;  // the portal's unique name, whose signals alone are taken
  std::string handle_;
  std::vector<Stream> streams_;
  mutable bool closed_ = false;
};

// The most a window's stream may exceed the compositor's frame of the window each way: the
// toolkit's own decoration (GTK's client-side shadow both sides, Qt's title bar), never another
// window's size.
constexpr double kMostDecoration = 160;

// A session for one window the compositor knows as `width` x `height` (its frame, without the
// compositor's decoration), the user's choice kept under `key` (the application the window belongs
// to). The portal does not say which window the user shared: the stream must have this window's
// size, with at most kMostDecoration more each way, else input could reach another window. A
// choice restored from the kept token that does not fit (another window of the application, shared
// last time) is dropped and the user asked at once; a window shared in the dialog that does not
// fit fails the call and keeps nothing. Null with `why` set otherwise, and `refused` set when the
// user refused or closed the dialog. `stream` receives the window's stream.
std::unique_ptr<Session> OpenForWindow(const std::string& key, double width, double height,
                                       Stream* stream, std::string* why, bool* refused);

// The tokens' file, and the token kept under `key` (none when there is none or the file cannot
// be read).
std::string TokensPath();
std::optional<std::string> KeptToken(const std::string& key);
// Drops the token kept under `key`: the next start asks the user.
void Forget(const std::string& key);

}  // namespace tactile::platform::portal
