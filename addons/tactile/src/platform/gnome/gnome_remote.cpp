#include "platform/gnome/gnome_remote.h"

#include <dbus/dbus.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include "platform/bus/dict.h"

namespace tactile::platform::gnome {
namespace {

constexpr const char* kRdService = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRdPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRdSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScService = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kIntrospect = "org.gnome.Shell.Introspect";

// How long one question to the shell or mutter may take, and how long a new session's stream
// may take to appear.
constexpr int kCallTimeoutMs = 2000;
constexpr std::chrono::milliseconds kStreamWait{5000};
// How many input events may wait for mutter's answer at once.
constexpr std::size_t kMostUnanswered = 64;

// The add-on's own connection to the session bus: mutter ties its sessions to the peer that
// made them, and the signals they send are read here only.
struct Bus {
  DBusConnection* connection = nullptr;
  std::uint64_t generation = 0;
  std::map<std::string, std::uint32_t> nodes;  // stream path -> PipeWire node
  std::set<std::string> closed;                // session paths mutter closed
  std::uint64_t shell_changes = 0;             // changes the shell announced, and new connections
  std::set<dbus_uint32_t> awaited;             // serials of events sent, not answered yet
  std::set<dbus_uint32_t> refused;             // serials of events answered with an error
};

Bus& TheBus() {
  static Bus bus;
  return bus;
}

DBusConnection* Connection() {
  Bus& bus = TheBus();
  if (bus.connection != nullptr && !dbus_connection_get_is_connected(bus.connection)) {
    dbus_connection_close(bus.connection);
    dbus_connection_unref(bus.connection);
    bus.connection = nullptr;
  }
  if (bus.connection != nullptr) return bus.connection;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return nullptr;
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  dbus_error_free(&error);
  if (c == nullptr) return nullptr;
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  dbus_bus_add_match(c,
                     "type='signal',sender='org.gnome.Mutter.ScreenCast',"
                     "interface='org.gnome.Mutter.ScreenCast.Stream'",
                     nullptr);
  dbus_bus_add_match(c,
                     "type='signal',sender='org.gnome.Mutter.RemoteDesktop',"
                     "interface='org.gnome.Mutter.RemoteDesktop.Session',member='Closed'",
                     nullptr);
  // The shell's announcements that its window list changed, and the shell coming or going.
  dbus_bus_add_match(c, "type='signal',sender='org.gnome.Shell.Introspect',interface='org.gnome.Shell.Introspect'",
                     nullptr);
  dbus_bus_add_match(c,
                     "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                     "member='NameOwnerChanged',arg0='org.gnome.Shell.Introspect'",
                     nullptr);
  bus.connection = c;
  ++bus.generation;
  ++bus.shell_changes;  // what was announced on a connection before this one went unheard
  bus.nodes.clear();
  bus.closed.clear();
  bus.awaited.clear();
  bus.refused.clear();
  return c;
}

// Takes in the signals that arrived, waiting at most `timeout_ms` for the first.
void Pump(int timeout_ms) {
  Bus& bus = TheBus();
  if (bus.connection == nullptr) return;
  dbus_connection_read_write(bus.connection, timeout_ms);
  while (DBusMessage* m = dbus_connection_pop_message(bus.connection)) {
    const int type = dbus_message_get_type(m);
    if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
      // The answer to an event sent without waiting.
      if (bus.awaited.erase(dbus_message_get_reply_serial(m)) != 0 &&
          type == DBUS_MESSAGE_TYPE_ERROR) {
        bus.refused.insert(dbus_message_get_reply_serial(m));
      }
    } else if (type == DBUS_MESSAGE_TYPE_SIGNAL && dbus_message_get_path(m)) {
      const std::string path = dbus_message_get_path(m);
      if (dbus_message_is_signal(m, kScStream, "PipeWireStreamAdded")) {
        dbus_uint32_t node = 0;
        if (dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT32, &node, DBUS_TYPE_INVALID)) {
          bus.nodes[path] = node;
        }
      } else if (dbus_message_is_signal(m, kRdSession, "Closed")) {
        bus.closed.insert(path);
      } else if (dbus_message_is_signal(m, kIntrospect, "WindowsChanged") ||
                 dbus_message_is_signal(m, kIntrospect, "RunningApplicationsChanged") ||
                 dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
        ++bus.shell_changes;
      }
    }
    dbus_message_unref(m);
  }
}

