#include "platform/portal/desktop_portal.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <vector>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "platform/bus/dict.h"

namespace tactile::platform::portal {
namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kPortalRequest = "org.freedesktop.portal.Request";
constexpr const char* kPortalSession = "org.freedesktop.portal.Session";

// What the session asks for: the keyboard and the pointer, one window's stream, kept until the
// user revokes it.
constexpr dbus_uint32_t kDevices = 1 | 2;
constexpr dbus_uint32_t kWindowSource = 2;
constexpr dbus_uint32_t kPersistUntilRevoked = 2;

// How long a step without a dialog may take, and how long the user has to answer the dialog.
constexpr int kPortalCallTimeoutMs = 5000;
constexpr std::chrono::seconds kDialogWait{180};

// One entry of an a{sv}: a basic value, or (type 0) nothing.
struct PortalOption {
  const char* key;
  int type;
  const void* value;
};

bool PutPortalOptions(DBusMessageIter* it, const std::vector<PortalOption>& options) {
  DBusMessageIter dict;
  if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict)) return false;
  for (const PortalOption& o : options) {
    if (o.type == 0) continue;
    DBusMessageIter entry;
    DBusMessageIter variant;
    const char sig[2] = {static_cast<char>(o.type), '\0'};
    if (!dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) ||
        !dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &o.key) ||
        !dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, sig, &variant) ||
        !dbus_message_iter_append_basic(&variant, o.type, o.value) ||
        !dbus_message_iter_close_container(&entry, &variant) ||
        !dbus_message_iter_close_container(&dict, &entry)) {
      return false;
    }
  }
  return dbus_message_iter_close_container(it, &dict);
}

std::string PortalErrorText(const DBusError& error, const char* fallback) {
  if (!dbus_error_is_set(&error)) return fallback;
  return std::string(error.name) + (error.message ? ": " : "") + (error.message ? error.message : "");
}

// Sends `m` (taking it) and returns the answer, or null with `why` set.
DBusMessage* PortalCall(DBusConnection* c, DBusMessage* m, std::string* why) {
  if (m == nullptr) {
    if (why) *why = "out of memory";
    return nullptr;
  }
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, kPortalCallTimeoutMs, &error);
  dbus_message_unref(m);
  if (reply == nullptr && why != nullptr) *why = "the desktop portal: " + PortalErrorText(error, "no answer");
  dbus_error_free(&error);
  return reply;
}

// The portal's version of `iface`, 0 when it does not say.
std::uint32_t PortalVersion(DBusConnection* c, const char* iface) {
  DBusMessage* m = dbus_message_new_method_call(kPortalService, kPortalPath, "org.freedesktop.DBus.Properties", "Get");
  const char* name = "version";
  if (m == nullptr || !dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING,
                                                &name, DBUS_TYPE_INVALID)) {
    if (m) dbus_message_unref(m);
    return 0;
  }
  DBusMessage* reply = PortalCall(c, m, nullptr);
  std::uint32_t out = 0;
  DBusMessageIter it;
  DBusMessageIter variant;
  if (reply != nullptr && dbus_message_iter_init(reply, &it) &&
      dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
    dbus_message_iter_recurse(&it, &variant);
    if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_UINT32) {
      dbus_uint32_t v = 0;
      dbus_message_iter_get_basic(&variant, &v);
      out = v;
    }
  }
  if (reply) dbus_message_unref(reply);
  return out;
}

// The answer of one request: its response code and the results the start gives.
struct PortalResponse {
  std::uint32_t code = 2;
  std::string session_handle;
  std::string restore_token;
  std::vector<Stream> streams;
};

void ReadPortalStreams(DBusMessageIter* array, std::vector<Stream>* out) {
  DBusMessageIter s;
  dbus_message_iter_recurse(array, &s);
  while (dbus_message_iter_get_arg_type(&s) == DBUS_TYPE_STRUCT) {
    DBusMessageIter fields;
    dbus_message_iter_recurse(&s, &fields);
    Stream stream;
    if (dbus_message_iter_get_arg_type(&fields) == DBUS_TYPE_UINT32) {
      dbus_uint32_t node = 0;
      dbus_message_iter_get_basic(&fields, &node);
      stream.node = node;
    }
    dbus_message_iter_next(&fields);
    bus::ForEachEntry(&fields, [&](std::string_view k, DBusMessageIter* value) {
      if (k == "source_type" && dbus_message_iter_get_arg_type(value) == DBUS_TYPE_UINT32) {
        dbus_uint32_t t = 0;
        dbus_message_iter_get_basic(value, &t);
        stream.source_type = t;
      } else if (k == "size" && dbus_message_iter_get_arg_type(value) == DBUS_TYPE_STRUCT) {
        DBusMessageIter wh;
        dbus_message_iter_recurse(value, &wh);
        dbus_int32_t w = 0;
        dbus_int32_t h = 0;
        if (dbus_message_iter_get_arg_type(&wh) == DBUS_TYPE_INT32) dbus_message_iter_get_basic(&wh, &w);
        dbus_message_iter_next(&wh);
        if (dbus_message_iter_get_arg_type(&wh) == DBUS_TYPE_INT32) dbus_message_iter_get_basic(&wh, &h);
        stream.width = w;
        stream.height = h;
      }
    });
    out->push_back(stream);
    dbus_message_iter_next(&s);
  }
}

