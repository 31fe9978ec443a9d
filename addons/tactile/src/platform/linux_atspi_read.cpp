#include "platform/linux_atspi_read.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "platform/linux_atspi_object.h"

// libatspi's own way from a bus name and an object path to its object for them (the one it hands
// out everywhere else, so that one object has one address). Exported by libatspi, though not in
// its installed headers.
extern "C" AtspiAccessible* _atspi_ref_accessible(const char* app, const char* path);

namespace tactile::platform::atspi {
namespace {

// Requests on the way at once: enough to keep an application busy with a whole level of a wide
// tree (more gained nothing against GTK 4, which costs the same per request however many wait),
// far below what the accessibility bus lets one connection wait for (50,000).
constexpr std::size_t kInFlight = 256;
// Objects asked about in one go: as many as a walk reports. Objects are asked about in pre-order
// of those known so far (exactly pre-order where the application's cache gives them; elsewhere
// an object's children become known only once it answers, after objects that follow them), and
// every object asked about costs the application its questions, so a go asks about no more than
// a walk could report; whatever it leaves out is read in a go of its own when reached.
constexpr std::size_t kReadBudget = 500;
// Objects a go holds, asked about or waiting to be (the children of those asked about): bounds
// its memory where objects have many children; those never asked about are let go at its end.
constexpr std::size_t kHeldBudget = 4 * kReadBudget;
// Characters of text read (never more than the add-on shows: 501 hold at least 500 UTF-16 units).
constexpr int kMaxTextChars = 501;

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kNullPath = "/org/a11y/atspi/null";

struct Entry {
  Node node;  // holds the object, so that no address is reused within the call
  Read read;
};
std::unordered_map<AtspiAccessible*, Entry> g_reads;

// A child taken from a Descendants list: the object it was given to, and that one's levels.
struct Taken {
  AtspiAccessible* parent;  // read (held in g_reads) in this call
  int levels;
};
// Children taken from a Descendants list and not yet checked against their own GetAll, with the
// object they were given to. Kept for the call, beside g_reads, as a child the budget left
// unasked is read in a later go.
std::unordered_map<AtspiAccessible*, Taken> g_taken;

// The levels each object was last given to a go with, kept for the call: one the budget left
// unasked is read later with no more, and the children of one read are given one less.
std::unordered_map<AtspiAccessible*, int> g_levels;

enum class Ask {
  kRole,
  kState,
  kIfaces,
  kAll,
  kAllThenList,  // GetAll, then GetChildren where the child count is not 0
  kListOnly,     // internal: GetChildren without what follows it
  kChildren,
  kName,
  kChildCount,
  kChildAt,
  kDescription,
  kExtents,
  kValue,
  kCharCount,
  kText,
  kMatches,    // every object below, in pre-order (at most `index` of them)
  kMatchRole,  // every object below whose role is `index` (at most `limit` of them)
};

struct Request {
  AtspiAccessible* obj = nullptr;
  Ask ask = Ask::kRole;
  int index = 0;   // kChildAt: the child; kText: the characters
  int levels = 1;  // levels to read from this object down (1: the object alone)
  // Once sent: the connection it went out on, its serial, and when its answer is late.
  DBusConnection* conn = nullptr;
  dbus_uint32_t serial = 0;
  std::chrono::steady_clock::time_point late{};
  int limit = 0;  // kMatchRole: at most this many objects (at least 1)
};

int ErrorOf(DBusMessage* reply) {
  const char* name = dbus_message_get_error_name(reply);
  const char* message = nullptr;
  dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &message, DBUS_TYPE_INVALID);
  return ErrorNumberOf(name, message);
}

// The variant's value of a Properties.Get answer, of D-Bus type `type`; false otherwise.
bool VariantOf(DBusMessage* reply, int type, void* out) {
  DBusMessageIter it, inner;
  if (!dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) {
    return false;
  }
  dbus_message_iter_recurse(&it, &inner);
  if (dbus_message_iter_get_arg_type(&inner) != type) return false;
  dbus_message_iter_get_basic(&inner, out);
  return true;
}

// The Iface bits of an array of interface names (as).
unsigned IfacesOf(DBusMessageIter* array) {
  DBusMessageIter name;
  dbus_message_iter_recurse(array, &name);
  unsigned bits = 0;
  while (dbus_message_iter_get_arg_type(&name) == DBUS_TYPE_STRING) {
    const char* text = nullptr;
    dbus_message_iter_get_basic(&name, &text);
    bits |= IfaceBit(text);
    dbus_message_iter_next(&name);
  }
  return bits;
}

// The state set of an array of two words (au): bit n is AtspiStateType n.
std::uint64_t StatesOf(DBusMessageIter* array) {
  DBusMessageIter word;
  dbus_message_iter_recurse(array, &word);
  std::uint64_t states = 0;
  for (int i = 0; i < 2 && dbus_message_iter_get_arg_type(&word) == DBUS_TYPE_UINT32; ++i) {
    dbus_uint32_t bits = 0;
    dbus_message_iter_get_basic(&word, &bits);
    states |= static_cast<std::uint64_t>(bits) << (32 * i);
    dbus_message_iter_next(&word);
  }
  return states;
}

// One (so) reference as libatspi's object; none for the null reference.
Node NodeOf(DBusMessageIter* reference) {
  DBusMessageIter field;
  dbus_message_iter_recurse(reference, &field);
  if (dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_STRING) return Node();
  const char* bus = nullptr;
  dbus_message_iter_get_basic(&field, &bus);
  if (!dbus_message_iter_next(&field) ||
      dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_OBJECT_PATH) {
    return Node();
  }
  const char* path = nullptr;
  dbus_message_iter_get_basic(&field, &path);
  if (bus == nullptr || path == nullptr || *bus == '\0' || std::strcmp(path, kNullPath) == 0) {
    return Node();
  }
  return Node::Adopt(_atspi_ref_accessible(bus, path));
}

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

// The connection on which to ask the application `name`: its own where it offers one, else `bus`.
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

// Drops whatever arrived unasked on the direct connections, and closes those whose application
// closed them (it ended), so that none is kept for an application that is gone; a connection
// opened since the last call is looked at too.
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

bool NeedsStates(AtspiRole role);

// Whether the application of `obj` lists other children in GetChildren than its child count and
// GetChildAtIndex give: GTK 4 (4.8) lists a stack's visible child where the index gives the
// stack's page holding it. Its children are then read by index, the way every assistive
// technology reads them. The toolkit is asked once per application.
enum class Toolkit { kOther, kGtk3, kGtk4 };
Toolkit ToolkitOf(DBusConnection* bus, AtspiAccessible* obj);
bool ListsOtherChildren(DBusConnection* bus, AtspiAccessible* obj) {
  return ToolkitOf(bus, obj) == Toolkit::kGtk4;
}

// Whether the application of `obj` knows no screen coordinates (GTK 4: it warns, and answers its
// window's), so that its extents are asked for in its window's, which the front window then
// places (front_window.h). The one place this is decided: the extents asked for and the
// positions reported of them (InWindowCoordinates) follow it together.
bool WindowSpace(DBusConnection* bus, AtspiAccessible* obj) {
  return ToolkitOf(bus, obj) == Toolkit::kGtk4;
}

// Whether the application answers Properties.GetAll on every object (GTK 3 and 4; Qt 5 ends the
// application on GetAll at its root).
bool TakesGetAll(DBusConnection* bus, AtspiAccessible* obj) {
  return ToolkitOf(bus, obj) != Toolkit::kOther;
}

Toolkit ToolkitOf(DBusConnection* bus, AtspiAccessible* obj) {
  const AtspiObject* o = ATSPI_OBJECT(obj);
  if (bus == nullptr || o->app == nullptr || o->app->bus_name == nullptr) return Toolkit::kOther;
  // By bus name, which the bus never gives twice; never destroyed, like the rest of this layer.
  static auto& known = *new std::unordered_map<std::string, Toolkit>;
  if (const auto it = known.find(o->app->bus_name); it != known.end()) return it->second;
  if (known.size() > 1024) known.clear();
  // One property at a time: Qt 5 ends the application on GetAll at its root.
  std::string name, version;
  for (const char* property : {"ToolkitName", "Version"}) {
    const char* iface = "org.a11y.atspi.Application";
    DBusMessage* reply = Blocking(
        PeerOf(bus, o->app->bus_name),
        WithArgs(dbus_message_new_method_call(o->app->bus_name, "/org/a11y/atspi/accessible/root",
                                              DBUS_INTERFACE_PROPERTIES, "Get"),
                 DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID));
    if (reply == nullptr) return Toolkit::kOther;  // asked again next time
    const char* text = nullptr;
    if (VariantOf(reply, DBUS_TYPE_STRING, &text) && text != nullptr) {
      (property[0] == 'T' ? name : version) = text;
    }
    dbus_message_unref(reply);
  }
  const bool gtk = g_ascii_strcasecmp(name.c_str(), "gtk") == 0;
  const Toolkit toolkit = gtk && version.starts_with("4.")   ? Toolkit::kGtk4
                          : gtk && version.starts_with("3.") ? Toolkit::kGtk3
                                                             : Toolkit::kOther;
  known.emplace(o->app->bus_name, toolkit);
  return toolkit;
}

// --- The interfaces of GTK 3 objects, once read
//
// GTK 3's bridge derives an object's interfaces from the ATK interfaces its class implements (only
// the application object's Application interface depends on its role, and no Iface bit stands for
// that one), so they cannot change while the object lives; and the bridge names each object by a
// counter it never gives twice while the application runs, and the bus never gives a bus name
// twice. An object's interfaces, once read, are therefore what the application would answer now,
// as long as it runs: kept by bus name and path, and asked no more. Other toolkits may name a new
// object as an ended one was named, so theirs are always asked.
std::unordered_map<std::string, unsigned>& KeptIfaces() {
  static auto& kept = *new std::unordered_map<std::string, unsigned>;  // never destroyed, like the layer
  return kept;
}

// An object's name across calls: its bus name and path (empty where it has none).
std::string ObjectKey(AtspiAccessible* obj) {
  const AtspiObject* o = ATSPI_OBJECT(obj);
  if (o->app == nullptr || o->app->bus_name == nullptr || o->path == nullptr) return {};
  std::string key = o->app->bus_name;
  key += '\n';  // in neither a bus name nor a path
  key += o->path;
  return key;
}

// The kept interfaces of a GTK 3 object into `ifaces`; false when they must be asked.
bool KnownIfaces(DBusConnection* bus, AtspiAccessible* obj, unsigned* ifaces) {
  if (KeptIfaces().empty() || ToolkitOf(bus, obj) != Toolkit::kGtk3) return false;
  const auto it = KeptIfaces().find(ObjectKey(obj));
  if (it == KeptIfaces().end()) return false;
  *ifaces |= it->second;
  return true;
}

void KeepIfaces(DBusConnection* bus, AtspiAccessible* obj, unsigned ifaces) {
  if (ToolkitOf(bus, obj) != Toolkit::kGtk3) return;
  std::string key = ObjectKey(obj);
  if (key.empty()) return;
  // Bounded: ended applications' and objects' entries go with the rest, to be asked again.
  if (KeptIfaces().size() >= 200000) KeptIfaces().clear();
  KeptIfaces().insert_or_assign(std::move(key), ifaces);
}

// --- The application's cache of its objects
//
// GTK 3's bridge and GTK 4 answer org.a11y.atspi.Cache.GetItems with, for every
// object it holds: its reference, its parent's, its index in that parent and child count (older
// bridges: its list of children), interfaces, name, role, description and states, read from the
// objects as they are when asked. One request then stands for five per object. It is asked anew
// in every call and forgotten at its end, so it answers what the application would now; and it
// is trusted for an object only where it agrees with itself: listed once, with a child count
// in bounds, and no MANAGES_DESCENDANTS (whose children a bridge leaves out); any other object is
// read question by question. Its children are taken from it where every child the object counts
// is found once, at its index; else (GTK 4 leaves out children it has not yet been asked about)
// they alone are asked for.

struct Item {
  AtspiRole role = ATSPI_ROLE_INVALID;
  unsigned ifaces = 0;
  std::uint64_t states = 0;
  std::string name;
  std::string description;
  int count = -1;                   // the child count the object gave (-1: a list of children)
  std::vector<std::string> listed;  // the children's paths, at their index
  bool consistent = true;
  bool children_known = true;  // each of `listed` found once, at its index
};

struct AppItems {
  bool asked = false;
  std::unordered_map<std::string, Item> items;  // by object path
};

// What this call read of each application's cache, by bus name (forgotten with the reads).
std::unordered_map<std::string, AppItems> g_items;

// Bus names whose application serves no cache: a toolkit's fact, kept like ListsOtherChildren's.
std::unordered_map<std::string, bool>& NoCache() {
  static auto& known = *new std::unordered_map<std::string, bool>;
  return known;
}

// The path of a (so) reference whose bus name is `bus` or empty; empty otherwise.
std::string PathOf(DBusMessageIter* reference, const char* bus) {
  if (dbus_message_iter_get_arg_type(reference) != DBUS_TYPE_STRUCT) return {};
  DBusMessageIter field;
  dbus_message_iter_recurse(reference, &field);
  if (dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_STRING) return {};
  const char* name = nullptr;
  dbus_message_iter_get_basic(&field, &name);
  if (!dbus_message_iter_next(&field) ||
      dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_OBJECT_PATH) {
    return {};
  }
  const char* path = nullptr;
  dbus_message_iter_get_basic(&field, &path);
  if (name == nullptr || path == nullptr || std::strcmp(path, kNullPath) == 0) return {};
  if (*name != '\0' && std::strcmp(name, bus) != 0) return {};
  return path;
}

// Reads one GetItems entry into `app`; `placed` gets (parent path, index in it, own path) where
// the entry gives its index rather than its children.
void ParseItem(DBusMessageIter* entry, const char* bus, AppItems* app,
               std::vector<std::tuple<std::string, int, std::string>>* placed) {
  DBusMessageIter f;
  dbus_message_iter_recurse(entry, &f);
  const std::string path = PathOf(&f, bus);
  if (path.empty() || !dbus_message_iter_next(&f)) return;  // the object
  if (!dbus_message_iter_next(&f)) return;                   // its application
  const std::string parent = PathOf(&f, bus);
  if (!dbus_message_iter_next(&f)) return;
  Item item;
  int index = -1;
  if (dbus_message_iter_get_arg_type(&f) == DBUS_TYPE_INT32) {
    dbus_int32_t v = 0;
    dbus_message_iter_get_basic(&f, &v);
    index = v;
    if (!dbus_message_iter_next(&f) || dbus_message_iter_get_arg_type(&f) != DBUS_TYPE_INT32) {
      return;
    }
    dbus_message_iter_get_basic(&f, &v);
    item.count = v;
    if (item.count < 0 || item.count > kMaxChildren) item.consistent = false;
    else item.listed.assign(static_cast<std::size_t>(item.count), std::string());
  } else if (dbus_message_iter_get_arg_type(&f) == DBUS_TYPE_ARRAY) {
    DBusMessageIter child;
    dbus_message_iter_recurse(&f, &child);
    while (dbus_message_iter_get_arg_type(&child) == DBUS_TYPE_STRUCT) {
      std::string c = PathOf(&child, bus);
      if (c.empty()) item.children_known = false;
      item.listed.push_back(std::move(c));
      dbus_message_iter_next(&child);
    }
    if (item.listed.size() > static_cast<std::size_t>(kMaxChildren)) item.consistent = false;
  } else {
    return;
  }
  if (!dbus_message_iter_next(&f) || dbus_message_iter_get_arg_type(&f) != DBUS_TYPE_ARRAY) return;
  item.ifaces = IfacesOf(&f);
  const char* text = nullptr;
  if (!dbus_message_iter_next(&f) || dbus_message_iter_get_arg_type(&f) != DBUS_TYPE_STRING) return;
  dbus_message_iter_get_basic(&f, &text);
  item.name = text != nullptr ? text : "";
  if (!dbus_message_iter_next(&f) || dbus_message_iter_get_arg_type(&f) != DBUS_TYPE_UINT32) return;
  dbus_uint32_t role = 0;
  dbus_message_iter_get_basic(&f, &role);
  item.role = static_cast<AtspiRole>(role);
  if (!dbus_message_iter_next(&f) || dbus_message_iter_get_arg_type(&f) != DBUS_TYPE_STRING) return;
  dbus_message_iter_get_basic(&f, &text);
  item.description = text != nullptr ? text : "";
  if (!dbus_message_iter_next(&f) || dbus_message_iter_get_arg_type(&f) != DBUS_TYPE_ARRAY) return;
  item.states = StatesOf(&f);
  if (((item.states >> ATSPI_STATE_MANAGES_DESCENDANTS) & 1u) != 0) item.consistent = false;
  if (item.count >= 0) placed->emplace_back(parent, index, path);
  if (!app->items.try_emplace(path, std::move(item)).second) {
    app->items[path].consistent = false;  // listed twice
  }
}

// This call's read of the cache of `obj`'s application: asked once per call, null where the
// application serves none.
const AppItems* ItemsOf(DBusConnection* bus, AtspiAccessible* obj) {
  const AtspiObject* o = ATSPI_OBJECT(obj);
  if (bus == nullptr || o->app == nullptr || o->app->bus_name == nullptr ||
      o->app->bus_name[0] != ':') {
    return nullptr;  // the registry's own objects
  }
  const char* name = o->app->bus_name;
  if (NoCache().contains(name)) return nullptr;
  AppItems& app = g_items[name];
  if (app.asked) return &app;
  app.asked = true;
  int error = kAxSuccess;
  DBusMessage* reply = Blocking(
      PeerOf(bus, name),
      dbus_message_new_method_call(name, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems"),
      &error);
  if (reply == nullptr) {
    if (error == kAxErrorInvalidUiElement) {
      if (NoCache().size() > 1024) NoCache().clear();
      NoCache().emplace(name, true);  // no cache object or method: read question by question
    }
    return nullptr;
  }
  std::vector<std::tuple<std::string, int, std::string>> placed;
  DBusMessageIter it, entry;
  if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
    dbus_message_iter_recurse(&it, &entry);
    while (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRUCT) {
      ParseItem(&entry, name, &app, &placed);
      dbus_message_iter_next(&entry);
    }
  }
  dbus_message_unref(reply);
  // Each child at its index in its parent; a parent whose children do not fill its count once
  // each is asked for its children.
  for (const auto& [parent, index, path] : placed) {
    if (parent.empty()) continue;
    const auto p = app.items.find(parent);
    if (p == app.items.end()) continue;
    Item& item = p->second;
    if (item.count < 0 || index < 0 || index >= static_cast<int>(item.listed.size()) ||
        !item.listed[static_cast<std::size_t>(index)].empty()) {
      item.children_known = false;
      continue;
    }
    item.listed[static_cast<std::size_t>(index)] = path;
  }
  for (auto& [path, item] : app.items) {
    if (std::ranges::any_of(item.listed, [](const std::string& c) { return c.empty(); })) {
      item.children_known = false;
    }
  }
  return &app;
}

// What GetMatches listed below an object whose children its application makes on demand
// (MANAGES_DESCENDANTS, which keeps them out of the cache): every descendant in pre-order, and
// each one's place in that list.
struct Descendants {
  AtspiAccessible* owner = nullptr;  // the object they are below
  std::vector<Node> nodes;
  std::unordered_map<AtspiAccessible*, std::size_t> at;
  bool cut = false;  // the list ends at its limit, so the last subtree in it may go on beyond it
};

// Which roles to ask such an object's descendants about at once (Collection.GetMatches of the
// objects below it with one role), by bus name and path: the commonest roles its descendants had
// when last read, each with how many had it. Only a choice of questions: an object's role is
// always the application's answer in the call, to GetRole or to such a question; an object in no
// answer is asked GetRole. Each question asks for at most as many objects as last had the role:
// GTK 3's bridge ends its search only once it found as many as asked for (0: no limit), and
// searches on the application's main thread, so a role few objects have would otherwise make it
// visit every object below each time. Bounded: ended applications' entries go with the rest, to
// be learnt again.
constexpr std::size_t kRoleHints = 4;
struct RoleHint {
  AtspiRole role;
  std::size_t count;  // at least 1
};
using RoleHintMap = std::unordered_map<std::string, std::vector<RoleHint>>;
RoleHintMap& RoleHints() {
  static auto& hints = *new RoleHintMap;  // never destroyed, like the layer
  return hints;
}

// Where an object's own descendants stand in a Descendants list: [begin, end), or from `begin`
// on to an end not known (`open`).
struct Span {
  std::size_t list = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool open = false;
};

class Go {
 public:
  struct Waiting {
    AtspiAccessible* obj;
    int levels;
  };

