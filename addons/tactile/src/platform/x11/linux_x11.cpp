#include "platform/x11/linux_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace tactile::platform::x11 {
namespace {

// Connections whose server went away. Xlib reports that from inside whichever call noticed it,
// on whichever thread made the call.
std::mutex& LostMutex() {
  static std::mutex mu;
  return mu;
}
std::set<Display*>& LostSet() {
  static auto* lost = new std::set<Display*>();
  return *lost;
}

// The connections opened here. Xlib's error handlers are process-wide; those of whoever else
// uses Xlib in the process stay in charge of that one's connections.
std::set<Display*>& OwnSet() {
  static auto* own = new std::set<Display*>();
  return *own;
}
bool Own(Display* display) {
  std::lock_guard<std::mutex> lock(LostMutex());
  return OwnSet().count(display) != 0;
}
XErrorHandler g_previous_error = nullptr;
XIOErrorHandler g_previous_io_error = nullptr;

// Xlib's own handlers print and end the process. On the add-on's connections a protocol error (a
// window that vanished between two requests) is an ordinary failed request, and a lost
// connection only marks that connection.
int QuietErrorHandler(Display* display, XErrorEvent* event) {
  if (!Own(display) && g_previous_error != nullptr) return g_previous_error(display, event);
  return 0;
}
int QuietIoErrorHandler(Display* display) {
  if (!Own(display) && g_previous_io_error != nullptr) return g_previous_io_error(display);
  return 0;
}
void MarkLost(Display* display, void*) {
  std::lock_guard<std::mutex> lock(LostMutex());
  LostSet().insert(display);
}

void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous_error = XSetErrorHandler(QuietErrorHandler);
    g_previous_io_error = XSetIOErrorHandler(QuietIoErrorHandler);
  });
}

Display*& Shared() {
  static Display* shared = nullptr;
  return shared;
}

Atom AtomOf(Display* d, const char* name) { return XInternAtom(d, name, False); }

// Reads a property of 32-bit items; empty when it is missing or of another format.
std::vector<unsigned long> Property32(Display* d, Window w, Atom property, Atom type,
                                      long max_items = 4096) {
  std::vector<unsigned long> items;
  Atom actual_type = 0;
  int actual_format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, max_items, False, type, &actual_type, &actual_format,
                         &count, &after, &data) != Success) {
    return items;
  }
  if (data != nullptr && actual_format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);  // Xlib widens to long
    items.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

// A text property of 8-bit items (at most 4 KiB of it); empty when missing.
std::string PropertyText(Display* d, Window w, Atom property) {
  Atom actual_type = 0;
  int actual_format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(d, w, property, 0, 1024, False, AnyPropertyType, &actual_type,
                         &actual_format, &count, &after, &data) == Success &&
      data != nullptr && actual_format == 8) {
    text.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return text;
}

bool HasProperty(Display* d, Window w, Atom property) {
  Atom actual_type = 0;
  int actual_format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(d, w, property, 0, 0, False, AnyPropertyType, &actual_type,
                                        &actual_format, &count, &after, &data);
  if (data != nullptr) XFree(data);
  return status == Success && actual_type != None;
}

std::vector<Window> Children(Display* d, Window w) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) return out;
  if (children != nullptr) {
    out.assign(children, children + count);
    XFree(children);
  }
  return out;
}

// Whether `w` is on screen (mapped, and all its ancestors mapped); `attrs` gets its attributes.
bool Viewable(Display* d, Window w, XWindowAttributes* attrs) {
  return XGetWindowAttributes(d, w, attrs) != 0 && attrs->map_state == IsViewable;
}