void ReadPortalResponse(DBusMessage* m, PortalResponse* out) {
  DBusMessageIter it;
  if (!dbus_message_iter_init(m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32) return;
  dbus_uint32_t code = 2;
  dbus_message_iter_get_basic(&it, &code);
  out->code = code;
  if (!dbus_message_iter_next(&it)) return;
  bus::ForEachEntry(&it, [&](std::string_view k, DBusMessageIter* value) {
    const int type = dbus_message_iter_get_arg_type(value);
    if ((k == "session_handle" || k == "restore_token") &&
        (type == DBUS_TYPE_STRING || type == DBUS_TYPE_OBJECT_PATH)) {
      const char* s = nullptr;
      dbus_message_iter_get_basic(value, &s);
      (k == "session_handle" ? out->session_handle : out->restore_token) = s ? s : "";
    } else if (k == "streams" && type == DBUS_TYPE_ARRAY) {
      ReadPortalStreams(value, &out->streams);
    }
  });
}

// The unique name of the portal's connection, empty when none owns its name: its signals are
// taken from that connection alone (another client of the bus could send the same).
std::string PortalOwner(DBusConnection* c) {
  DBusMessage* m = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                                "GetNameOwner");
  const char* name = kPortalService;
  if (m == nullptr || !dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
    if (m) dbus_message_unref(m);
    return {};
  }
  DBusMessage* reply = PortalCall(c, m, nullptr);
  const char* owner = nullptr;
  std::string out;
  if (reply != nullptr &&
      dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID) && owner) {
    out = owner;
  }
  if (reply) dbus_message_unref(reply);
  return out;
}

bool FromPortal(DBusMessage* m, const std::string& owner) {
  const char* sender = dbus_message_get_sender(m);
  return sender != nullptr && owner == sender;
}

// The session a request (or the whole dialog) belongs to was closed meanwhile.
bool IsPortalClosed(DBusMessage* m, const std::string& owner, const std::string& session) {
  return !session.empty() && dbus_message_is_signal(m, kPortalSession, "Closed") &&
         FromPortal(m, owner) && dbus_message_get_path(m) != nullptr &&
         session == dbus_message_get_path(m);
}

// A portal request: the method `m` of the portal, which `token` names, and its Response signal
// from the portal (`owner`), waited for at most `wait`. False with `why` set when no response
// came.
bool PortalRequest(DBusConnection* c, DBusMessage* m, const std::string& owner, const std::string& token,
                   const std::string& session, std::chrono::milliseconds wait, PortalResponse* out,
                   std::string* why) {
  // The request's object path is known before the call (the caller's unique name and the
  // token), so the answer cannot arrive before the match that takes it in.
  const char* unique = dbus_bus_get_unique_name(c);
  std::string sender = unique ? unique : "";
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& ch : sender) {
    if (ch == '.') ch = '_';
  }
  std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
  const std::string match = "type='signal',interface='org.freedesktop.portal.Request',"
                            "member='Response',path='" + path + "'";
  dbus_bus_add_match(c, match.c_str(), nullptr);
  const char* method = dbus_message_get_member(m);
  const std::string method_name = method ? method : "?";
  DBusMessage* reply = PortalCall(c, m, why);
  if (reply == nullptr) {
    dbus_bus_remove_match(c, match.c_str(), nullptr);
    return false;
  }
  const char* handle = nullptr;
  if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID) &&
      handle != nullptr && path != handle) {
    // A portal older than handle tokens names its own path.
    dbus_bus_remove_match(c, match.c_str(), nullptr);
    path = handle;
    const std::string other = "type='signal',interface='org.freedesktop.portal.Request',"
                              "member='Response',path='" + path + "'";
    dbus_bus_add_match(c, other.c_str(), nullptr);
  }
  dbus_message_unref(reply);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool answered = false;
  bool closed = false;
  while (!answered && !closed) {
    while (DBusMessage* s = dbus_connection_pop_message(c)) {
      if (dbus_message_is_signal(s, kPortalRequest, "Response") && FromPortal(s, owner) &&
          dbus_message_get_path(s) != nullptr && path == dbus_message_get_path(s)) {
        ReadPortalResponse(s, out);
        answered = true;
      } else if (IsPortalClosed(s, owner, session)) {
        closed = true;
      }
      dbus_message_unref(s);
      if (answered || closed) break;
    }
    if (answered || closed) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !dbus_connection_get_is_connected(c)) break;
    dbus_connection_read_write(c, static_cast<int>(std::min<long long>(left.count(), 200)));
  }
  dbus_bus_remove_match(c, ("type='signal',interface='org.freedesktop.portal.Request',"
                            "member='Response',path='" + path + "'").c_str(), nullptr);
  if (answered) return true;
  if (closed) {
    out->code = 2;
    return true;
  }
  // Unanswered in time: the request (and its dialog) is withdrawn.
  DBusMessage* close = dbus_message_new_method_call(kPortalService, path.c_str(), kPortalRequest, "Close");
  if (close != nullptr) {
    dbus_message_set_no_reply(close, TRUE);
    dbus_connection_send(c, close, nullptr);
    dbus_connection_flush(c);
    dbus_message_unref(close);
  }
  if (why) *why = "the desktop portal did not answer " + method_name + " in time";
  return false;
}