// Sends `m` (taking it) and returns the answer, or null with `why` set (and `error_name`, the
// D-Bus error's name, empty when there was no answer).
DBusMessage* Ask(DBusMessage* m, std::string* why, std::string* error_name = nullptr) {
  DBusConnection* c = Connection();
  if (m == nullptr || c == nullptr) {
    if (m != nullptr) dbus_message_unref(m);
    if (why) *why = "the session bus cannot be reached";
    return nullptr;
  }
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, kCallTimeoutMs, &error);
  dbus_message_unref(m);
  if (reply == nullptr && why != nullptr) {
    *why = std::string(error.name ? error.name : "no answer") + (error.message ? ": " : "") +
           (error.message ? error.message : "");
  }
  if (reply == nullptr && error_name != nullptr) *error_name = error.name ? error.name : "";
  dbus_error_free(&error);
  return reply;
}

// Whether mutter's answer to a new session refuses this caller, or says the service is not
// there for it, rather than failing otherwise: the desktop portal is asked then.
bool Refusal(const std::string& error_name) {
  for (const char* refusal :
       {DBUS_ERROR_ACCESS_DENIED, DBUS_ERROR_AUTH_FAILED, DBUS_ERROR_SERVICE_UNKNOWN,
        DBUS_ERROR_NAME_HAS_NO_OWNER, DBUS_ERROR_UNKNOWN_METHOD, DBUS_ERROR_UNKNOWN_OBJECT,
        DBUS_ERROR_UNKNOWN_INTERFACE, DBUS_ERROR_NOT_SUPPORTED}) {
    if (error_name == refusal) return true;
  }
  return false;
}

// Appends an empty a{sv}, or one holding one entry of basic type `type`.
bool AppendOptions(DBusMessageIter* it, const char* key, int type, const void* value) {
  DBusMessageIter dict;
  if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict)) return false;
  if (key != nullptr) {
    DBusMessageIter entry;
    DBusMessageIter variant;
    const char sig[2] = {static_cast<char>(type), '\0'};
    if (!dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) ||
        !dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key) ||
        !dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, sig, &variant) ||
        !dbus_message_iter_append_basic(&variant, type, value) ||
        !dbus_message_iter_close_container(&entry, &variant) ||
        !dbus_message_iter_close_container(&dict, &entry)) {
      return false;
    }
  }
  return dbus_message_iter_close_container(it, &dict);
}

// The object path a reply carries first, or empty.
std::string ReplyPath(DBusMessage* reply) {
  const char* path = nullptr;
  std::string out;
  if (reply != nullptr &&
      dbus_message_get_args(reply, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID) &&
      path != nullptr) {
    out = path;
  }
  if (reply != nullptr) dbus_message_unref(reply);
  return out;
}

// A string property of an object, or empty.
std::string StringProperty(const char* service, const std::string& path, const char* iface,
                           const char* name, std::string* why) {
  DBusMessage* m = dbus_message_new_method_call(service, path.c_str(),
                                                "org.freedesktop.DBus.Properties", "Get");
  if (m == nullptr ||
      !dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name,
                                DBUS_TYPE_INVALID)) {
    if (m) dbus_message_unref(m);
    return {};
  }
  DBusMessage* reply = Ask(m, why);
  std::string out;
  DBusMessageIter it;
  DBusMessageIter variant;
  if (reply != nullptr && dbus_message_iter_init(reply, &it) &&
      dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
    dbus_message_iter_recurse(&it, &variant);
    if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_STRING) {
      const char* s = nullptr;
      dbus_message_iter_get_basic(&variant, &s);
      if (s != nullptr) out = s;
    }
  }
  if (reply != nullptr) dbus_message_unref(reply);
  return out;
}

// Ends a remote desktop session, without waiting for its answer.
void Stop(const std::string& rd_session) {
  DBusConnection* c = TheBus().connection;
  if (c == nullptr || rd_session.empty()) return;
  DBusMessage* m =
      dbus_message_new_method_call(kRdService, rd_session.c_str(), kRdSession, "Stop");
  if (m == nullptr) return;
  dbus_message_set_no_reply(m, TRUE);
  dbus_connection_send(c, m, nullptr);
  dbus_connection_flush(c);
  dbus_message_unref(m);
}

}  // namespace