// The top-level windows of applications, front to back: the window manager's list, else the
// root's viewable children (hidden helpers left out). Whether each is viewable is ClientWindows'.
std::vector<Window> TopLevels(Display* d) {
  const Window root = DefaultRootWindow(d);
  std::vector<unsigned long> stacking =
      Property32(d, root, AtomOf(d, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
  if (!stacking.empty()) {
    std::reverse(stacking.begin(), stacking.end());
    return {stacking.begin(), stacking.end()};
  }
  std::vector<Window> out;
  XWindowAttributes attrs;
  const Atom wm_state = AtomOf(d, "WM_STATE");
  const Atom wm_pid = AtomOf(d, "_NET_WM_PID");
  std::vector<Window> children = Children(d, root);
  std::reverse(children.begin(), children.end());
  for (Window w : children) {
    if (!Viewable(d, w, &attrs)) continue;  // most of the root's children are hidden helpers
    if (HasProperty(d, w, wm_pid) || HasProperty(d, w, wm_state)) {
      out.push_back(w);
      continue;
    }
    // A window manager's frame: the client is the child that carries WM_STATE.
    Window client = 0;
    for (Window c : Children(d, w)) {
      if (HasProperty(d, c, wm_state)) {
        client = c;
        break;
      }
    }
    out.push_back(client != 0 ? client : w);
  }
  return out;
}

// Whether the keyboard focus is `window` or one of its descendants.
bool FocusIsIn(Display* d, Window window) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  for (int hops = 0; focus != None && focus != PointerRoot && hops < 64; ++hops) {
    if (focus == window) return true;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, focus, &root, &parent, &children, &count) == 0) return false;
    if (children != nullptr) XFree(children);
    if (parent == 0 || focus == root) return false;
    focus = parent;
  }
  return false;
}

// The ICCCM state of a client window: 0 withdrawn (or no window manager), 1 normal, 3 iconic.
long WmState(Display* d, Window w) {
  const Atom wm_state = AtomOf(d, "WM_STATE");
  const std::vector<unsigned long> state = Property32(d, w, wm_state, wm_state, 2);
  return state.empty() ? 0 : static_cast<long>(state.front());
}

std::int32_t PidOf(Display* d, Window w) {
  const auto pid = Property32(d, w, AtomOf(d, "_NET_WM_PID"), XA_CARDINAL, 1);
  return pid.empty() ? 0 : static_cast<std::int32_t>(pid.front());
}

// Whether two windows were made by one X client (their ids share the client's resource base).
bool SameClient(Display* d, Window a, Window b) {
  // The mask of the client part of resource ids, from the connection setup Xlib keeps.
  const XID mask = reinterpret_cast<_XPrivDisplay>(d)->private4;
  return mask != 0 && (a & ~mask) == (b & ~mask);
}

struct Candidate {
  Window window = 0;
  int screen = 0;
  bool viewable = false;
  double area = 0;
};

// The top-level client windows of process `pid` on every screen that are on screen or
// minimised; windows the application withdrew (hid) are left out.
std::vector<Candidate> WindowsOf(Display* d, std::int32_t pid) {
  std::vector<Candidate> out;
  const Atom wm_state = AtomOf(d, "WM_STATE");
  const Atom wm_pid = AtomOf(d, "_NET_WM_PID");
  for (int s = 0; s < ScreenCount(d); ++s) {
    const Window root = RootWindow(d, s);
    // The window manager's list holds its minimised clients too; the root's children (and the
    // clients inside frames) are what there is without one.
    std::vector<unsigned long> clients =
        Property32(d, root, AtomOf(d, "_NET_CLIENT_LIST"), XA_WINDOW);
    std::set<Window> seen(clients.begin(), clients.end());
    for (Window w : Children(d, root)) {
      if (HasProperty(d, w, wm_pid) || HasProperty(d, w, wm_state)) {
        if (seen.insert(w).second) clients.push_back(w);
        continue;
      }
      for (Window c : Children(d, w)) {
        if (HasProperty(d, c, wm_state) && seen.insert(c).second) clients.push_back(c);
      }
    }
    for (Window w : clients) {
      XWindowAttributes attrs;
      if (XGetWindowAttributes(d, w, &attrs) == 0 || attrs.override_redirect ||
          attrs.c_class != InputOutput || PidOf(d, w) != pid) {
        continue;
      }
      Candidate c;
      c.window = w;
      c.screen = s;
      c.viewable = attrs.map_state == IsViewable;
      c.area = static_cast<double>(attrs.width) * attrs.height;
      if (c.viewable || WmState(d, w) == 3) out.push_back(c);
    }
  }
  return out;
}