  explicit Go(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}
  ~Go() {
    for (auto& [key, reply] : early_) dbus_message_unref(reply);
  }

  // Reads `obj` and (levels > 1) what lies below it; `place` is its place among the go's
  // objects in pre-order (the child indexes from the go's first objects down to it).
  void Add(AtspiAccessible* obj, int levels, std::vector<int> place) {
    auto [it, fresh] = g_reads.try_emplace(obj);
    if (!fresh) return;
    // A place already taken (by an object below children the go dropped, whose answer came
    // after): left to be read when asked for.
    if (!waiting_.emplace(std::move(place), Waiting{obj, levels}).second) {
      g_reads.erase(it);
      return;
    }
    it->second.node = Node::Adopt(g_object_ref(obj));
    g_levels.insert_or_assign(obj, levels);
  }

  // Makes the go read below `parent`, read in an earlier go: the objects it is given next are
  // `parent`'s children, at their index.
  void Under(AtspiAccessible* parent) { places_[parent] = {}; }

  // Objects the go holds: asked about, or waiting to be.
  std::size_t Held() const { return asked_ + waiting_.size(); }

  // Whether the go still asks about objects not asked about yet.
  bool Asking() const { return !waiting_.empty() && asked_ < kReadBudget; }

  void Run() {
    bus_ = ReaderConnection();
    while (!queued_.empty() || Asking() || !flying_.empty()) {
      // What the objects on the way still need first, then the next object in pre-order: the
      // walk reports objects in that order, so a go that stops at its budget holds those it
      // reports first.
      while (flying_.size() < kInFlight && !Over()) {
        if (!queued_.empty()) {
          Request r = queued_.front();
          queued_.pop_front();
          Send(r);
        } else if (Asking()) {
          const auto first = waiting_.begin();
          const Waiting w = first->second;
          places_[w.obj] = first->first;
          waiting_.erase(first);
          ++asked_;
          if (FromCache(w)) continue;
          // GTK 4: its properties at once, and the children by index; other toolkits: the
          // name, and the children in one list (Qt 5 ends the application on GetAll).
          if (ListsOtherChildren(bus_, w.obj)) {
            for (Ask ask : {Ask::kRole, Ask::kIfaces, Ask::kAll}) {
              Send(Request{w.obj, ask, 0, w.levels, nullptr});
            }
          } else if (TakesGetAll(bus_, w.obj)) {
            // The name, description and child count at once; the list only where it has any.
            const bool known = KnownIfaces(bus_, w.obj, &ReadFor(w.obj).ifaces);
            const bool role = RoleMatched(w.obj);
            for (Ask ask : {Ask::kRole, Ask::kIfaces, Ask::kAllThenList}) {
              if ((ask == Ask::kIfaces && known) || (ask == Ask::kRole && role)) continue;
              Send(Request{w.obj, ask, 0, w.levels, nullptr});
            }
            // Answered before the object's list of children, which is asked once GetAll is in,
            // and so before any of its children is asked anything. None once the go has no room
            // left for what they would name.
            if (asked_ < kReadBudget && ListsDescendants(w)) {
              Send(Request{w.obj, Ask::kMatches, static_cast<int>(kReadBudget), w.levels, nullptr});
              const auto hints = RoleHints().find(ObjectKey(w.obj));
              if (hints != RoleHints().end()) {
                const std::size_t room = kReadBudget - asked_;
                for (const RoleHint& hint : hints->second) {
                  Request ask{w.obj, Ask::kMatchRole, static_cast<int>(hint.role), w.levels, nullptr};
                  ask.limit = static_cast<int>(std::clamp<std::size_t>(hint.count, 1, room));
                  Send(ask);
                }
              }
            }
          } else {
            for (Ask ask : {Ask::kRole, Ask::kIfaces, Ask::kName, Ask::kChildren}) {
              Send(Request{w.obj, ask, 0, w.levels, nullptr});
            }
          }
        } else {
          break;
        }
      }
      if (Over()) break;
      if (flying_.empty()) continue;
      Request r = flying_.front();
      flying_.pop_front();
      int error = kAxSuccess;
      DBusMessage* reply = AnswerTo(r, &error);
      if (reply == nullptr) {
        Failed(r, error);
        continue;
      }
      Handle(r, reply);
      dbus_message_unref(reply);
    }
    if (Over()) {
      // Everything not answered fails as a hung call does.
      // (Their answers, should they come, are dropped: nothing waits for them any more.)
      for (Request& r : flying_) Failed(r, kAxErrorCannotComplete, false);
      flying_.clear();
      for (Request& r : queued_) Failed(r, kAxErrorCannotComplete, false);
      queued_.clear();
      for (auto& [place, w] : waiting_) {
        Failed(Request{w.obj, Ask::kRole, 0, 1, nullptr}, kAxErrorCannotComplete, false);
        Failed(Request{w.obj, Ask::kChildren, 0, 1, nullptr}, kAxErrorCannotComplete, false);
      }
      waiting_.clear();
    }
    // Objects the budget left unasked are read when reached, in a go of their own.
    for (auto& [place, w] : waiting_) Unhold(w.obj);
    waiting_.clear();
    if (bus_ != nullptr) {
      // Nothing else is dispatched on the reader's connection: what the bus sent it unasked
      // (its name) is dropped.
      while (DBusMessage* m = dbus_connection_pop_message(bus_)) dbus_message_unref(m);
    }
    LearnRoles();
    // Children asked one by one leave no gap for one that went meanwhile.
    for (AtspiAccessible* obj : counted_) {
      auto& children = g_reads[obj].read.children;
      std::erase_if(children, [](const Node& n) { return !n; });
    }
  }

