#include "platform/kwin/kwin_scripting.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

namespace tactile::platform::kwin {
namespace {

constexpr char kService[] = "org.kde.KWin";
constexpr char kOwnPath[] = "/org/velt/tactile/kwin";
constexpr char kOwnInterface[] = "org.velt.tactile.KWin";
// How long loading the watcher may take before KWin counts as not answering.
constexpr std::chrono::milliseconds kLoadWait{3000};

// The watcher: sends the window list at once and after every change that could move, hide or
// focus a window, each window with its place in the stack (KWin's scripts get no ordered list).
// `%ME%` is the add-on's unique name on the bus.
constexpr char kWatcher[] = R"JS((function () {
const me = "%ME%";
let on = true;
function rect(g) { return {x: g.x, y: g.y, width: g.width, height: g.height}; }
function list() {
  const out = [];
  const all = workspace.clientList();
  for (let i = 0; i < all.length; ++i) {
    const w = all[i];
    if (!w) continue;
    out.push({id: String(w.internalId), pid: w.pid, cls: String(w.resourceClass || ""),
      desktopFile: String(w.desktopFileName || ""), caption: String(w.caption || ""),
      frame: rect(w.frameGeometry), buffer: rect(w.bufferGeometry), active: !!w.active,
      minimized: !!w.minimized, current: !!(w.onAllDesktops || w.desktop === workspace.currentDesktop),
      normal: !!(w.normalWindow || w.dialog), stack: w.stackingOrder || 0, x11: w.windowId ? w.windowId : 0});
  }
  out.sort(function (a, b) { return a.stack - b.stack; });
  return out;
}
function send() {
  if (!on) return;
  callDBus(me, "/org/velt/tactile/kwin", "org.velt.tactile.KWin", "windows", JSON.stringify(list()));
  callDBus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", me,
           function (has) { if (!has) on = false; });
}
function watch(w) {
  for (const s of ["frameGeometryChanged", "desktopChanged", "minimizedChanged"]) {
    try { w[s].connect(send); } catch (e) {}
  }
}
for (const s of ["clientAdded", "clientRemoved", "clientActivated", "clientMinimized",
                 "clientUnminimized", "currentDesktopChanged"]) {
  try { workspace[s].connect(send); } catch (e) {}
}
try { workspace.clientAdded.connect(watch); } catch (e) {}
const all = workspace.clientList();
for (let i = 0; i < all.length; ++i) watch(all[i]);
send();
})();
)JS";

// Activates window `%ID%`, then says it is done (`%TOKEN%`).
constexpr char kActivate[] = R"JS((function () {
const all = workspace.clientList();
for (let i = 0; i < all.length; ++i) {
  const w = all[i];
  if (String(w.internalId) !== "%ID%") continue;
  if (w.minimized) w.minimized = false;
  workspace.activeClient = w;
}
callDBus("%ME%", "/org/velt/tactile/kwin", "org.velt.tactile.KWin", "done", "%TOKEN%");
})();
)JS";

std::string Replace(std::string text, const std::string& key, const std::string& value) {
  for (std::size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// Texts put into a script: a bus name or a window id, which hold none of a string's quotes or
// escapes.
bool Plain(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr(":.-_{}", c) != nullptr;
  });
}

Rect RectOf(const nlohmann::json& j) {
  Rect r;
  r.x = j.at("x").get<double>();
  r.y = j.at("y").get<double>();
  r.width = j.at("width").get<double>();
  r.height = j.at("height").get<double>();
  return r;
}

Rect Intersect(const Rect& a, const Rect& b) {
  const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const double x1 = std::min(a.x + a.width, b.x + b.width);
  const double y1 = std::min(a.y + a.height, b.y + b.height);
  if (x1 <= x0 || y1 <= y0) return a;
  return {x0, y0, x1 - x0, y1 - y0};
}

// A script file of the add-on's own, removed when it goes out of scope.
class ScriptFile {
 public:
  explicit ScriptFile(const std::string& source) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string templ = std::string(runtime != nullptr && *runtime != '\0' ? runtime : "/tmp") +
                        "/tactile-kwin-XXXXXX.js";
    const int fd = ::mkstemps(templ.data(), 3);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < source.size()) {
      const ssize_t n = ::write(fd, source.data() + done, source.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done == source.size())
      path_ = templ;
    else
      ::unlink(templ.c_str());
  }
  ~ScriptFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int Ms(std::chrono::milliseconds wait) {
  return static_cast<int>(std::max<std::int64_t>(1, wait.count()));
}

}  // namespace

