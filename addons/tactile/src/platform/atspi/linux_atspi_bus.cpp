#include "platform/atspi/linux_atspi_bus.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/atspi/linux_atspi_object.h"

namespace tactile::platform::atspi {
namespace {

// The reader's own connection to the accessibility bus, opened beside libatspi's (at the address
// that one is connected to) and anew once it was lost. No main loop watches it and no filter is
// installed on it, so waiting on it runs no callback of anyone's, and no signal is sent to it.
DBusConnection* g_bus = nullptr;

std::string BusAddress() {
  DBusConnection* shared = atspi_get_a11y_bus();
  int fd = -1;
  if (shared == nullptr || !dbus_connection_get_unix_fd(shared, &fd) || fd < 0) return {};
  sockaddr_un peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
      peer.sun_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path)) {
    return {};
  }
  const std::size_t n = len - offsetof(sockaddr_un, sun_path);
  const bool abstract = peer.sun_path[0] == '\0';
  const std::string path = abstract ? std::string(peer.sun_path + 1, n - 1)
                                    : std::string(peer.sun_path, strnlen(peer.sun_path, n));
  if (path.empty()) return {};
  char* escaped = dbus_address_escape_value(path.c_str());
  if (escaped == nullptr) return {};
  std::string address = std::string(abstract ? "unix:abstract=" : "unix:path=") + escaped;
  dbus_free(escaped);
  return address;
}

// Says hello to the bus (which gives the connection its name).
bool Hello(DBusConnection* bus) {
  DBusMessage* reply = Blocking(bus, dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                                  DBUS_INTERFACE_DBUS, "Hello"));
  if (reply == nullptr) return false;
  const char* name = nullptr;
  const bool ok =
      dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) &&
      dbus_bus_set_unique_name(bus, name);
  dbus_message_unref(reply);
  return ok;
}

void CloseConnection(DBusConnection* conn) {
  dbus_connection_close(conn);
  dbus_connection_unref(conn);
}

// Whether the process listening at the other end of `fd` is process `pid` of this user.
bool ListenerIs(int fd, pid_t pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid == pid &&
         cred.uid == ::getuid();
}

// A private connection to `address` that leaves the process alone when it is lost and is not
// inherited by the host's children; null when it cannot be opened, or (`listener` not 0) when
// the process listening there is not process `listener` of this user.
DBusConnection* OpenConnection(const std::string& address, pid_t listener) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* conn = dbus_connection_open_private(address.c_str(), &error);
  dbus_error_free(&error);
  if (conn == nullptr) return nullptr;
  dbus_connection_set_exit_on_disconnect(conn, FALSE);
  int fd = -1;
  if (!dbus_connection_get_socket(conn, &fd) || fd < 0 ||
      (listener != 0 && !ListenerIs(fd, listener))) {
    CloseConnection(conn);
    return nullptr;
  }
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return conn;
}

}  // namespace

DBusConnection* ReaderConnection() {
  if (g_bus != nullptr && dbus_connection_get_is_connected(g_bus)) return g_bus;
  if (g_bus != nullptr) {
    CloseConnection(g_bus);
    g_bus = nullptr;
  }
  const std::string address = BusAddress();
  if (address.empty()) return nullptr;
  DBusConnection* bus = OpenConnection(address, 0);
  if (bus == nullptr) return nullptr;
  if (!Hello(bus)) {
    CloseConnection(bus);
    return nullptr;
  }
  g_bus = bus;
  return g_bus;
}