bool ViewableWindow(Display* d, Window w) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(d, w, &attrs) != 0 && attrs.map_state == IsViewable;
}

// Asks the window manager of `root` (where one runs) to activate `window`: un-minimise, raise,
// focus, as a pager would.
void AskActivate(Display* d, Window root, Window window) {
  if (!HasProperty(d, root, AtomOf(d, "_NET_SUPPORTING_WM_CHECK"))) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = AtomOf(d, "_NET_ACTIVE_WINDOW");
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // the request comes from a tool acting for the user
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

}  // namespace

Display* OpenDisplay() {
  InstallHandlers();
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return nullptr;
  Display* d = XOpenDisplay(name);
  if (d == nullptr) return nullptr;
  // Xlib opens its socket without close-on-exec; the process that loads the add-on starts
  // children of its own, which must not inherit a connection to the desktop.
  const int fd = ConnectionNumber(d);
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  {
    std::lock_guard<std::mutex> lock(LostMutex());
    OwnSet().insert(d);
  }
  XSetIOErrorExitHandler(d, MarkLost, nullptr);
  return d;
}

bool Lost(Display* display) {
  std::lock_guard<std::mutex> lock(LostMutex());
  return LostSet().count(display) != 0;
}

void CloseDisplay(Display* display) {
  if (display == nullptr) return;
  if (Lost(display)) return;  // its server is gone; the few bytes it holds are left behind
  XCloseDisplay(display);
  std::lock_guard<std::mutex> lock(LostMutex());
  OwnSet().erase(display);
}

Display* SharedDisplay() {
  Display*& shared = Shared();
  if (shared != nullptr && !Lost(shared)) XSync(shared, False);  // notices a server that is gone
  if (shared != nullptr && Lost(shared)) shared = nullptr;
  if (shared == nullptr) shared = OpenDisplay();
  return shared;
}

std::vector<ClientWindow> ClientWindows(Display* d) {
  std::vector<ClientWindow> out;
  if (d == nullptr || Lost(d)) return out;
  const Window root = DefaultRootWindow(d);
  const Atom wm_pid = AtomOf(d, "_NET_WM_PID");
  const Atom opacity = AtomOf(d, "_NET_WM_WINDOW_OPACITY");
  const Atom app_id = AtomOf(d, "_GTK_APPLICATION_ID");
  for (Window w : TopLevels(d)) {
    XWindowAttributes attrs;
    if (!Viewable(d, w, &attrs)) continue;  // gone or hidden meanwhile
    ClientWindow cw;
    cw.id = w;
    cw.override_redirect = attrs.override_redirect != 0;
    int x = 0, y = 0;
    Window child = 0;
    if (XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child) == 0) continue;
    cw.bounds = Rect{static_cast<double>(x), static_cast<double>(y),
                     static_cast<double>(attrs.width), static_cast<double>(attrs.height)};
    const auto pid = Property32(d, w, wm_pid, XA_CARDINAL, 1);
    if (!pid.empty()) cw.pid = static_cast<std::int32_t>(pid.front());
    const auto alpha = Property32(d, w, opacity, XA_CARDINAL, 1);
    if (!alpha.empty()) cw.alpha = static_cast<double>(alpha.front() & 0xFFFFFFFFul) / 0xFFFFFFFFul;
    cw.app_id = PropertyText(d, w, app_id);
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(d, w, &hint) != 0) {
      if (hint.res_class != nullptr) cw.wm_class = hint.res_class;
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
    }
    out.push_back(std::move(cw));
  }
  return out;
}