// --- The tokens' file

std::string StateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/tactile";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return {};
  return std::string(home) + "/.local/state/tactile";
}

nlohmann::json ReadTokens() {
  const std::string path = TokensPath();
  if (path.empty()) return nlohmann::json::object();
  std::ifstream in(path);
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return nlohmann::json::object();
  return j;
}

// Makes `folder` and the folders above it that are missing, new ones with mode 0700.
bool MakeFolders(const std::string& folder) {
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    const std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Replaces the file with `tokens`, whole: written beside it, synced, renamed over it.
bool WriteTokens(const nlohmann::json& tokens, std::string* why) {
  const std::string folder = StateFolder();
  if (folder.empty()) {
    if (why) *why = "no folder for the portal's restore token (neither XDG_STATE_HOME nor HOME is set)";
    return false;
  }
  if (!MakeFolders(folder)) {
    if (why) *why = "cannot make " + folder + ": " + std::strerror(errno);
    return false;
  }
  const std::string path = TokensPath();
  const std::string temp = path + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (why) *why = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  ::fchmod(fd, 0600);
  const std::string text = tokens.dump() + "\n";
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = ok ? errno : saved;
    ::unlink(temp.c_str());
    if (why) *why = "cannot write " + path + ": " + std::strerror(e);
    return false;
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

std::string TokensPath() {
  const std::string folder = StateFolder();
  return folder.empty() ? std::string() : folder + "/portal-tokens.json";
}

std::optional<std::string> KeptToken(const std::string& key) {
  const nlohmann::json tokens = ReadTokens();
  const auto found = tokens.find(key);
  if (found == tokens.end() || !found->is_string() || found->get<std::string>().empty()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

void Forget(const std::string& key) {
  nlohmann::json tokens = ReadTokens();
  if (tokens.erase(key) == 0) return;
  std::string problem;
  WriteTokens(tokens, &problem);
}

std::unique_ptr<Session> Session::Open(const std::string& key, Outcome* outcome, std::string* why) {
  *outcome = Outcome::kFailed;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    if (why) *why = "no session bus for the desktop portal";
    return nullptr;
  }
  std::unique_ptr<Session> s(new Session());
  DBusError error;
  dbus_error_init(&error);
  s->connection_ = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (s->connection_ == nullptr) {
    if (why) *why = "the session bus: " + PortalErrorText(error, "cannot be reached");
    dbus_error_free(&error);
    return nullptr;
  }
  dbus_error_free(&error);
  DBusConnection* c = s->connection_;
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  dbus_bus_add_match(c, "type='signal',interface='org.freedesktop.portal.Session',member='Closed'",
                     nullptr);

  const std::uint32_t version = PortalVersion(c, kRemoteDesktop);
  s->owner_ = PortalOwner(c);
  if (version == 0 || s->owner_.empty()) {
    if (why) *why = "the desktop portal offers no remote desktop (org.freedesktop.portal.RemoteDesktop)";
    return nullptr;
  }
  // Persistence is the remote desktop's from its version 2 on; version 1 portals refuse it.
  const bool persist = version >= 2;
  const std::optional<std::string> kept = persist ? KeptToken(key) : std::nullopt;
  int serial = 0;
  const auto token = [&] { return "tactile" + std::to_string(::getpid()) + "_" + std::to_string(++serial); };
  const auto failed = [&](const PortalResponse& r, const char* step) {
    if (r.code == 1) {
      *outcome = Outcome::kRefused;
      if (why) *why = "the user refused the desktop portal's request to share a window and drive the keyboard and pointer";
    } else {
      *outcome = Outcome::kClosed;
      if (why) *why = std::string("the desktop portal's dialog was closed or the request ended (") + step + ")";
    }
  };

  // One request of the portal: `method` of `iface` with the session's handle (once there is one)
  // and `parent` before its options, which get a fresh handle token; its Response awaited for at
  // most `wait`. A refusal or a closed dialog sets the outcome.
  const auto ask = [&](const char* iface, const char* method, const char* parent,
                       std::initializer_list<PortalOption> more, std::chrono::milliseconds wait,
                       PortalResponse* r) {
    *r = PortalResponse{};
    const std::string t = token();
    const char* tp = t.c_str();
    std::vector<PortalOption> options = {{"handle_token", DBUS_TYPE_STRING, &tp}};
    options.insert(options.end(), more);
    const char* session = s->handle_.c_str();
    DBusMessage* m = dbus_message_new_method_call(kPortalService, kPortalPath, iface, method);
    DBusMessageIter it;
    if (m != nullptr) {
      dbus_message_iter_init_append(m, &it);
      if (!s->handle_.empty()) dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &session);
      if (parent != nullptr) dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &parent);
    }
    if (m == nullptr || !PutPortalOptions(&it, options)) {
      if (m) dbus_message_unref(m);
      if (why) *why = "out of memory";
      return false;
    }
    if (!PortalRequest(c, m, s->owner_, t, s->handle_, wait, r, why)) return false;
    if (r->code != 0) {
      failed(*r, method);
      return false;
    }
    return true;
  };
  const std::chrono::milliseconds call_wait(kPortalCallTimeoutMs);

  PortalResponse r;
  const std::string st = token();
  const char* stp = st.c_str();
  if (!ask(kRemoteDesktop, "CreateSession", nullptr,
           {{"session_handle_token", DBUS_TYPE_STRING, &stp}}, call_wait, &r)) {
    return nullptr;
  }
  if (r.session_handle.empty()) {
    if (why) *why = "the desktop portal made a session without a handle";
    return nullptr;
  }
  s->handle_ = r.session_handle;

  // The devices, with the kept token where there is one; one window; then the dialog, unless the
  // kept token restored the choice.
  const char* restore = kept ? kept->c_str() : nullptr;
  const dbus_bool_t multiple = FALSE;
  if (!ask(kRemoteDesktop, "SelectDevices", nullptr,
           {{"types", DBUS_TYPE_UINT32, &kDevices},
            {"persist_mode", persist ? DBUS_TYPE_UINT32 : 0, &kPersistUntilRevoked},
            {"restore_token", restore ? DBUS_TYPE_STRING : 0, &restore}},
           call_wait, &r) ||
      !ask(kScreenCast, "SelectSources", nullptr,
           {{"types", DBUS_TYPE_UINT32, &kWindowSource}, {"multiple", DBUS_TYPE_BOOLEAN, &multiple}},
           call_wait, &r) ||
      !ask(kRemoteDesktop, "Start", "", {}, kDialogWait, &r)) {
    return nullptr;
  }
  {
    s->streams_ = std::move(r.streams);
    if (s->streams_.empty()) {
      if (why) *why = "the desktop portal started the session without a stream";
      return nullptr;
    }
    // The kept token is spent either way: the new one replaces it, or none is kept.
    nlohmann::json tokens = ReadTokens();
    const bool had = tokens.contains(key);
    if (!r.restore_token.empty()) {
      tokens[key] = r.restore_token;
    } else {
      tokens.erase(key);
    }
    if (!r.restore_token.empty() || had) {
      std::string problem;
      // A token that cannot be kept costs the next start a dialog, not this session.
      WriteTokens(tokens, &problem);
    }
  }
  *outcome = Outcome::kGranted;
  return s;
}

Session::~Session() {
  if (connection_ == nullptr) return;
  if (!handle_.empty() && !closed_ && dbus_connection_get_is_connected(connection_)) {
    DBusMessage* m = dbus_message_new_method_call(kPortalService, handle_.c_str(), kPortalSession, "Close");
    if (m != nullptr) {
      dbus_message_set_no_reply(m, TRUE);
      dbus_connection_send(connection_, m, nullptr);
      dbus_connection_flush(connection_);
      dbus_message_unref(m);
    }
  }
  dbus_connection_close(connection_);
  dbus_connection_unref(connection_);
}

bool Session::Lost() const {
  if (closed_) return true;
  if (connection_ == nullptr || !dbus_connection_get_is_connected(connection_)) return closed_ = true;
  dbus_connection_read_write(connection_, 0);
  while (DBusMessage* m = dbus_connection_pop_message(connection_)) {
    if (IsPortalClosed(m, owner_, handle_)) closed_ = true;
    dbus_message_unref(m);
  }
  return closed_;
}

bool Session::Notify(const char* method, int first_type, ...) {
  if (Lost()) return false;
  DBusMessage* m = dbus_message_new_method_call(kPortalService, kPortalPath, kRemoteDesktop, method);
  if (m == nullptr) return false;
  DBusMessageIter it;
  const char* session = handle_.c_str();
  dbus_message_iter_init_append(m, &it);
  if (!dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &session) ||
      !PutPortalOptions(&it, {})) {
    dbus_message_unref(m);
    return false;
  }
  va_list args;
  va_start(args, first_type);
  const bool appended = dbus_message_append_args_valist(m, first_type, args);
  va_end(args);
  if (!appended) {
    dbus_message_unref(m);
    return false;
  }
  DBusMessage* reply = PortalCall(connection_, m, nullptr);
  if (reply == nullptr) return false;
  const bool ok = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
  dbus_message_unref(reply);
  return ok;
}