namespace {

// --- Direct connections to the applications
//
// GTK 3's bridge also listens on a socket of its own and tells where through
// Application.GetApplicationBusAddress; asked there, a request skips the bus daemon, which
// otherwise reads and writes every request and every answer once more. The bridge sends its change
// events on the bus alone, never on such a connection, so nothing else waits there; whatever
// might is dropped at the end of each go. The address is the application's word, so only a plain
// Unix socket is taken (never a program to run or a host to reach), and only when the process
// listening there is the application's own. One connection per application, kept while it
// stays up (closed when its application leaves the bus: see PeerOf); an application offering none,
// or one that failed, is asked by the bus.
//
// libdbus connects with a blocking connect(), which waits for as long as the listener's accept
// queue stays full, and an application that stops accepting could keep it full. A probe without
// blocking first (TakesConnectionNow) turns a queue already full away at once, but the queue can
// fill between the probe and libdbus's connect (the probe's own connection waits in it too). So
// the connection is opened on a thread of its own, which the call waits for at most kOpenWait: an
// open still waiting then is left to finish alone while the application is asked through the bus,
// and its connection is taken in a later call once it is there (or closed by its thread, should
// nobody want it any more). At most kMaxOpenings such opens wait at once; beyond that, the bus.

struct Opening {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;       // the thread has ended: `conn` is its connection (null: none)
  bool abandoned = false;  // nobody takes the connection: the thread closes it
  DBusConnection* conn = nullptr;
};

constexpr auto kOpenWait = std::chrono::milliseconds(250);
constexpr int kMaxOpenings = 8;
std::atomic<int> g_openings{0};  // opens whose thread has not ended

// Starts opening a connection to `address` whose listener must be process `listener`; null
// where no thread can take it (the bus then).
std::shared_ptr<Opening> StartOpening(const std::string& address, pid_t listener) {
  if (g_openings.load() >= kMaxOpenings || !dbus_threads_init_default()) return nullptr;
  auto opening = std::make_shared<Opening>();
  ++g_openings;
  try {
    std::thread([opening, address, listener] {
      DBusConnection* conn = OpenConnection(address, listener);
      {
        const std::lock_guard<std::mutex> lock(opening->mutex);
        if (opening->abandoned) {
          if (conn != nullptr) CloseConnection(conn);
        } else {
          opening->conn = conn;
        }
        opening->done = true;
      }
      opening->finished.notify_all();
      --g_openings;
    }).detach();
  } catch (const std::system_error&) {
    --g_openings;
    return nullptr;
  }
  return opening;
}

// Waits at most `wait` for `opening` to end; true once it has, with its connection (null: none)
// handed over to `conn`.
bool TakeOpened(Opening& opening, std::chrono::milliseconds wait, DBusConnection** conn) {
  std::unique_lock<std::mutex> lock(opening.mutex);
  if (!opening.finished.wait_for(lock, wait, [&] { return opening.done; })) return false;
  *conn = opening.conn;
  opening.conn = nullptr;
  return true;
}

struct Peer {
  DBusConnection* conn = nullptr;  // null: by the bus
  std::shared_ptr<Opening> opening;  // an open still on its way (by the bus meanwhile)
};
// By bus name, which the bus never gives twice.
std::unordered_map<std::string, Peer> g_peers;

void ClosePeer(Peer& peer) {
  if (peer.opening != nullptr) {
    {
      const std::lock_guard<std::mutex> lock(peer.opening->mutex);
      if (peer.opening->conn != nullptr) CloseConnection(peer.opening->conn);
      peer.opening->conn = nullptr;
      peer.opening->abandoned = true;  // a thread still waiting closes what it gets
    }
    peer.opening.reset();
  }
  if (peer.conn == nullptr) return;
  CloseConnection(peer.conn);
  peer.conn = nullptr;
}

// A Unix socket an application offers: its path, or its name in the abstract namespace.
struct UnixSocket {
  std::string name;
  bool abstract = false;
};

// Whether the Unix socket `socket` takes a connection now. libdbus connects with a blocking
// connect(), which waits for as long as the listener's backlog stays full, and an application
// could keep it full; tried first without blocking, a full backlog answers at once (EAGAIN), and
// the application is then asked through the bus.
bool TakesConnectionNow(const UnixSocket& socket) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::size_t at = socket.abstract ? 1 : 0;  // an abstract name follows a NUL byte
  if (socket.name.empty() || at + socket.name.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path + at, socket.name.data(), socket.name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at +
                                          socket.name.size() + (socket.abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) == 0;
  ::close(fd);
  return taken;
}

// The Unix socket address of `offered`, rebuilt from its path alone (and its socket into
// `socket`); empty for anything else.
std::string UnixSocketAddress(const char* offered, UnixSocket* socket) {
  DBusAddressEntry** entries = nullptr;
  int n = 0;
  DBusError error;
  dbus_error_init(&error);
  if (!dbus_parse_address(offered, &entries, &n, &error)) {
    dbus_error_free(&error);
    return {};
  }
  std::string address;
  if (n == 1 && std::strcmp(dbus_address_entry_get_method(entries[0]), "unix") == 0) {
    for (const char* key : {"path", "abstract"}) {
      const char* value = dbus_address_entry_get_value(entries[0], key);
      if (value == nullptr || *value == '\0') continue;
      char* escaped = dbus_address_escape_value(value);
      if (escaped != nullptr) address = std::string("unix:") + key + "=" + escaped;
      dbus_free(escaped);
      *socket = UnixSocket{value, key[0] == 'a'};
      break;
    }
  }
  dbus_address_entries_free(entries);
  return address;
}

// Opens a direct connection to the application `name`: none where it offers none, or an open
// still on its way. (Blocking answers a method return or nothing: an error answer comes back as
// null.)
Peer OpenPeer(DBusConnection* bus, const char* name) {
  DBusMessage* reply = Blocking(
      bus, dbus_message_new_method_call(name, "/org/a11y/atspi/accessible/root",
                                        "org.a11y.atspi.Application", "GetApplicationBusAddress"));
  if (reply == nullptr) return {};
  const char* offered = nullptr;
  std::string address;
  UnixSocket socket;
  if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &offered, DBUS_TYPE_INVALID) &&
      offered != nullptr) {
    address = UnixSocketAddress(offered, &socket);
  }
  dbus_message_unref(reply);
  if (address.empty()) return {};
  // The application's process, as the bus knows it.
  reply = Blocking(
      bus, WithArgs(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                 DBUS_INTERFACE_DBUS, "GetConnectionUnixProcessID"),
                    DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID));
  if (reply == nullptr) return {};
  dbus_uint32_t pid = 0;
  const bool known =
      dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID);
  dbus_message_unref(reply);
  Peer peer;
  if (!known || pid == 0 || !TakesConnectionNow(socket)) return peer;
  peer.opening = StartOpening(address, static_cast<pid_t>(pid));
  if (peer.opening != nullptr && TakeOpened(*peer.opening, kOpenWait, &peer.conn)) {
    peer.opening.reset();
  }
  return peer;
}