std::string ApplicationClass(Display* d, std::int32_t pid) {
  if (d == nullptr || Lost(d) || pid <= 0) return {};
  const Atom wm_pid = AtomOf(d, "_NET_WM_PID");
  const Atom app_id = AtomOf(d, "_GTK_APPLICATION_ID");
  // The root's children, and theirs (a window manager's frames hold the clients).
  std::vector<Window> windows = Children(d, DefaultRootWindow(d));
  const std::size_t top = windows.size();
  for (std::size_t i = 0; i < top; ++i) {
    for (Window c : Children(d, windows[i])) windows.push_back(c);
  }
  std::string klass;  // the first class met, where no window has an application id
  for (Window w : windows) {
    const auto owner = Property32(d, w, wm_pid, XA_CARDINAL, 1);
    if (owner.empty() || static_cast<std::int32_t>(owner.front()) != pid) continue;
    std::string id = PropertyText(d, w, app_id);
    if (!id.empty()) return id;
    XClassHint hint{nullptr, nullptr};
    if (klass.empty() && XGetClassHint(d, w, &hint) != 0) {
      if (hint.res_class != nullptr) klass = hint.res_class;
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
    }
  }
  return klass;
}

bool RootHasProperty(Display* d, const char* name) {
  if (d == nullptr || Lost(d)) return false;
  return HasProperty(d, DefaultRootWindow(d), AtomOf(d, name));
}

std::vector<Rect> Screens(Display* d) {
  if (d == nullptr || Lost(d)) return {};
  const int s = DefaultScreen(d);
  return {Rect{0, 0, static_cast<double>(DisplayWidth(d, s)),
               static_cast<double>(DisplayHeight(d, s))}};
}

std::optional<Rect> OuterFrame(Display* d, WindowId id) {
  if (d == nullptr || Lost(d) || id == 0) return std::nullopt;
  Window w = id;
  for (int depth = 0; depth < 8; ++depth) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) return std::nullopt;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) {
      XWindowAttributes attrs;
      if (XGetWindowAttributes(d, w, &attrs) == 0) return std::nullopt;
      return Rect{static_cast<double>(attrs.x), static_cast<double>(attrs.y),
                  static_cast<double>(attrs.width), static_cast<double>(attrs.height)};
    }
    w = parent;
  }
  return std::nullopt;
}