 private:
  bool Over() const { return Hung() || std::chrono::steady_clock::now() > deadline_; }

  // The answer to `r`, waiting for it until it is late; null with `error` set otherwise (late:
  // the call hung; the connection lost: the bus's, or the application that went with its own).
  // Answers are matched to their questions by serial: an application answers in the order it was
  // asked, but the questions of one go may travel on two connections (the application's own and
  // the bus). Answers that come early are kept until asked for; anything else read meanwhile
  // (the bus's greeting, an answer nothing waits for any more) is dropped.
  DBusMessage* AnswerTo(const Request& r, int* error) {
    const auto key = std::make_pair(r.conn, r.serial);
    for (;;) {
      if (const auto it = early_.find(key); it != early_.end()) {
        DBusMessage* reply = it->second;
        early_.erase(it);
        return reply;
      }
      while (DBusMessage* m = dbus_connection_pop_message(r.conn)) {
        const int type = dbus_message_get_type(m);
        const dbus_uint32_t serial = dbus_message_get_reply_serial(m);
        if (type != DBUS_MESSAGE_TYPE_METHOD_RETURN && type != DBUS_MESSAGE_TYPE_ERROR) {
          dbus_message_unref(m);
        } else if (serial == r.serial) {
          return m;
        } else if (!early_.emplace(std::make_pair(r.conn, serial), m).second) {
          dbus_message_unref(m);
        }
      }
      if (!dbus_connection_get_is_connected(r.conn)) {
        *error = r.conn == bus_ ? kAxErrorApiDisabled : kAxErrorInvalidUiElement;
        return nullptr;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                            r.late - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
        *error = ErrorNumberOf(DBUS_ERROR_NO_REPLY, "no answer in time");  // marks the call hung
        return nullptr;
      }
      dbus_connection_read_write(r.conn, static_cast<int>(std::min<long long>(left, INT_MAX)));
    }
  }