bool MutterOnBus() {
  DBusConnection* c = Connection();
  if (c == nullptr) return false;
  DBusError error;
  dbus_error_init(&error);
  const bool has = dbus_bus_name_has_owner(c, kRdService, &error) &&
                   dbus_bus_name_has_owner(c, kScService, &error);
  dbus_error_free(&error);
  return has;
}

std::uint64_t ShellChanges() {
  if (Connection() == nullptr) return ++TheBus().shell_changes;
  Pump(0);
  return TheBus().shell_changes;
}

std::optional<std::vector<Window>> Windows(std::string* why, bool* refused) {
  DBusMessage* m =
      dbus_message_new_method_call(kIntrospect, "/org/gnome/Shell/Introspect", kIntrospect,
                                   "GetWindows");
  std::string error_name;
  DBusMessage* reply = Ask(m, why, &error_name);
  if (refused != nullptr) {
    *refused = error_name == DBUS_ERROR_ACCESS_DENIED || error_name == DBUS_ERROR_SERVICE_UNKNOWN ||
               error_name == DBUS_ERROR_NAME_HAS_NO_OWNER;
  }
  if (reply == nullptr) return std::nullopt;
  std::vector<Window> out;
  DBusMessageIter it;
  DBusMessageIter array;
  if (!dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) {
    dbus_message_unref(reply);
    if (why) *why = "the shell's window list has an unexpected form";
    return std::nullopt;
  }
  dbus_message_iter_recurse(&it, &array);
  while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&array, &entry);
    Window w;
    dbus_uint64_t id = 0;
    if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_UINT64) {
      dbus_message_iter_get_basic(&entry, &id);
      w.id = id;
    }
    dbus_message_iter_next(&entry);
    bus::ForEachEntry(&entry, [&w](std::string_view k, DBusMessageIter* value) {
      const int type = dbus_message_iter_get_arg_type(value);
      if (type == DBUS_TYPE_STRING) {
        const char* s = nullptr;
        dbus_message_iter_get_basic(value, &s);
        const std::string text = s ? s : "";
        if (k == "title") w.title = text;
        if (k == "app-id") w.app_id = text;
        if (k == "wm-class") w.wm_class = text;
      } else if (type == DBUS_TYPE_BOOLEAN) {
        dbus_bool_t b = FALSE;
        dbus_message_iter_get_basic(value, &b);
        if (k == "has-focus") w.focused = b;
        if (k == "is-hidden") w.hidden = b;
      } else if (type == DBUS_TYPE_UINT32) {
        dbus_uint32_t u = 0;
        dbus_message_iter_get_basic(value, &u);
        if (k == "width") w.width = u;
        if (k == "height") w.height = u;
        if (k == "client-type") w.x11 = u == 1;  // 0 Wayland, 1 X11
      }
    });
    out.push_back(std::move(w));
    dbus_message_iter_next(&array);
  }
  dbus_message_unref(reply);
  return out;
}

std::unique_ptr<Remote> Remote::Open(std::uint64_t window_id, std::string* why, bool* refused) {
  std::string error_name;
  auto r = Start(&window_id, why, &error_name);
  if (r != nullptr || !Refusal(error_name)) return r;
  const auto list = Windows(why);
  if (!list) return nullptr;
  for (const Window& w : *list) {
    if (w.id == window_id) return OpenThroughPortal(w, why, refused);
  }
  if (why) *why = "the window is no longer in the shell's list";
  return nullptr;
}

std::unique_ptr<Remote> Remote::OpenFocused(std::string* why) {
  std::string error_name;
  return Start(nullptr, why, &error_name);
}