Rect Window::Content() const { return Intersect(frame, buffer); }

std::vector<Window> ParseWindows(const std::string& json) {
  std::vector<Window> out;
  try {
    const auto list = nlohmann::json::parse(json);
    for (const auto& j : list) {
      Window w;
      w.id = j.at("id").get<std::string>();
      w.pid = j.at("pid").get<std::int32_t>();
      w.resource_class = j.value("cls", "");
      w.desktop_file = j.value("desktopFile", "");
      w.caption = j.value("caption", "");
      w.frame = RectOf(j.at("frame"));
      w.buffer = RectOf(j.at("buffer"));
      w.active = j.value("active", false);
      w.minimized = j.value("minimized", false);
      w.on_current_desktop = j.value("current", true);
      w.normal = j.value("normal", false);
      w.x11_id = j.value("x11", 0u);
      w.xwayland = w.x11_id != 0;
      out.push_back(std::move(w));
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return out;
}

struct Scripting::Connection {
  DBusConnection* c = nullptr;
  std::string me;
  std::vector<std::string> done;  // tokens of one-shot scripts that finished
  ~Connection() {
    if (c != nullptr) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
    }
  }
  // A method call to KWin; the answer (the caller's to unref), or null on an error or no answer.
  DBusMessage* Call(const char* path, const char* interface, const char* method,
                    const std::vector<std::string>& args, std::chrono::milliseconds wait) {
    DBusMessage* m = dbus_message_new_method_call(kService, path, interface, method);
    if (m == nullptr) return nullptr;
    for (const std::string& a : args) {
      const char* s = a.c_str();
      dbus_message_append_args(m, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
    }
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, Ms(wait), &error);
    dbus_message_unref(m);
    dbus_error_free(&error);
    return reply;
  }
};

DBusConnection* Scripting::Bus() const { return bus_ != nullptr ? bus_->c : nullptr; }

Scripting::~Scripting() {
  if (bus_ != nullptr && !watcher_.empty() && !lost_) {
    if (DBusMessage* r = bus_->Call("/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                                    {watcher_}, std::chrono::milliseconds(500))) {
      dbus_message_unref(r);
    }
  }
  delete bus_;
}

bool Scripting::Connect() {
  DBusError error;
  dbus_error_init(&error);
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return false;
  DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  dbus_error_free(&error);
  if (c == nullptr) return false;
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  bus_ = new Connection;
  bus_->c = c;
  const char* me = dbus_bus_get_unique_name(c);
  bus_->me = me != nullptr ? me : "";
  return Plain(bus_->me);
}

void Scripting::TakeIn() {
  if (bus_ == nullptr) return;
  if (!dbus_connection_get_is_connected(bus_->c)) {
    lost_ = true;
    return;
  }
  dbus_connection_read_write(bus_->c, 0);
  while (DBusMessage* m = dbus_connection_pop_message(bus_->c)) {
    if (dbus_message_is_signal(m, DBUS_INTERFACE_LOCAL, "Disconnected")) lost_ = true;
    if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL &&
        dbus_message_has_interface(m, kOwnInterface) && dbus_message_has_path(m, kOwnPath)) {
      const char* text = nullptr;
      if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) &&
          text != nullptr) {
        if (dbus_message_has_member(m, "windows")) {
          windows_ = ParseWindows(text);
        } else if (dbus_message_has_member(m, "done")) {
          bus_->done.emplace_back(text);
        }
      }
      if (!dbus_message_get_no_reply(m)) {
        if (DBusMessage* r = dbus_message_new_method_return(m)) {
          dbus_connection_send(bus_->c, r, nullptr);
          dbus_message_unref(r);
        }
      }
    }
    dbus_message_unref(m);
  }
  dbus_connection_flush(bus_->c);
}