bool Session::MoveTo(std::uint32_t node, double x, double y) {
  const dbus_uint32_t stream = node;
  return Notify("NotifyPointerMotionAbsolute", DBUS_TYPE_UINT32, &stream, DBUS_TYPE_DOUBLE, &x,
                DBUS_TYPE_DOUBLE, &y, DBUS_TYPE_INVALID);
}

bool Session::Button(std::int32_t button, bool down) {
  const dbus_int32_t code = button;
  const dbus_uint32_t state = down ? 1 : 0;
  return Notify("NotifyPointerButton", DBUS_TYPE_INT32, &code, DBUS_TYPE_UINT32, &state,
                DBUS_TYPE_INVALID);
}

bool Session::Axis(std::uint32_t axis, std::int32_t steps) {
  const dbus_uint32_t a = axis;
  const dbus_int32_t n = steps;
  return Notify("NotifyPointerAxisDiscrete", DBUS_TYPE_UINT32, &a, DBUS_TYPE_INT32, &n,
                DBUS_TYPE_INVALID);
}

bool Session::Keysym(std::uint32_t keysym, bool down) {
  const dbus_int32_t sym = static_cast<dbus_int32_t>(keysym);
  const dbus_uint32_t state = down ? 1 : 0;
  return Notify("NotifyKeyboardKeysym", DBUS_TYPE_INT32, &sym, DBUS_TYPE_UINT32, &state,
                DBUS_TYPE_INVALID);
}

