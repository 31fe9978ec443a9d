#include "platform/linux_atspi_children.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/linux_atspi_object.h"

namespace tactile::platform::atspi {
namespace {

// Objects met in this call at or below one that manages its descendants (a list or table whose
// rows the toolkit makes on demand). Applications leave such rows out of the tree they hand out
// in bulk, so libatspi would ask the application for each of their children, one request each.
// Their children are read through the Collection interface instead (see Children). Only which
// way the children are read depends on this. Held as references, so that no address is reused
// within the call; forgotten at the start and end of each call.
std::unordered_map<AtspiAccessible*, Node> g_made_on_demand;

// The children of objects below one made on demand, as one answer of this call showed them (see
// LearnFromDescendants); forgotten at the start and end of each call.
struct KnownChildren {
  Node self;
  std::vector<Node> children;
};
std::unordered_map<AtspiAccessible*, KnownChildren> g_known_children;

bool MadeOnDemand(AtspiAccessible* obj) {
  return g_made_on_demand.contains(obj) || HasState(obj, ATSPI_STATE_MANAGES_DESCENDANTS);
}

// What a Collection request answered.
enum class Answer { kUnsupported, kFailed, kObjects };

// The objects below `obj` that its Collection interface lists, at most `limit`, in the tree's
// order: only its children, or (`descendants`) every object below it, each before its own
// children. Every object matches a rule that asks nothing.
Answer Below(AtspiAccessible* obj, bool descendants, gint limit, std::vector<Node>* out,
             int* error) {
  GObj<AtspiCollection> collection = As<AtspiCollection>(obj, kCollection);
  if (!collection) return Answer::kUnsupported;
  GObj<AtspiMatchRule> everything(atspi_match_rule_new(
      nullptr, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
      ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
  GErrorOwner err;
  GArray* found = atspi_collection_get_matches(collection.get(), everything.get(),
                                               ATSPI_Collection_SORT_ORDER_CANONICAL, limit,
                                               descendants ? TRUE : FALSE, err.out());
  if (err.error != nullptr) {
    if (found != nullptr) g_array_free(found, TRUE);
    // An application that does not serve the request says it does not know the method, or fails
    // it; only a hang, a lost bus or an object that has gone end the read.
    if (std::strstr(err.error->message, "UnknownMethod") != nullptr) return Answer::kUnsupported;
    *error = ErrorNumber(err.error);
    if (*error != kAxErrorCannotComplete && *error != kAxErrorApiDisabled &&
        *error != kAxErrorInvalidUiElement) {
      return Answer::kUnsupported;
    }
    return Answer::kFailed;
  }
  if (found == nullptr) return Answer::kUnsupported;
  for (guint i = 0; i < found->len; ++i) {
    AtspiAccessible* child = g_array_index(found, AtspiAccessible*, i);
    if (child == nullptr) continue;
    if (out->size() < static_cast<std::size_t>(limit)) {
      out->push_back(Node::Adopt(child));
    } else {
      g_object_unref(child);
    }
  }
  g_array_free(found, TRUE);
  return Answer::kObjects;
}

// Learns what it can of the children's own children from one more request, the list of every
// object below `obj` in the tree's order (each object before its own children): between a child
// and the next one stand exactly the first one's descendants. None means it has no children;
// one means that one is its only child and has none itself. So a list whose rows each hold one
// label costs two requests instead of one per row and one per label. The list is used only where
// it shows itself to be that order (it holds more than the children, holds each object once, and
// the children stand in it in their order); whatever it leaves open is asked as usual.
void LearnFromDescendants(AtspiAccessible* obj, const std::vector<Node>& children) {
  if (children.empty() || children.size() >= static_cast<std::size_t>(kMaxChildren)) return;
  std::vector<Node> below;
  int error = kAxSuccess;
  if (Below(obj, true, kMaxChildren, &below, &error) != Answer::kObjects) return;
  if (below.size() <= children.size()) return;
  std::unordered_map<AtspiAccessible*, std::size_t> position;
  for (std::size_t i = 0; i < below.size(); ++i) {
    if (!position.emplace(Obj(below[i]), i).second) return;  // an object met twice: no tree
  }
  const bool complete = below.size() < static_cast<std::size_t>(kMaxChildren);
  std::size_t at = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const auto found = position.find(Obj(children[i]));
    if (found == position.end() || found->second != at) return;
    std::size_t next = below.size();
    if (i + 1 < children.size()) {
      const auto after = position.find(Obj(children[i + 1]));
      if (after == position.end() || after->second <= at) return;
      next = after->second;
    } else if (!complete) {
      return;  // the list may end inside the last child's descendants
    }
    const std::size_t descendants = next - at - 1;
    if (descendants <= 1) {
      KnownChildren& known = g_known_children[Obj(children[i])];
      known.self = children[i];
      known.children.clear();
      if (descendants == 1) {
        known.children.push_back(below[at + 1]);
        g_known_children[Obj(below[at + 1])] = KnownChildren{below[at + 1], {}};
      }
    }
    at = next;
  }
}

}  // namespace

int Children(AtspiAccessible* obj, std::chrono::steady_clock::time_point deadline,
             std::vector<Node>* out) {
  if (Hung() || std::chrono::steady_clock::now() > deadline) return kAxErrorCannotComplete;
  if (const auto known = g_known_children.find(obj); known != g_known_children.end()) {
    *out = known->second.children;
    return kAxSuccess;
  }
  const bool on_demand = MadeOnDemand(obj);
  const auto note = [&] {
    if (!on_demand) return;
    for (const Node& child : *out) g_made_on_demand.emplace(Obj(child), child);
  };
  if (on_demand) {
    int error = kAxSuccess;
    switch (Below(obj, false, kMaxChildren, out, &error)) {
      case Answer::kFailed:
        out->clear();
        return error;
      case Answer::kObjects:
        note();
        LearnFromDescendants(obj, *out);
        return kAxSuccess;
      case Answer::kUnsupported:
        out->clear();
        break;  // read one by one below
    }
  }
  GErrorOwner err;
  const gint count = atspi_accessible_get_child_count(obj, err.out());
  if (err.error != nullptr) return ErrorNumber(err.error);
  const gint n = std::min<gint>(count, kMaxChildren);
  for (gint i = 0; i < n; ++i) {
    GErrorOwner child_err;
    AtspiAccessible* child = atspi_accessible_get_child_at_index(obj, i, child_err.out());
    if (child_err.error != nullptr) {
      if (child != nullptr) g_object_unref(child);
      const int e = ErrorNumber(child_err.error);
      if (e == kAxErrorCannotComplete || e == kAxErrorApiDisabled) return e;
      continue;  // one child went away meanwhile
    }
    if (child != nullptr) out->push_back(Node::Adopt(child));
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  note();
  return kAxSuccess;
}

void ForgetChildren() {
  g_made_on_demand.clear();
  g_known_children.clear();
}

}  // namespace tactile::platform::atspi