std::unique_ptr<Remote> Remote::Start(const std::uint64_t* window_id, std::string* why,
                                      std::string* error_name) {
  std::unique_ptr<Remote> r(new Remote());
  r->window_id_ = window_id != nullptr ? *window_id : 0;
  r->rd_session_ = ReplyPath(Ask(dbus_message_new_method_call(kRdService, kRdPath, kRdService,
                                                              "CreateSession"),
                                 why, error_name));
  if (r->rd_session_.empty()) return nullptr;
  r->generation_ = TheBus().generation;
  const std::string id =
      StringProperty(kRdService, r->rd_session_, kRdSession, "SessionId", why);
  if (id.empty()) return nullptr;

  DBusMessage* m = dbus_message_new_method_call(kScService, kScPath, kScService, "CreateSession");
  DBusMessageIter it;
  const char* id_text = id.c_str();
  if (m != nullptr) dbus_message_iter_init_append(m, &it);
  if (m == nullptr || !AppendOptions(&it, "remote-desktop-session-id", DBUS_TYPE_STRING, &id_text)) {
    if (m) dbus_message_unref(m);
    return nullptr;
  }
  r->sc_session_ = ReplyPath(Ask(m, why));
  if (r->sc_session_.empty()) return nullptr;

  m = dbus_message_new_method_call(kScService, r->sc_session_.c_str(), kScSession, "RecordWindow");
  const dbus_uint64_t wid = r->window_id_;
  if (m != nullptr) dbus_message_iter_init_append(m, &it);
  // Without a window id mutter records the window that has the focus.
  if (m == nullptr || !AppendOptions(&it, window_id != nullptr ? "window-id" : nullptr,
                                     DBUS_TYPE_UINT64, &wid)) {
    if (m) dbus_message_unref(m);
    return nullptr;
  }
  r->stream_ = ReplyPath(Ask(m, why));
  if (r->stream_.empty()) return nullptr;

  DBusMessage* started = Ask(
      dbus_message_new_method_call(kRdService, r->rd_session_.c_str(), kRdSession, "Start"), why);
  if (started == nullptr) return nullptr;
  dbus_message_unref(started);
  const auto deadline = std::chrono::steady_clock::now() + kStreamWait;
  for (;;) {
    Pump(0);
    const auto found = TheBus().nodes.find(r->stream_);
    if (found != TheBus().nodes.end()) {
      r->node_ = found->second;
      break;
    }
    if (r->Lost() || std::chrono::steady_clock::now() >= deadline) {
      if (why) *why = "mutter started no stream for the window";
      return nullptr;
    }
    Pump(20);
  }
  return r;
}

std::unique_ptr<Remote> Remote::OpenThroughPortal(const Window& w, std::string* why,
                                                  bool* refused) {
  // The choice is kept per application: the one the window belongs to is asked once. The shell
  // names a window it finds no application for "window:<n>", anew each run: such a window's
  // choice is kept under its Wayland application id (or X class) instead.
  const bool named = !w.app_id.empty() && !w.app_id.starts_with("window:");
  const std::string key = named ? w.app_id : !w.wm_class.empty() ? w.wm_class : "window";
  // The shared window's stream must have this window's size (the shell's frame, with at most the
  // toolkit's decoration around it), else input could reach another window.
  portal::Stream found;
  std::unique_ptr<portal::Session> session =
      portal::OpenForWindow(key, w.width, w.height, &found, why, refused);
  if (session == nullptr) return nullptr;
  std::unique_ptr<Remote> r(new Remote());
  r->window_id_ = w.id;
  r->node_ = found.node;
  r->portal_ = std::move(session);
  return r;
}

Remote::~Remote() {
  for (dbus_uint32_t serial : pending_) {
    TheBus().awaited.erase(serial);
    TheBus().refused.erase(serial);
  }
  if (portal_ != nullptr) return;  // the portal's session closes with it
  if (!Lost()) Stop(rd_session_);
  TheBus().nodes.erase(stream_);
  TheBus().closed.erase(rd_session_);
}

bool Remote::Lost() const {
  if (portal_ != nullptr) return portal_->Lost();
  Bus& bus = TheBus();
  if (bus.connection == nullptr || bus.generation != generation_ ||
      !dbus_connection_get_is_connected(bus.connection)) {
    return true;
  }
  Pump(0);
  return bus.closed.contains(rd_session_);
}

bool Remote::Notify(const char* method, int first_type, ...) {
  if (Lost()) return false;
  DBusMessage* m = dbus_message_new_method_call(kRdService, rd_session_.c_str(), kRdSession, method);
  if (m == nullptr) return false;
  va_list args;
  va_start(args, first_type);
  const bool appended = dbus_message_append_args_valist(m, first_type, args);
  va_end(args);
  // Its answer is taken in by Pump, where the signals are: the serial says whose it is.
  dbus_uint32_t serial = 0;
  const bool sent = appended && dbus_connection_send(TheBus().connection, m, &serial);
  dbus_message_unref(m);
  if (!sent) return false;
  dbus_connection_flush(TheBus().connection);
  TheBus().awaited.insert(serial);
  pending_.push_back(serial);
  unsettled_ = true;
  // A long text is answered as it goes: no more than a bounded number wait unanswered.
  if (pending_.size() >= kMostUnanswered) return Flush();
  return true;
}