bool Session::Keycode(std::int32_t code, bool down) {
  const dbus_int32_t key = code;
  const dbus_uint32_t state = down ? 1 : 0;
  return Notify("NotifyKeyboardKeycode", DBUS_TYPE_INT32, &key, DBUS_TYPE_UINT32, &state,
                DBUS_TYPE_INVALID);
}

std::unique_ptr<Session> OpenForWindow(const std::string& key, double width, double height,
                                       Stream* stream, std::string* why, bool* refused) {
  const auto fits = [&](const Stream& s) {
    const double dw = s.width - width;
    const double dh = s.height - height;
    return (s.source_type == 0 || s.source_type == 2) && dw >= 0 && dh >= 0 &&
           dw <= kMostDecoration && dh <= kMostDecoration;
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool restoring = KeptToken(key).has_value();
    Outcome outcome = Outcome::kFailed;
    std::unique_ptr<Session> session = Session::Open(key, &outcome, why);
    if (session == nullptr) {
      if (refused != nullptr) *refused = outcome == Outcome::kRefused || outcome == Outcome::kClosed;
      return nullptr;
    }
    for (const Stream& s : session->streams()) {
      if (fits(s)) {
        *stream = s;
        return session;
      }
    }
    Forget(key);
    if (!restoring) break;
  }
  if (why) *why = "the window shared through the desktop portal is not the one asked for";
  return nullptr;
}

}  // namespace tactile::platform::portal
