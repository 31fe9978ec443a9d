// The X server side of the Linux desktop: connections that survive a server that goes away, the
// list of top-level application windows, screens, and the keyboard focus input depends on.
//
// Xlib's default reaction to a lost connection (and to a protocol error) is to end the process.
// Every connection opened here gets handlers that only mark the connection lost instead (and
// take a protocol error for a failed request); the calls made on it then fail quietly, and the
// next SharedDisplay() opens a new one. Xlib's error handlers are process-wide: for connections
// that others in the process opened, the handlers that were there before are called. Xlib's
// headers stay out of this header (its macros collide with ordinary names).
//
// Thread safety: SharedDisplay() and the functions taking its Display are used under the desktop
// lock (linux_desktop.h) only. OpenDisplay() gives a private connection that its owner uses from
// one thread at a time (the clipboard's owner thread). Lost() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

typedef struct _XDisplay Display;  // the same declaration as Xlib's

namespace tactile::platform::x11 {

using WindowId = unsigned long;

// A new connection to the display named by DISPLAY, with the lost-connection handling above;
// null when there is no DISPLAY or the server does not answer.
Display* OpenDisplay();
// Whether the server behind `display` has gone away.
bool Lost(Display* display);
// Closes a connection (one that was lost is dropped without talking to the server).
void CloseDisplay(Display* display);

// The process's shared connection for the calling thread's work, opened on first use and opened
// anew when the previous one was lost (a round trip tells); null when no display answers.
Display* SharedDisplay();

// A top-level window of an application (the window its client created, not a window manager's
// frame), in root coordinates.
struct ClientWindow {
  WindowId id = 0;
  std::int32_t pid = 0;            // _NET_WM_PID, 0 when not set
  Rect bounds;                     // the client area
  bool override_redirect = false;  // menus, tooltips and the like
  double alpha = 1;                // _NET_WM_WINDOW_OPACITY, 1 when not set
  std::string app_id;              // _GTK_APPLICATION_ID: the application id, empty when not set
  std::string wm_class;            // the class part of WM_CLASS
};

// The viewable (on-screen) top-level application windows, front to back: the window manager's
// stacking list where there is one, else the root's children top to bottom (a window manager's
// frame stands for the client inside it). Hidden windows are left out.
std::vector<ClientWindow> ClientWindows(Display* display);

// The application id (_GTK_APPLICATION_ID), else the class part of WM_CLASS, of a top-level
// window of process `pid`, shown or not (an application that hid its windows keeps them);
// empty when the process has none.
std::string ApplicationClass(Display* display, std::int32_t pid);

// Whether the root window carries the property `name` (false without a display).
bool RootHasProperty(Display* display, const char* name);

// The frame of the default screen; empty when the display is lost.
std::vector<Rect> Screens(Display* display);

// The top-level window that holds client window `id`: the window manager's frame where one holds
// it, else the client itself, in root coordinates; none when the display or the window is gone.
std::optional<Rect> OuterFrame(Display* display, WindowId id);

// Where the input of one call goes: a viewable top-level window of the target process, on the
// screen (root window) it lies on. Coordinates of pointer input are that root's pixels.
struct InputTarget {
  WindowId window = 0;  // 0: none
  int screen = 0;
  std::int32_t pid = 0;
};

// Brings a window of process `pid` forward for input and checks that it took the keyboard focus:
// the window of the process that has the focus already, else its largest viewable top-level
// window on any screen, else its largest minimised one (un-minimised through the window manager).
// A window the application itself hid (withdrawn) is never shown. Raises the window and gives it
// the focus (through the window manager's _NET_ACTIVE_WINDOW where one runs, and directly), then
// waits until `deadline` for the server to report it viewable and focused. Window 0 when that
// did not happen: no input may be posted then.
InputTarget FocusForInput(Display* display, std::int32_t pid,
                          std::chrono::steady_clock::time_point deadline);

// Holds the X server (no other client's request is carried out) while it lives, so that a check
// and the input posted after it cannot be separated by another client's focus change. Never
// wait for another client while holding it.
class ServerGrab {
 public:
  explicit ServerGrab(Display* display);
  ~ServerGrab();
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  Display* display_;
};

// Whether the target window is still viewable and holds the keyboard focus (the focus window is
// it or one of its descendants), or the focus is in another viewable window of the same X client
// (a dialog the application opened meanwhile). Call it under a ServerGrab, right before posting.
bool HoldsFocus(Display* display, const InputTarget& target);

// Whether the point (in the target screen's root pixels) lies on a window of the target: its
// own top-level window (inside a window manager's frame, its frame too) or another top-level
// window of the same X client or process (a menu, a popup). Call it under a ServerGrab.
bool PointOnTarget(Display* display, const InputTarget& target, Point at);

// Sends the window the window manager's _NET_WM_PING and waits until `deadline` for its answer,
// asleep on the connection in between.
// A client answers once it has read every event sent to it before, so after a true answer the
// application has taken in the input posted before the call. False when the window does not
// take pings, or no answer came.
bool Ping(Display* display, WindowId window, std::chrono::steady_clock::time_point deadline);

}  // namespace tactile::platform::x11
