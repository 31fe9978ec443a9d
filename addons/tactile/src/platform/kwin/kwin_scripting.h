// KWin's windows, through its scripting (org.kde.kwin.Scripting on the session bus): KWin tells
// no other client where its windows are or which has the focus, but a script it runs sees its
// whole workspace and can call out over D-Bus.
//
// So the add-on loads one script of its own into KWin (the watcher) on a private connection to
// the session bus: at once, and again whenever a window appears, goes, moves, changes size, is
// minimised or shown, or takes the focus, the script sends the whole window list, bottom of the
// stack first, to that connection (a method call to the add-on's unique name). The add-on takes
// in what waits there when it asks; Sync() first makes KWin answer a call of its own from its
// main thread, which it can answer only after every list it sent before, so that what Windows()
// gives afterwards is what KWin knew when it answered. Activation is a short script of its own,
// loaded, run and unloaded at each use.
//
// The watcher lives as long as the add-on's connection: once the script finds the connection
// gone (it asks the bus after each list it sends), it stops sending and stays idle in KWin. A
// KWin that restarts (a new process takes its name on the bus) gets a watcher of its own.
//
// Thread safety: none of its own; used under the desktop lock (linux_desktop.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

struct DBusConnection;

namespace tactile::platform::kwin {

// One window of KWin's workspace.
struct Window {
  std::string id;  // KWin's internal id, "{uuid}": what its screenshot interface takes
  std::int32_t pid = 0;
  std::string resource_class;  // the Wayland application id, or the X class
  std::string desktop_file;
  std::string caption;
  Rect frame;   // with KWin's decoration, without a client-side shadow
  Rect buffer;  // the client's surface: with a client-side shadow, without KWin's decoration
  bool active = false;
  bool minimized = false;
  bool on_current_desktop = true;
  bool normal = false;  // a normal window or a dialog (not a panel, the desktop, a tooltip)
  bool xwayland = false;
  std::uint32_t x11_id = 0;  // the X window of an XWayland client
  // The client's own area, in global logical coordinates: the frame without KWin's decoration,
  // the surface without a shadow.
  Rect Content() const;
  bool Visible() const { return normal && !minimized && on_current_desktop; }
};

// Parses the watcher's list (exposed for tests of the parser); empty on anything malformed.
std::vector<Window> ParseWindows(const std::string& json);

class Scripting {
 public:
  Scripting() = default;
  ~Scripting();
  Scripting(const Scripting&) = delete;
  Scripting& operator=(const Scripting&) = delete;

  // Connects and loads the watcher where that was not done, or was lost; false when KWin cannot
  // be reached or refused the script.
  bool Ready();
  bool Lost() const { return lost_; }

  // Takes in what KWin sent up to now (after a call it answered from its main thread), at most
  // `wait`; false when KWin does not answer.
  bool Sync(std::chrono::milliseconds wait);
  // The windows as the last list gave them, bottom of the stack first; none before a list came.
  const std::optional<std::vector<Window>>& Windows() const { return windows_; }

  // Makes window `id` the active one (showing it first if minimised) through a one-shot script;
  // false when the script could not be run. Whether it took is for Windows() to tell.
  bool Activate(const std::string& id, std::chrono::milliseconds wait);

  // The connection to the session bus, for other questions to KWin; null before Ready().
  DBusConnection* Bus() const;

 private:
  bool Connect();
  // Loads the script in `path` as `plugin` and runs it; KWin reads the file later, so it must
  // stay until the script has said something.
  bool Start(const std::string& plugin, const std::string& path, std::chrono::milliseconds wait);
  void Unload(const std::string& plugin, std::chrono::milliseconds wait);
  // Takes in what arrives until `done` holds; false at the deadline or when the bus is lost.
  bool WaitFor(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
  void TakeIn();

  struct Connection;
  Connection* bus_ = nullptr;
  std::string watcher_;  // the watcher's plugin name once loaded
  std::string kwin_;     // the unique bus name of the KWin that runs the watcher
  std::optional<std::vector<Window>> windows_;
  bool lost_ = false;
};

// The process's KWin scripting, made on first use; null when no KWin answers on the session bus.
Scripting* SharedScripting();

// Whether KWin answers on the session bus (org.kde.KWin with its scripting object).
bool KwinOnBus();

}  // namespace tactile::platform::kwin
