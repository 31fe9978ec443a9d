#include "platform/atspi/linux_atspi_read.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/atspi/linux_atspi_bus.h"
#include "platform/atspi/linux_atspi_go.h"
#include "platform/atspi/linux_atspi_items.h"
#include "platform/atspi/linux_atspi_object.h"
#include "platform/atspi/linux_atspi_toolkit.h"

namespace tactile::platform::atspi {
namespace {

// Requests on the way at once: enough to keep an application busy with a whole level of a wide
// tree (more gained nothing against GTK 4, which costs the same per request however many wait),
// far below what the accessibility bus lets one connection wait for (50,000).
constexpr std::size_t kInFlight = 256;

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";

// The levels each object was last given to a go with, kept for the call: one the budget left
// unasked is read later with no more, and the children of one read are given one less.
std::unordered_map<AtspiAccessible*, int> g_levels;

}  // namespace

namespace detail {

std::unordered_map<AtspiAccessible*, Entry> g_reads;
std::unordered_map<AtspiAccessible*, Taken> g_taken;
bool g_shape_only = false;
std::size_t g_read_budget = kReadBudget;

void Go::Add(AtspiAccessible* obj, int levels, std::vector<int> place) {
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

void Go::Run() {
  bus_ = ReaderConnection();
  Hold(bus_);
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
          if (asked_ < g_read_budget && ListsDescendants(w)) {
            Send(Request{w.obj, Ask::kMatches, static_cast<int>(g_read_budget), w.levels, nullptr});
            const auto hints = RoleHints().find(ObjectKey(w.obj));
            if (hints != RoleHints().end()) {
              const std::size_t room = g_read_budget - asked_;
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
  // A read for an index alone reads too little of a list to learn its commonest roles from.
  if (!g_shape_only) LearnRoles();
  // Children asked one by one leave no gap for one that went meanwhile.
  for (AtspiAccessible* obj : counted_) {
    auto& children = g_reads[obj].read.children;
    std::erase_if(children, [](const Node& n) { return !n; });
  }
}

// The answer to `r`, waiting for it until it is late; null with `error` set otherwise (late:
// the call hung; the connection lost: the bus's, or the application that went with its own).
// Answers are matched to their questions by serial: an application answers in the order it was
// asked, but the questions of one go may travel on two connections (the application's own and
// the bus). Answers that come early are kept until asked for; anything else read meanwhile
// (the bus's greeting, an answer nothing waits for any more) is dropped.
DBusMessage* Go::AnswerTo(const Request& r, int* error) {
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

// Lets go of the read of `obj`, which was never asked about, so that it is read when reached.
void Go::Unhold(AtspiAccessible* obj) {
  const auto entry = g_reads.find(obj);
  if (entry == g_reads.end()) return;
  retired_.push_back(std::move(entry->second.node));  // no address reused within the go
  g_reads.erase(entry);
}

DBusMessage* Go::Method(AtspiAccessible* obj, const char* iface, const char* member) {
  const AtspiObject* o = ATSPI_OBJECT(obj);
  if (o->app == nullptr || o->app->bus_name == nullptr || o->path == nullptr) return nullptr;
  return dbus_message_new_method_call(o->app->bus_name, o->path, iface, member);
}

DBusMessage* Go::Property(AtspiAccessible* obj, const char* iface, const char* name) {
  return WithArgs(Method(obj, DBUS_INTERFACE_PROPERTIES, "Get"), DBUS_TYPE_STRING, &iface,
                  DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
}

DBusMessage* Go::Message(const Request& r) {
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
DBusMessage* Go::Matching(DBusMessage* m, int limit, int role) {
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

void Go::Send(Request r) {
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
  Hold(bus);
  r.conn = bus;
  r.late = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  flying_.push_back(r);
}

void Go::Hold(DBusConnection* conn) {
  if (conn == nullptr || std::find(held_.begin(), held_.end(), conn) != held_.end()) return;
  held_.push_back(dbus_connection_ref(conn));
}

}  // namespace detail

namespace {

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
  if (const auto known = detail::g_reads.find(obj); known != detail::g_reads.end()) {
    return known->second.read;
  }
  if (Hung() || std::chrono::steady_clock::now() > deadline) return HungRead();
  if (const auto given = g_levels.find(obj); given != g_levels.end()) {
    levels = std::min(levels, given->second);
  }
  detail::Go go(deadline);
  go.Add(obj, levels, {});
  go.Run();
  return detail::g_reads[obj].read;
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
  detail::Go go(deadline);
  go.Under(obj);
  bool any = false;
  for (std::size_t i = 0; i < out->size(); ++i) {
    auto* c = static_cast<AtspiAccessible*>((*out)[i].get());
    if (!detail::g_reads.contains(c)) {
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

void LimitReadsToShape(std::int64_t index) {
  detail::g_shape_only = true;
  // A negative index names no element: the walk goes through the whole tree.
  const auto most = static_cast<std::int64_t>(detail::kReadBudget);
  detail::g_read_budget =
      static_cast<std::size_t>(index < 0 ? most : std::clamp<std::int64_t>(index, 1, most));
}

void ForgetReads() {
  detail::g_shape_only = false;
  detail::g_read_budget = detail::kReadBudget;
  g_levels.clear();
  detail::g_taken.clear();
  detail::g_reads.clear();
  g_items.clear();
  TidyPeers();
}

}  // namespace tactile::platform::atspi