  static Read& ReadFor(AtspiAccessible* obj) { return g_reads[obj].read; }

  // Takes the role of `obj` from the answers to this go's questions by role, where exactly one
  // named it; false where it is to be asked.
  bool RoleMatched(AtspiAccessible* obj) {
    const auto it = matched_roles_.find(obj);
    if (it == matched_roles_.end() || it->second < 0) return false;
    Read& read = ReadFor(obj);
    read.role = static_cast<AtspiRole>(it->second);
    read.has_role = true;
    return true;
  }

  // Keeps, for each object whose descendants this go listed, the commonest roles they had.
  void LearnRoles() {
    for (const Descendants& list : descendants_) {
      std::map<AtspiRole, std::size_t> seen;
      for (const Node& n : list.nodes) {
        const auto it = g_reads.find(static_cast<AtspiAccessible*>(n.get()));
        if (it != g_reads.end() && it->second.read.has_role) ++seen[it->second.read.role];
      }
      std::string key = ObjectKey(list.owner);
      if (seen.empty() || key.empty()) continue;
      std::vector<std::pair<std::size_t, AtspiRole>> common;
      for (const auto& [role, count] : seen) common.emplace_back(count, role);
      std::sort(common.begin(), common.end(), std::greater<>());
      if (common.size() > kRoleHints) common.resize(kRoleHints);
      std::vector<RoleHint> roles;
      for (const auto& [count, role] : common) roles.push_back(RoleHint{role, count});
      if (RoleHints().size() >= 1024) RoleHints().clear();
      RoleHints().insert_or_assign(std::move(key), std::move(roles));
    }
  }

  // Whether the descendants of `w`'s object are asked for in one list: where the go reads its
  // grandchildren and the application's cache (this call's) says its children are made on
  // demand and it answers Collection (GTK 3's bridge). The list then gives the children of each
  // of its children whose child count matches it (see FromList), where each would otherwise
  // be asked for its own list.
  bool ListsDescendants(const Waiting& w) {
    const AtspiObject* o = ATSPI_OBJECT(w.obj);
    if (w.levels < 3 || o->path == nullptr || o->app == nullptr || o->app->bus_name == nullptr ||
        ToolkitOf(bus_, w.obj) != Toolkit::kGtk3) {
      return false;
    }
    const auto app = g_items.find(o->app->bus_name);
    if (app == g_items.end()) return false;
    const auto item = app->second.items.find(o->path);
    return item != app->second.items.end() && (item->second.ifaces & kCollection) != 0 &&
           ((item->second.states >> ATSPI_STATE_MANAGES_DESCENDANTS) & 1u) != 0;
  }