InputTarget FocusForInput(Display* d, std::int32_t pid,
                          std::chrono::steady_clock::time_point deadline) {
  if (d == nullptr || Lost(d) || pid <= 0) return {};
  const std::vector<Candidate> candidates = WindowsOf(d, pid);
  const Candidate* best = nullptr;
  for (const Candidate& c : candidates) {
    if (c.viewable && FocusIsIn(d, c.window)) {
      best = &c;  // where the application has the focus already (a dialog, say)
      break;
    }
  }
  if (best == nullptr) {
    for (const Candidate& c : candidates) {
      // On screen before minimised, then the largest.
      if (best == nullptr || (c.viewable && !best->viewable) ||
          (c.viewable == best->viewable && c.area > best->area)) {
        best = &c;
      }
    }
  }
  if (best == nullptr) return {};
  const Window window = best->window;
  const Window root = RootWindow(d, best->screen);
  if (!best->viewable) {
    // Minimised: the window manager shows it again on a request to activate it, or when the
    // window is mapped (as its client would do).
    AskActivate(d, root, window);
    XMapWindow(d, window);
    XSync(d, False);
    while (!Lost(d) && !ViewableWindow(d, window) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (FocusIsIn(d, window)) {
    // Input goes there already; it may still lie under another window, where a click would land.
    XRaiseWindow(d, window);
  } else {
    AskActivate(d, root, window);
    XRaiseWindow(d, window);
    if (ViewableWindow(d, window)) XSetInputFocus(d, window, RevertToParent, CurrentTime);
  }
  XSync(d, False);
  for (;;) {
    if (Lost(d)) return {};
    if (ViewableWindow(d, window) && FocusIsIn(d, window)) return {window, best->screen, pid};
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

ServerGrab::ServerGrab(Display* display) : display_(display) {
  if (display_ != nullptr && !Lost(display_)) XGrabServer(display_);
}

ServerGrab::~ServerGrab() {
  if (display_ == nullptr || Lost(display_)) return;
  XUngrabServer(display_);
  XFlush(display_);
}

bool HoldsFocus(Display* d, const InputTarget& target) {
  if (d == nullptr || Lost(d) || target.window == 0) return false;
  if (ViewableWindow(d, target.window) && FocusIsIn(d, target.window)) return !Lost(d);
  // The application may have moved the focus to another window of its own (a dialog it opened
  // on a key typed before).
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  return focus != None && focus != PointerRoot && SameClient(d, focus, target.window) &&
         ViewableWindow(d, focus) && !Lost(d);
}

bool PointOnTarget(Display* d, const InputTarget& target, Point at) {
  if (d == nullptr || Lost(d) || target.window == 0) return false;
  const Window root = RootWindow(d, target.screen);
  const auto clampi = [](double v) {
    return static_cast<int>(std::clamp(std::round(v), -32768.0, 32767.0));
  };
  int x = 0, y = 0;
  Window top = 0;
  if (XTranslateCoordinates(d, root, root, clampi(at.x), clampi(at.y), &x, &y, &top) == 0 ||
      top == 0) {
    return false;  // nothing but the root window there
  }
  const auto ours = [&](Window w) {
    return w == target.window || SameClient(d, w, target.window) || PidOf(d, w) == target.pid;
  };
  if (ours(top)) return true;
  // A window manager's frame: the client inside it (a few levels down) decides.
  const Atom wm_state = AtomOf(d, "WM_STATE");
  std::vector<Window> level{top};
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window w : level) {
      for (Window c : Children(d, w)) {
        if (HasProperty(d, c, wm_state)) return ours(c);
        next.push_back(c);
      }
    }
    level = std::move(next);
  }
  return false;
}

bool Ping(Display* d, WindowId window, std::chrono::steady_clock::time_point deadline) {
  if (d == nullptr || Lost(d) || window == 0) return false;
  const Atom protocols = AtomOf(d, "WM_PROTOCOLS");
  const Atom ping = AtomOf(d, "_NET_WM_PING");
  Atom* offered = nullptr;
  int count = 0;
  bool takes_ping = false;
  if (XGetWMProtocols(d, window, &offered, &count) != 0) {
    for (int i = 0; i < count; ++i) takes_ping = takes_ping || offered[i] == ping;
    if (offered != nullptr) XFree(offered);
  }
  XWindowAttributes attrs;
  if (!takes_ping || XGetWindowAttributes(d, window, &attrs) == 0) return false;
  const Window root = attrs.root;
  // The answer goes to the root window, to the clients that listen for its children's changes.
  static unsigned long serial = 0;
  const unsigned long stamp = 0x7A000000ul | (++serial & 0xFFFFFFul);
  XSelectInput(d, root, SubstructureNotifyMask);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = protocols;
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(ping);
  e.xclient.data.l[1] = static_cast<long>(stamp);
  e.xclient.data.l[2] = static_cast<long>(window);
  XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
  bool answered = false;
  bool broken = false;  // the connection reported an error or its end: nothing more can come
  while (!answered && !Lost(d)) {
    while (!answered && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      answered = ev.type == ClientMessage && ev.xclient.message_type == protocols &&
                 static_cast<Atom>(ev.xclient.data.l[0]) == ping &&
                 static_cast<unsigned long>(ev.xclient.data.l[1]) == stamp;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (answered || broken || left <= std::chrono::steady_clock::duration::zero()) break;
    // Asleep on the connection until something arrives or the deadline passes (Xlib read all
    // that had arrived above, so nothing waits unseen in its buffer).
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
    if (ready < 0 && errno != EINTR) break;
    broken = ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  if (!Lost(d)) {
    XSelectInput(d, root, NoEventMask);
    XSync(d, True);  // what arrived meanwhile is of no use to anyone
  }
  return answered;
}

}  // namespace tactile::platform::x11