bool Remote::Flush() {
  if (pending_.empty()) return true;
  Bus& bus = TheBus();
  const auto waiting = [&] {
    return std::any_of(pending_.begin(), pending_.end(),
                       [&](dbus_uint32_t serial) { return bus.awaited.contains(serial); });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
  bool ok = generation_ == bus.generation;
  while (ok && waiting()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || bus.connection == nullptr ||
        !dbus_connection_get_is_connected(bus.connection)) {
      ok = false;
      break;
    }
    Pump(static_cast<int>(left.count()));
  }
  for (dbus_uint32_t serial : pending_) {
    // Unanswered by now, or refused.
    if (bus.awaited.erase(serial) != 0 || bus.refused.erase(serial) != 0) ok = false;
  }
  pending_.clear();
  return ok;
}

bool Remote::Settle() {
  if (!unsettled_) return true;
  unsettled_ = false;
  if (!Flush()) return false;
  // The portal answers each event once it was passed on.
  if (portal_ != nullptr) return !portal_->Lost();
  std::string why;
  return !StringProperty(kRdService, rd_session_, kRdSession, "SessionId", &why).empty();
}

bool Remote::MoveTo(double x, double y) {
  const char* stream = stream_.c_str();
  if (portal_ != nullptr ? !portal_->MoveTo(node_, x, y)
                         : !Notify("NotifyPointerMotionAbsolute", DBUS_TYPE_STRING, &stream,
                                   DBUS_TYPE_DOUBLE, &x, DBUS_TYPE_DOUBLE, &y, DBUS_TYPE_INVALID)) {
    return false;
  }
  pointed_ = true;
  return true;
}

bool Remote::Button(std::uint32_t button, bool down) {
  if (portal_ != nullptr) return portal_->Button(static_cast<std::int32_t>(button), down);
  const dbus_int32_t code = static_cast<dbus_int32_t>(button);
  const dbus_bool_t pressed = down ? TRUE : FALSE;
  return Notify("NotifyPointerButton", DBUS_TYPE_INT32, &code, DBUS_TYPE_BOOLEAN, &pressed,
                DBUS_TYPE_INVALID);
}

bool Remote::Wheel(std::int32_t dy, std::int32_t dx) {
  // Mutter's steps: axis 0 vertical, 1 horizontal; positive steps scroll down and right.
  if (portal_ != nullptr) {
    return (dy == 0 || portal_->Axis(0, -dy)) && (dx == 0 || portal_->Axis(1, -dx));
  }
  bool ok = true;
  if (dy != 0) {
    const dbus_uint32_t axis = 0;
    const dbus_int32_t steps = -dy;
    ok = Notify("NotifyPointerAxisDiscrete", DBUS_TYPE_UINT32, &axis, DBUS_TYPE_INT32, &steps,
                DBUS_TYPE_INVALID);
  }
  if (ok && dx != 0) {
    const dbus_uint32_t axis = 1;
    const dbus_int32_t steps = -dx;
    ok = Notify("NotifyPointerAxisDiscrete", DBUS_TYPE_UINT32, &axis, DBUS_TYPE_INT32, &steps,
                DBUS_TYPE_INVALID);
  }
  return ok;
}

bool Remote::Keysym(std::uint32_t keysym, bool down) {
  if (portal_ != nullptr) unsettled_ = true;
  const dbus_uint32_t sym = keysym;
  const dbus_bool_t pressed = down ? TRUE : FALSE;
  if (portal_ != nullptr ? !portal_->Keysym(keysym, down)
                         : !Notify("NotifyKeyboardKeysym", DBUS_TYPE_UINT32, &sym,
                                   DBUS_TYPE_BOOLEAN, &pressed, DBUS_TYPE_INVALID)) {
    return false;
  }
  keyed_ = true;
  return true;
}

}  // namespace tactile::platform::gnome
