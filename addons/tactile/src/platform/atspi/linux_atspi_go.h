// The go: one batch of questions about many objects at once, as linux_atspi_read.h describes,
// and what the reader keeps of the call's reads. Internal to the reader's own files, hence
// namespace detail:
//   linux_atspi_read.cpp         the go's loop: which question next, sending it (its message),
//                                waiting for its answer; and the reader's functions
//   linux_atspi_answers.cpp      what each answer (or failure) gives an object's read, and the
//                                questions it makes possible: details, children, what the
//                                application's cache lacks
//   linux_atspi_descendants.cpp  children taken from one list of an object's descendants, checked
//                                against their own answers, and the role hints learnt from them
//
// Kept: each object's read (g_reads), the levels each object was last given (g_levels) and the
// children taken from a Descendants list (g_taken) for the call, until ForgetReads; the role
// hints while the process runs (at 1,024 objects, all are forgotten). A Go lives within one
// ReadOf or Children; the answers and objects it holds go with it.
//
// Threading: as linux_atspi.h, under the desktop lock.
#pragma once

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/atspi/linux_atspi_node.h"
#include "platform/atspi/linux_atspi_object.h"

namespace tactile::platform::atspi::detail {

// Objects asked about in one go: as many as a walk reports. Objects are asked about in pre-order
// of those known so far (exactly pre-order where the application's cache gives them; elsewhere
// an object's children become known only once it answers, after objects that follow them), and
// every object asked about costs the application its questions, so a go asks about no more than
// a walk could report; whatever it leaves out is read in a go of its own when reached.
constexpr std::size_t kReadBudget = 500;

struct Entry {
  Node node;  // holds the object, so that no address is reused within the call
  Read read;
};
extern std::unordered_map<AtspiAccessible*, Entry> g_reads;
// Set by LimitReadsToShape for the rest of the call: the details that follow an object's own facts
// are not asked, and a go asks about at most g_read_budget objects (kReadBudget otherwise).
extern bool g_shape_only;
extern std::size_t g_read_budget;

// A child taken from a Descendants list: the object it was given to, and that one's levels.
struct Taken {
  AtspiAccessible* parent;  // read (held in g_reads) in this call
  int levels;
};
// Children taken from a Descendants list and not yet checked against their own GetAll, with the
// object they were given to. Kept for the call, beside g_reads, as a child the budget left
// unasked is read in a later go.
extern std::unordered_map<AtspiAccessible*, Taken> g_taken;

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
RoleHintMap& RoleHints();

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
    for (DBusConnection* conn : held_) dbus_connection_unref(conn);
  }
  Go(const Go&) = delete;
  Go& operator=(const Go&) = delete;

  // Reads `obj` and (levels > 1) what lies below it; `place` is its place among the go's
  // objects in pre-order (the child indexes from the go's first objects down to it).
  void Add(AtspiAccessible* obj, int levels, std::vector<int> place);

  // Makes the go read below `parent`, read in an earlier go: the objects it is given next are
  // `parent`'s children, at their index.
  void Under(AtspiAccessible* parent) { places_[parent] = {}; }

  // Objects the go holds: asked about, or waiting to be.
  std::size_t Held() const { return asked_ + waiting_.size(); }

  // Whether the go still asks about objects not asked about yet.
  bool Asking() const { return !waiting_.empty() && asked_ < g_read_budget; }

  // Asks about the objects given, next always the first in pre-order, until each is read or the
  // budget is spent; once the call hung or the deadline passed, whatever is not answered fails
  // (-25204). Those the budget left unasked are let go, to be read when reached.
  void Run();

 private:
  bool Over() const { return Hung() || std::chrono::steady_clock::now() > deadline_; }

  static Read& ReadFor(AtspiAccessible* obj) { return g_reads[obj].read; }

  // The go's loop (linux_atspi_read.cpp).
  DBusMessage* AnswerTo(const Request& r, int* error);
  void Unhold(AtspiAccessible* obj);
  DBusMessage* Method(AtspiAccessible* obj, const char* iface, const char* member);
  DBusMessage* Property(AtspiAccessible* obj, const char* iface, const char* name);
  DBusMessage* Message(const Request& r);
  static DBusMessage* Matching(DBusMessage* m, int limit, int role = -1);
  void Send(Request r);
  // Keeps `conn` alive until the go ends (see held_).
  void Hold(DBusConnection* conn);

  // The answers (linux_atspi_answers.cpp).
  bool FromCache(const Waiting& w);
  void Failed(const Request& r, int error, bool more = true);
  void Details(const Request& r, bool described);
  Request TextRequest(AtspiAccessible* obj, const Read& read, int levels);
  void ByIndex(const Request& r, int count);
  std::string TakeAll(AtspiAccessible* obj, DBusMessage* reply);
  void ByIndexAfter(const Request& r, DBusMessage* reply);
  void Below(const Request& r, const Node& child, int index);
  void Handle(const Request& r, DBusMessage* reply);

  // The Descendants lists and role hints (linux_atspi_descendants.cpp).
  bool RoleMatched(AtspiAccessible* obj);
  void LearnRoles();
  bool ListsDescendants(const Waiting& w);
  void Spread(AtspiAccessible* obj);
  bool FromList(const Request& r);
  void CheckTaken(AtspiAccessible* obj, const std::string& parent);
  void Relist(const Taken& taken);

  std::chrono::steady_clock::time_point deadline_;
  DBusConnection* bus_ = nullptr;
  std::map<std::vector<int>, Waiting> waiting_;  // objects not asked yet, in pre-order
  std::unordered_map<AtspiAccessible*, std::vector<int>> places_;
  std::deque<Request> queued_;
  std::deque<Request> flying_;
  // The connections the go's questions went out on, each with a reference of the go's own: an
  // application that goes (or a bus that is lost) mid-go has its connection closed and let go by
  // whoever notices first (PeerOf, ReaderConnection), while questions on the way still wait on
  // it. Closed, it answers nothing more and says so; freed, it would be read after its end.
  std::vector<DBusConnection*> held_;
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

}  // namespace tactile::platform::atspi::detail