  // Places the children of `obj`, just read, in the Descendants list that holds `obj`'s
  // descendants, giving each child its span there: the first child must stand at the span's
  // start and the others after it in order, else the list disagrees with the children and is
  // not used below `obj`. A child past the end of a cut list gets none, and the last one placed
  // an open end.
  void Spread(AtspiAccessible* obj) {
    const auto s = spans_.find(obj);
    if (s == spans_.end()) return;
    const Span span = s->second;
    const Descendants& list = descendants_[span.list];
    std::vector<std::pair<AtspiAccessible*, std::size_t>> placed;
    for (const Node& child : ReadFor(obj).children) {
      auto* c = static_cast<AtspiAccessible*>(child.get());
      const auto at = list.at.find(c);
      if (at == list.at.end()) {
        if (span.open) break;
        return;
      }
      const std::size_t want = placed.empty() ? span.begin : placed.back().second + 1;
      if (at->second < want || at->second >= span.end || (placed.empty() && at->second != want)) {
        return;
      }
      placed.emplace_back(c, at->second);
    }
    for (std::size_t i = 0; i < placed.size(); ++i) {
      const bool last = i + 1 == placed.size();
      spans_[placed[i].first] = Span{span.list, placed[i].second + 1,
                                     last ? span.end : placed[i + 1].second, last && span.open};
    }
  }

  // Takes the children of `r`'s object from the Descendants list where its span there holds
  // exactly as many objects as its child count says: each child then has no descendants of its
  // own in the list, so the span is the children, in order. False where they must be asked.
  bool FromList(const Request& r) {
    const auto s = spans_.find(r.obj);
    Read& read = ReadFor(r.obj);
    if (s == spans_.end() || s->second.open || read.count <= 0 || read.count > kMaxChildren ||
        s->second.end - s->second.begin != static_cast<std::size_t>(read.count) ||
        dropped_.contains(r.obj)) {
      return false;
    }
    const Descendants& list = descendants_[s->second.list];
    read.children.assign(list.nodes.begin() + static_cast<std::ptrdiff_t>(s->second.begin),
                         list.nodes.begin() + static_cast<std::ptrdiff_t>(s->second.end));
    for (std::size_t i = 0; i < read.children.size(); ++i) {
      g_taken[static_cast<AtspiAccessible*>(read.children[i].get())] = Taken{r.obj, r.levels};
      Below(r, read.children[i], static_cast<int>(i));
    }
    Spread(r.obj);
    return true;
  }

  // Checks a child taken from a Descendants list against the parent its own GetAll named
  // (`parent`, its path; empty where it named none or failed): the list was answered before, so
  // the child may have gone or moved since. Unless it names the object it was given to as its
  // parent, that object's children are asked again.
  void CheckTaken(AtspiAccessible* obj, const std::string& parent) {
    const auto t = g_taken.find(obj);
    if (t == g_taken.end()) return;
    const Taken taken = t->second;
    g_taken.erase(t);
    const AtspiObject* given = ATSPI_OBJECT(taken.parent);
    if (parent.empty() || given->path == nullptr || parent != given->path) Relist(taken);
  }

  // Lets go of the read of `obj`, which was never asked about, so that it is read when reached.
  void Unhold(AtspiAccessible* obj) {
    const auto entry = g_reads.find(obj);
    if (entry == g_reads.end()) return;
    retired_.push_back(std::move(entry->second.node));  // no address reused within the go
    g_reads.erase(entry);
  }

  // Drops the children `taken`'s object was given from a Descendants list, with whatever below
  // them still waits to be asked, and asks the object for its children (once per go). A dropped
  // child already asked keeps its read, but nothing below it is taken from answers still to come.
  // Where the object has no place in this go (read in an earlier one, and this go is not under
  // it), only its list is asked: its children are read when reached.
  void Relist(const Taken& taken) {
    if (!relisted_.insert(taken.parent).second) return;
    Read& read = ReadFor(taken.parent);
    for (const Node& child : read.children) {
      auto* c = static_cast<AtspiAccessible*>(child.get());
      dropped_.insert(c);
      g_taken.erase(c);
    }
    read.children.clear();
    const auto placed = places_.find(taken.parent);
    if (placed == places_.end()) {
      queued_.push_back(Request{taken.parent, Ask::kListOnly, 0, 1, nullptr});
      return;
    }
    const std::vector<int> at = placed->second;
    for (auto it = waiting_.upper_bound(at);
         it != waiting_.end() && it->first.size() > at.size() &&
         std::equal(at.begin(), at.end(), it->first.begin());) {
      Unhold(it->second.obj);
      spans_.erase(it->second.obj);
      g_taken.erase(it->second.obj);
      it = waiting_.erase(it);
    }
    queued_.push_back(Request{taken.parent, Ask::kListOnly, 0, taken.levels, nullptr});
  }

  // Takes what the application's cache holds of `w`'s object, where it can be trusted, and asks
  // only for what the cache lacks (its children too, where the cache does not give them all);
  // false where the object is to be read question by question.
  // The cache is asked for where the go reads below an object, or was asked in this call.
  bool FromCache(const Waiting& w) {
    const AtspiObject* o = ATSPI_OBJECT(w.obj);
    if (o->path == nullptr || o->app == nullptr || o->app->bus_name == nullptr) return false;
    const AppItems* app = nullptr;
    if (w.levels >= 2) {
      app = ItemsOf(bus_, w.obj);
    } else if (const auto known = g_items.find(o->app->bus_name); known != g_items.end()) {
      app = &known->second;
    }
    if (app == nullptr) return false;
    const auto found = app->items.find(o->path);
    if (found == app->items.end() || !found->second.consistent) return false;
    const Item& item = found->second;
    Read& read = ReadFor(w.obj);
    read.has_role = true;
    read.role = item.role;
    read.ifaces = item.ifaces;
    read.states = item.states;
    read.name = item.name;
    read.description = item.description;
    read.count = static_cast<int>(item.listed.size());
    read.children.clear();
    const Request r{w.obj, Ask::kChildren, 0, w.levels, nullptr};
    if (!item.children_known) {
      // As they are read without the cache: GTK 4's by index, others' in one list.
      if (ListsOtherChildren(bus_, w.obj)) {
        ByIndex(r, read.count);
      } else {
        queued_.push_back(Request{w.obj, Ask::kListOnly, 0, w.levels, nullptr});
      }
    } else {
      for (const std::string& path : item.listed) {
        read.children.push_back(Node::Adopt(_atspi_ref_accessible(o->app->bus_name, path.c_str())));
      }
      std::erase_if(read.children, [](const Node& n) { return !n; });
      for (std::size_t i = 0; i < read.children.size(); ++i) {
        Below(r, read.children[i], static_cast<int>(i));
      }
    }
    if ((read.ifaces & kComponent) != 0) {
      queued_.push_back(Request{w.obj, Ask::kExtents, 0, w.levels, nullptr});
    }
    if ((read.ifaces & kValue) != 0) {
      queued_.push_back(Request{w.obj, Ask::kValue, 0, w.levels, nullptr});
    } else if ((read.ifaces & kText) != 0) {
      queued_.push_back(TextRequest(w.obj, read, w.levels));
    }
    return true;
  }