// Takes the connection of `peer`'s opening once that has ended; false while it is on its way.
bool Settled(Peer& peer) {
  if (peer.opening == nullptr) return true;
  if (!TakeOpened(*peer.opening, std::chrono::milliseconds(0), &peer.conn)) return false;
  peer.opening.reset();
  return true;
}

}  // namespace

DBusConnection* PeerOf(DBusConnection* bus, const char* name) {
  if (bus == nullptr || name == nullptr || name[0] != ':') return bus;
  if (const auto it = g_peers.find(name); it != g_peers.end()) {
    Peer& peer = it->second;
    if (!Settled(peer) || peer.conn == nullptr) return bus;
    if (dbus_connection_get_is_connected(peer.conn)) return peer.conn;
    ClosePeer(peer);
    g_peers.erase(it);
  }
  if (g_peers.size() > 256) {
    for (auto& [n, peer] : g_peers) ClosePeer(peer);
    g_peers.clear();
  }
  if (Hung()) return bus;
  Peer peer = OpenPeer(bus, name);
  DBusConnection* conn = peer.conn;
  // An application too slow to say is asked again in a later call.
  if (conn != nullptr || peer.opening != nullptr || !Hung()) g_peers[name] = std::move(peer);
  return conn != nullptr ? conn : bus;
}

void TidyPeers() {
  for (auto it = g_peers.begin(); it != g_peers.end();) {
    Settled(it->second);
    DBusConnection* conn = it->second.conn;
    if (conn != nullptr) {
      dbus_connection_read_write(conn, 0);
      while (DBusMessage* m = dbus_connection_pop_message(conn)) dbus_message_unref(m);
      if (!dbus_connection_get_is_connected(conn)) {
        ClosePeer(it->second);
        it = g_peers.erase(it);
        continue;
      }
    }
    ++it;
  }
}

DBusConnection* PeerOf(DBusConnection* bus, AtspiAccessible* obj) {
  const AtspiObject* o = ATSPI_OBJECT(obj);
  return PeerOf(bus, o->app != nullptr ? o->app->bus_name : nullptr);
}

}  // namespace tactile::platform::atspi