bool Scripting::Start(const std::string& plugin, const std::string& path,
                      std::chrono::milliseconds wait) {
  if (path.empty()) return false;
  std::int32_t id = -1;
  // A script of that name that is loaded still (its process ended before unloading it) is
  // unloaded first.
  for (int attempt = 0; attempt < 2 && id < 0; ++attempt) {
    DBusMessage* r =
        bus_->Call("/Scripting", "org.kde.kwin.Scripting", "loadScript", {path, plugin}, wait);
    if (r == nullptr) return false;
    dbus_int32_t got = -1;
    if (dbus_message_get_args(r, nullptr, DBUS_TYPE_INT32, &got, DBUS_TYPE_INVALID)) id = got;
    dbus_message_unref(r);
    if (id < 0 && attempt == 0) Unload(plugin, wait);
  }
  if (id < 0) return false;
  DBusMessage* r =
      bus_->Call(("/" + std::to_string(id)).c_str(), "org.kde.kwin.Script", "run", {}, wait);
  if (r == nullptr) return false;
  dbus_message_unref(r);
  return true;
}

void Scripting::Unload(const std::string& plugin, std::chrono::milliseconds wait) {
  if (DBusMessage* u =
          bus_->Call("/Scripting", "org.kde.kwin.Scripting", "unloadScript", {plugin}, wait)) {
    dbus_message_unref(u);
  }
}

bool Scripting::WaitFor(const std::function<bool()>& done,
                        std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    TakeIn();
    if (done()) return true;
    if (lost_ || std::chrono::steady_clock::now() >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    dbus_connection_read_write(bus_->c, Ms(left));
  }
}

bool Scripting::Ready() {
  if (lost_) {
    delete bus_;
    bus_ = nullptr;
    watcher_.clear();
    windows_.reset();
    lost_ = false;
  }
  if (bus_ == nullptr && !Connect()) {
    delete bus_;
    bus_ = nullptr;
    return false;
  }
  if (!watcher_.empty()) return true;
  std::string name = "tactile-" + std::to_string(::getpid()) + "-" + bus_->me.substr(1);
  std::replace(name.begin(), name.end(), '.', '-');
  // KWin reads the file later in its main loop: it stays until the script has spoken.
  ScriptFile file(Replace(kWatcher, "%ME%", bus_->me));
  if (!Start(name, file.path(), kLoadWait)) {
    lost_ = !dbus_connection_get_is_connected(bus_->c);
    return false;
  }
  watcher_ = name;
  WaitFor([&] { return windows_.has_value(); }, std::chrono::steady_clock::now() + kLoadWait);
  return windows_.has_value();
}

bool Scripting::Sync(std::chrono::milliseconds wait) {
  if (bus_ == nullptr || lost_) return false;
  DBusMessage* r = bus_->Call("/KWin", "org.kde.KWin", "currentDesktop", {}, wait);
  if (r == nullptr) {
    lost_ = !dbus_connection_get_is_connected(bus_->c);
    return false;
  }
  const char* sender = dbus_message_get_sender(r);
  const std::string answered_by = sender != nullptr ? sender : "";
  dbus_message_unref(r);
  if (kwin_.empty()) kwin_ = answered_by;
  if (answered_by != kwin_) {
    // Another KWin answers (the one that ran the watcher ended and a new one took its name): its
    // windows come from a watcher of its own.
    watcher_.clear();
    windows_.reset();
    kwin_.clear();
    return Ready() && Sync(wait);
  }
  TakeIn();
  return !lost_;
}

bool Scripting::Activate(const std::string& id, std::chrono::milliseconds wait) {
  if (bus_ == nullptr || lost_ || !Plain(id)) return false;
  static std::uint64_t next = 0;
  const std::string token = std::to_string(++next);
  std::string source = Replace(kActivate, "%ID%", id);
  source = Replace(source, "%ME%", bus_->me);
  source = Replace(source, "%TOKEN%", token);
  const std::string plugin = "tactile-activate-" + std::to_string(::getpid());
  ScriptFile file(source);
  bool ran = false;
  if (Start(plugin, file.path(), wait)) {
    ran = WaitFor(
        [&] { return std::find(bus_->done.begin(), bus_->done.end(), token) != bus_->done.end(); },
        std::chrono::steady_clock::now() + wait);
  }
  Unload(plugin, wait);
  std::erase(bus_->done, token);
  return ran;
}

Scripting* SharedScripting() {
  static Scripting* scripting = new Scripting();
  return scripting->Ready() ? scripting : nullptr;
}

bool KwinOnBus() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return false;
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  dbus_error_free(&error);
  if (c == nullptr) return false;
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  const bool has = dbus_bus_name_has_owner(c, kService, nullptr);
  dbus_connection_close(c);
  dbus_connection_unref(c);
  return has;
}

}  // namespace tactile::platform::kwin