  void Failed(const Request& r, int error, bool more = true) {
    Read& read = ReadFor(r.obj);
    switch (r.ask) {
      case Ask::kRole:
        read.error = error;
        break;
      case Ask::kAll:
      case Ask::kAllThenList:
      case Ask::kChildren:
      case Ask::kListOnly:
      case Ask::kChildCount:
        read.children_error = error;
        break;
      default:
        break;
    }
    if (more && r.ask == Ask::kAllThenList) CheckTaken(r.obj, {});
    if (more && (r.ask == Ask::kChildren || r.ask == Ask::kAll || r.ask == Ask::kAllThenList)) {
      Details(r, r.ask != Ask::kChildren);
    }
  }

  DBusMessage* Method(AtspiAccessible* obj, const char* iface, const char* member) {
    const AtspiObject* o = ATSPI_OBJECT(obj);
    if (o->app == nullptr || o->app->bus_name == nullptr || o->path == nullptr) return nullptr;
    return dbus_message_new_method_call(o->app->bus_name, o->path, iface, member);
  }

  DBusMessage* Property(AtspiAccessible* obj, const char* iface, const char* name) {
    return WithArgs(Method(obj, DBUS_INTERFACE_PROPERTIES, "Get"), DBUS_TYPE_STRING, &iface,
                    DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  }

  DBusMessage* Message(const Request& r) {
    switch (r.ask) {
      case Ask::kRole:
        return Method(r.obj, kAccessible, "GetRole");
      case Ask::kState:
        return Method(r.obj, kAccessible, "GetState");
      case Ask::kIfaces:
        return Method(r.obj, kAccessible, "GetInterfaces");
      case Ask::kAll:
      case Ask::kAllThenList: {
        const char* iface = kAccessible;
        return WithArgs(Method(r.obj, DBUS_INTERFACE_PROPERTIES, "GetAll"), DBUS_TYPE_STRING,
                        &iface, DBUS_TYPE_INVALID);
      }
      case Ask::kChildren:
      case Ask::kListOnly:
        return Method(r.obj, kAccessible, "GetChildren");
      case Ask::kName:
        return Property(r.obj, kAccessible, "Name");
      case Ask::kChildCount:
        return Property(r.obj, kAccessible, "ChildCount");
      case Ask::kChildAt: {
        const dbus_int32_t index = r.index;
        return WithArgs(Method(r.obj, kAccessible, "GetChildAtIndex"), DBUS_TYPE_INT32, &index,
                        DBUS_TYPE_INVALID);
      }
      case Ask::kDescription:
        return Property(r.obj, kAccessible, "Description");
      case Ask::kExtents: {
        const dbus_uint32_t space =
            WindowSpace(bus_, r.obj) ? ATSPI_COORD_TYPE_WINDOW : ATSPI_COORD_TYPE_SCREEN;
        return WithArgs(Method(r.obj, "org.a11y.atspi.Component", "GetExtents"), DBUS_TYPE_UINT32,
                        &space, DBUS_TYPE_INVALID);
      }
      case Ask::kValue:
        return Property(r.obj, "org.a11y.atspi.Value", "CurrentValue");
      case Ask::kCharCount:
        return Property(r.obj, "org.a11y.atspi.Text", "CharacterCount");
      case Ask::kText: {
        const dbus_int32_t start = 0, end = r.index;
        return WithArgs(Method(r.obj, "org.a11y.atspi.Text", "GetText"), DBUS_TYPE_INT32, &start,
                        DBUS_TYPE_INT32, &end, DBUS_TYPE_INVALID);
      }
      case Ask::kMatches:
        return Matching(Method(r.obj, "org.a11y.atspi.Collection", "GetMatches"), r.index);
      case Ask::kMatchRole:
        return Matching(Method(r.obj, "org.a11y.atspi.Collection", "GetMatches"), r.limit,
                        r.index);
    }
    return nullptr;
  }

  // `m` asking for every object below, in pre-order (canonical, traversing), at most `limit`,
  // with the role `role` (-1: any). The rule ((aiia{ss}iaiiasib): states, attributes, roles and
  // interfaces, then whether to invert) leaves states, attributes and interfaces empty, to be
  // matched all, which every object meets; the role is asked as one of a set of one (GTK 3's
  // bridge matches no object against a set of one to be matched all). Null where it cannot be
  // built (`m` freed).
  static DBusMessage* Matching(DBusMessage* m, int limit, int role = -1) {
    if (m == nullptr) return nullptr;
    const dbus_int32_t all = ATSPI_Collection_MATCH_ALL, any = ATSPI_Collection_MATCH_ANY;
    const dbus_uint32_t canonical = ATSPI_Collection_SORT_ORDER_CANONICAL;
    const dbus_int32_t count = limit;
    const dbus_bool_t no = FALSE, yes = TRUE;
    // The roles as a bit array: bit n of word n / 32 for role n.
    std::vector<dbus_int32_t> roles;
    if (role >= 0) {
      roles.assign(static_cast<std::size_t>(role / 32 + 1), 0);
      roles.back() = static_cast<dbus_int32_t>(1u << (role % 32));
    }
    DBusMessageIter it, rule, array;
    dbus_message_iter_init_append(m, &it);
    bool ok = dbus_message_iter_open_container(&it, DBUS_TYPE_STRUCT, nullptr, &rule);
    // The states, attributes, roles and interfaces, each with how it is matched.
    struct Part {
      const char* signature;
      const dbus_int32_t* how;
      const std::vector<dbus_int32_t>* words;
    };
    for (const Part& part :
         {Part{"i", &all, nullptr}, Part{"{ss}", &all, nullptr},
          Part{"i", role >= 0 ? &any : &all, &roles}, Part{"s", &all, nullptr}}) {
      ok = ok && dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, part.signature, &array);
      if (ok && part.words != nullptr && !part.words->empty()) {
        const dbus_int32_t* words = part.words->data();
        ok = dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_INT32, &words,
                                                  static_cast<int>(part.words->size()));
      }
      ok = ok && dbus_message_iter_close_container(&rule, &array) &&
           dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, part.how);
    }
    ok = ok && dbus_message_iter_append_basic(&rule, DBUS_TYPE_BOOLEAN, &no) &&
         dbus_message_iter_close_container(&it, &rule) &&
         dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &canonical) &&
         dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &count) &&
         dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &yes);
    if (!ok) {
      dbus_message_unref(m);
      return nullptr;
    }
    return m;
  }

  void Send(Request r) {
    DBusMessage* m = Message(r);
    DBusConnection* bus = PeerOf(bus_, r.obj);
    if (m == nullptr || bus == nullptr) {
      if (m != nullptr) dbus_message_unref(m);
      Failed(r, bus == nullptr ? kAxErrorApiDisabled : kAxErrorFailure);
      return;
    }
    // A request waits behind those sent before it, which the application answers first: each
    // may wait until the go's deadline (the walk's budget), and at least the request timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline_ - std::chrono::steady_clock::now())
                          .count();
    const int timeout = static_cast<int>(
        std::clamp<long long>(left, RequestTimeoutMs(), std::max(RequestTimeoutMs(), 60000)));
    const bool sent = dbus_connection_get_is_connected(bus) &&
                      dbus_connection_send(bus, m, &r.serial);
    dbus_message_unref(m);
    if (!sent) {
      Failed(r, bus == bus_ ? kAxErrorApiDisabled : kAxErrorInvalidUiElement);  // it has gone
      return;
    }
    r.conn = bus;
    r.late = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    flying_.push_back(r);
  }

  // The reads that follow once an object's own facts are in (its interfaces say which).
  void Details(const Request& r, bool described) {
    Read& read = ReadFor(r.obj);
    if (read.error != 0) return;
    auto more = [&](Ask ask, int index = 0) {
      queued_.push_back(Request{r.obj, ask, index, r.levels, nullptr});
    };
    if (!described && read.name.empty()) more(Ask::kDescription);
    // The states tell only whether a window shows or is active, single-line text, whether a
    // toggle is checked and editable text editable: asked only of those.
    if (read.has_role && (NeedsStates(read.role) || (read.ifaces & kEditableText) != 0)) {
      more(Ask::kState);
    }
    if ((read.ifaces & kComponent) != 0) more(Ask::kExtents);
    if ((read.ifaces & kValue) != 0) {
      more(Ask::kValue);
    } else if ((read.ifaces & kText) != 0) {
      queued_.push_back(TextRequest(r.obj, read, r.levels));
    }
  }

  // The first question for an object's text. Its length first, then as much of it as is shown,
  // so that a long text never travels whole; but one question instead of two where the toolkit
  // allows: GTK 4 cuts a range that runs past the end at the end (labels, entries and text views
  // alike), so it is asked for the characters shown at once; a GTK 3 label is asked for its whole
  // text (to the end: -1, which every ATK implementation takes; a range past the end is not safe
  // to ask of ATK's): labels are short, and its name, which the application already sent whole,
  // is most often the same text.
  Request TextRequest(AtspiAccessible* obj, const Read& read, int levels) {
    const Toolkit toolkit = ToolkitOf(bus_, obj);
    // The cut at the text's end is what GTK 4's own widgets do (checked on 4.8), not a promise
    // of the interface: a widget that refused such a range would have its text left out.
    if (toolkit == Toolkit::kGtk4) return Request{obj, Ask::kText, kMaxTextChars, levels, nullptr};
    if (read.has_role && read.role == ATSPI_ROLE_LABEL && toolkit == Toolkit::kGtk3) {
      return Request{obj, Ask::kText, -1, levels, nullptr};
    }
    return Request{obj, Ask::kCharCount, 0, levels, nullptr};
  }

  // The children one by one, by their index.
  void ByIndex(const Request& r, int count) {
    Read& read = ReadFor(r.obj);
    count = std::clamp(count, 0, kMaxChildren);
    read.children.assign(static_cast<std::size_t>(count), Node());
    counted_.push_back(r.obj);
    for (int i = 0; i < count; ++i) {
      queued_.push_back(Request{r.obj, Ask::kChildAt, i, r.levels, nullptr});
    }
  }

  // Takes GetAll's answer `reply` (name, description and child count) into `obj`'s read, and
  // gives the path of the Parent it names among the objects of `obj`'s application (empty where
  // it names none there).
  std::string TakeAll(AtspiAccessible* obj, DBusMessage* reply) {
    Read& read = ReadFor(obj);
    const AtspiObject* o = ATSPI_OBJECT(obj);
    const char* bus = o->app != nullptr && o->app->bus_name != nullptr ? o->app->bus_name : "";
    std::string parent;
    DBusMessageIter it, sub;
    if (!dbus_message_iter_init(reply, &it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) {
      return parent;
    }
    for (dbus_message_iter_recurse(&it, &sub);
         dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&sub)) {
      DBusMessageIter entry, value;
      dbus_message_iter_recurse(&sub, &entry);
      const char* key = nullptr;
      if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
      dbus_message_iter_get_basic(&entry, &key);
      if (key == nullptr || !dbus_message_iter_next(&entry) ||
          dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT) {
        continue;
      }
      dbus_message_iter_recurse(&entry, &value);
      const int type = dbus_message_iter_get_arg_type(&value);
      if (type == DBUS_TYPE_STRING &&
          (std::strcmp(key, "Name") == 0 || std::strcmp(key, "Description") == 0)) {
        const char* text = nullptr;
        dbus_message_iter_get_basic(&value, &text);
        (key[0] == 'N' ? read.name : read.description) = text != nullptr ? text : "";
      } else if (type == DBUS_TYPE_INT32 && std::strcmp(key, "ChildCount") == 0) {
        dbus_int32_t count = 0;
        dbus_message_iter_get_basic(&value, &count);
        read.count = std::max<dbus_int32_t>(count, 0);
      } else if (std::strcmp(key, "Parent") == 0) {
        parent = PathOf(&value, bus);
      }
    }
    return parent;
  }

  // GetAll's answer, then the children by index and the object's details.
  void ByIndexAfter(const Request& r, DBusMessage* reply) {
    TakeAll(r.obj, reply);
    Read& read = ReadFor(r.obj);
    if (read.count >= 0) ByIndex(r, read.count);
    Details(r, true);
  }

  // The go reads `child`, the `index`th child of `r`'s object, too (while it has room).
  void Below(const Request& r, const Node& child, int index) {
    if (r.levels <= 1 || !child || Held() >= kHeldBudget || dropped_.contains(r.obj)) return;
    std::vector<int> place = places_[r.obj];
    place.push_back(index);
    Add(static_cast<AtspiAccessible*>(child.get()), r.levels - 1, std::move(place));
  }

  void Handle(const Request& r, DBusMessage* reply) {
    if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
      Read& read = ReadFor(r.obj);
      if (r.ask == Ask::kAllThenList) CheckTaken(r.obj, {});
      if ((r.ask == Ask::kAll || r.ask == Ask::kAllThenList) && read.error == 0) {
        // A role taken from an answer by role is asked after all: the object may have gone since,
        // and then the application's answer now is that it has.
        if (const auto m = matched_roles_.find(r.obj); m != matched_roles_.end() && m->second >= 0) {
          queued_.push_back(Request{r.obj, Ask::kRole, 0, r.levels, nullptr});
        }
        // Without the properties at once: one by one.
        queued_.push_back(Request{r.obj, Ask::kName, 0, r.levels, nullptr});
        queued_.push_back(Request{r.obj, Ask::kDescription, 0, r.levels, nullptr});
        queued_.push_back(Request{r.obj, Ask::kChildCount, 0, r.levels, nullptr});
        Details(r, true);
        return;
      }
      if ((r.ask == Ask::kChildren || r.ask == Ask::kListOnly) && read.error == 0) {
        // Without GetChildren: the count, then each child by its index.
        queued_.push_back(Request{r.obj, Ask::kChildCount, 0, r.levels, nullptr});
        if (r.ask == Ask::kChildren) Details(r, false);
        return;
      }
      Failed(r, ErrorOf(reply));
      return;
    }
    Read& read = ReadFor(r.obj);
    DBusMessageIter it, sub;
    const bool args = dbus_message_iter_init(reply, &it);
    switch (r.ask) {
      case Ask::kRole: {
        dbus_uint32_t role = 0;
        if (args && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_UINT32) {
          dbus_message_iter_get_basic(&it, &role);
          read.role = static_cast<AtspiRole>(role);
          read.has_role = true;
        }
        break;
      }
      case Ask::kState: {
        if (args && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
          read.states |= StatesOf(&it);
        }
        break;
      }
      case Ask::kIfaces: {
        if (args && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
          const unsigned ifaces = IfacesOf(&it);
          read.ifaces |= ifaces;
          KeepIfaces(bus_, r.obj, ifaces);
        }
        break;
      }
      case Ask::kAllThenList: {
        CheckTaken(r.obj, TakeAll(r.obj, reply));
        if (read.count != 0) {
          if (!FromList(r)) queued_.push_back(Request{r.obj, Ask::kListOnly, 0, r.levels, nullptr});
        } else {
          read.children.clear();
        }
        Details(r, true);
        break;
      }
      case Ask::kAll:
        // The children by index, and then what follows them.
        ByIndexAfter(r, reply);
        break;
      case Ask::kChildren:
      case Ask::kListOnly: {
        if (read.error != 0) break;
        std::vector<Node> listed;
        if (args && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
          dbus_message_iter_recurse(&it, &sub);
          while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_STRUCT &&
                 listed.size() < static_cast<std::size_t>(kMaxChildren)) {
            listed.push_back(NodeOf(&sub));
            dbus_message_iter_next(&sub);
          }
        }
        std::erase_if(listed, [](const Node& n) { return !n; });
        read.children = std::move(listed);
        for (std::size_t i = 0; i < read.children.size(); ++i) {
          Below(r, read.children[i], static_cast<int>(i));
        }
        Spread(r.obj);
        if (r.ask == Ask::kChildren) Details(r, false);
        break;
      }
      case Ask::kName:
      case Ask::kDescription: {
        const char* text = nullptr;
        if (VariantOf(reply, DBUS_TYPE_STRING, &text) && text != nullptr) {
          (r.ask == Ask::kName ? read.name : read.description) = text;
        }
        break;
      }
      case Ask::kChildCount: {
        dbus_int32_t count = 0;
        if (VariantOf(reply, DBUS_TYPE_INT32, &count)) ByIndex(r, count);
        break;
      }
      case Ask::kChildAt: {
        if (!args || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT) break;
        if (static_cast<std::size_t>(r.index) >= read.children.size()) break;
        read.children[static_cast<std::size_t>(r.index)] = NodeOf(&it);
        Below(r, read.children[static_cast<std::size_t>(r.index)], r.index);
        break;
      }
      case Ask::kExtents: {
        if (!args || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT) break;
        dbus_message_iter_recurse(&it, &sub);
        dbus_int32_t v[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4 && dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_INT32; ++i) {
          dbus_message_iter_get_basic(&sub, &v[i]);
          dbus_message_iter_next(&sub);
        }
        read.has_extents = true;
        read.extents = AtspiRect{v[0], v[1], v[2], v[3]};
        break;
      }
      case Ask::kValue: {
        double value = 0;
        if (VariantOf(reply, DBUS_TYPE_DOUBLE, &value)) {
          read.has_number = true;
          read.number = value;
        }
        break;
      }
      case Ask::kCharCount: {
        dbus_int32_t count = 0;
        if (!VariantOf(reply, DBUS_TYPE_INT32, &count)) break;
        if (count <= 0) {
          read.has_text = true;
          read.text.clear();
        } else {
          queued_.push_back(
              Request{r.obj, Ask::kText, std::min(count, kMaxTextChars), r.levels, nullptr});
        }
        break;
      }
      case Ask::kMatches: {
        if (!args || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) break;
        Descendants list;
        dbus_message_iter_recurse(&it, &sub);
        while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_STRUCT) {
          Node n = NodeOf(&sub);
          // A null or repeated reference: not a list of distinct objects, so not used.
          if (!n ||
              !list.at.emplace(static_cast<AtspiAccessible*>(n.get()), list.nodes.size()).second) {
            return;
          }
          list.nodes.push_back(std::move(n));
          dbus_message_iter_next(&sub);
        }
        list.owner = r.obj;
        list.cut = list.nodes.size() >= static_cast<std::size_t>(r.index);
        spans_[r.obj] = Span{descendants_.size(), 0, list.nodes.size(), list.cut};
        descendants_.push_back(std::move(list));
        break;
      }
      case Ask::kMatchRole: {
        if (!args || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) break;
        dbus_message_iter_recurse(&it, &sub);
        while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_STRUCT) {
          const Node n = NodeOf(&sub);
          dbus_message_iter_next(&sub);
          if (!n) continue;
          // Named by two answers (its role changed between them): asked.
          const auto [at, fresh] =
              matched_roles_.try_emplace(static_cast<AtspiAccessible*>(n.get()), r.index);
          if (!fresh && at->second != r.index) at->second = -1;
          if (fresh) matched_nodes_.push_back(n);  // holds the object, so that no address is reused
        }
        break;
      }
      case Ask::kText: {
        const char* text = nullptr;
        if (args && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING) {
          dbus_message_iter_get_basic(&it, &text);
          read.has_text = true;
          read.text = text != nullptr ? text : "";
          // At most kMaxTextChars characters (the answer is valid UTF-8: the bus checks it).
          std::size_t end = 0;
          for (int chars = 0; end < read.text.size() && chars < kMaxTextChars; ++chars) {
            ++end;
            while (end < read.text.size() && (static_cast<unsigned char>(read.text[end]) & 0xC0) == 0x80) {
              ++end;
            }
          }
          read.text.resize(end);
        }
        break;
      }
    }
  }

  std::chrono::steady_clock::time_point deadline_;
  DBusConnection* bus_ = nullptr;
  std::map<std::vector<int>, Waiting> waiting_;  // objects not asked yet, in pre-order
  std::unordered_map<AtspiAccessible*, std::vector<int>> places_;
  std::deque<Request> queued_;
  std::deque<Request> flying_;
  std::map<std::pair<DBusConnection*, dbus_uint32_t>, DBusMessage*> early_;
  std::vector<AtspiAccessible*> counted_;
  std::size_t asked_ = 0;  // asked about (taken from waiting_)
  std::vector<Descendants> descendants_;
  std::unordered_map<AtspiAccessible*, Span> spans_;
  std::unordered_map<AtspiAccessible*, int> matched_roles_;  // -1: named twice
  std::vector<Node> matched_nodes_;
  // Objects whose list children were dropped (asked again once), and those dropped children.
  std::unordered_set<AtspiAccessible*> relisted_;
  std::unordered_set<AtspiAccessible*> dropped_;
  std::vector<Node> retired_;
};

bool NeedsStates(AtspiRole role) {
  return IsWindowRole(role) || IsToggleRole(role) || role == ATSPI_ROLE_TEXT;
}

const Read& HungRead() {
  static const Read* hung = [] {
    auto* r = new Read;
    r->error = kAxErrorCannotComplete;
    r->children_error = kAxErrorCannotComplete;
    return r;
  }();
  return *hung;
}

}  // namespace

const Read& ReadOf(AtspiAccessible* obj, std::chrono::steady_clock::time_point deadline,
                   int levels) {
  if (const auto known = g_reads.find(obj); known != g_reads.end()) return known->second.read;
  if (Hung() || std::chrono::steady_clock::now() > deadline) return HungRead();
  if (const auto given = g_levels.find(obj); given != g_levels.end()) {
    levels = std::min(levels, given->second);
  }
  Go go(deadline);
  go.Add(obj, levels, {});
  go.Run();
  return g_reads[obj].read;
}

int Children(AtspiAccessible* obj, std::chrono::steady_clock::time_point deadline,
             std::vector<Node>* out, int levels) {
  out->clear();
  const Read& read = ReadOf(obj, deadline, levels + 1);
  if (read.error != 0) return read.error;
  if (read.children_error != 0) return read.children_error;
  *out = read.children;
  // An object read alone (1 level) was read by a caller that reads below it later (a window, by
  // the search for the front one): its children are given the levels asked for.
  if (const auto given = g_levels.find(obj); given != g_levels.end() && given->second >= 2) {
    levels = std::min(levels, given->second - 1);
  }
  // Children whose reads the go left out (its budget) are read together now.
  Go go(deadline);
  go.Under(obj);
  bool any = false;
  for (std::size_t i = 0; i < out->size(); ++i) {
    auto* c = static_cast<AtspiAccessible*>((*out)[i].get());
    if (!g_reads.contains(c)) {
      go.Add(c, levels, {static_cast<int>(i)});
      any = true;
    }
  }
  if (!any) return kAxSuccess;
  go.Run();
  // A child read now may have shown that the list `obj`'s children came from was out of date:
  // its children were then asked again.
  if (read.children_error != 0) {
    out->clear();
    return read.children_error;
  }
  *out = read.children;
  return kAxSuccess;
}

bool InWindowCoordinates(AtspiAccessible* obj) { return WindowSpace(ReaderConnection(), obj); }

void ForgetReads() {
  g_levels.clear();
  g_taken.clear();
  g_reads.clear();
  g_items.clear();
  TidyPeers();
}

}  // namespace tactile::platform::atspi
