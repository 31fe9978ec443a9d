#include "platform/atspi/linux_atspi_go.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/atspi/linux_atspi_items.h"
#include "platform/atspi/linux_atspi_object.h"
#include "platform/atspi/linux_atspi_toolkit.h"

namespace tactile::platform::atspi::detail {

RoleHintMap& RoleHints() {
  static auto& hints = *new RoleHintMap;  // never destroyed, like the layer
  return hints;
}

// Takes the role of `obj` from the answers to this go's questions by role, where exactly one
// named it; false where it is to be asked.
bool Go::RoleMatched(AtspiAccessible* obj) {
  const auto it = matched_roles_.find(obj);
  if (it == matched_roles_.end() || it->second < 0) return false;
  Read& read = ReadFor(obj);
  read.role = static_cast<AtspiRole>(it->second);
  read.has_role = true;
  return true;
}

// Keeps, for each object whose descendants this go listed, the commonest roles they had.
void Go::LearnRoles() {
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
bool Go::ListsDescendants(const Waiting& w) {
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
void Go::Spread(AtspiAccessible* obj) {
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
bool Go::FromList(const Request& r) {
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
void Go::CheckTaken(AtspiAccessible* obj, const std::string& parent) {
  const auto t = g_taken.find(obj);
  if (t == g_taken.end()) return;
  const Taken taken = t->second;
  g_taken.erase(t);
  const AtspiObject* given = ATSPI_OBJECT(taken.parent);
  if (parent.empty() || given->path == nullptr || parent != given->path) Relist(taken);
}

// Drops the children `taken`'s object was given from a Descendants list, with whatever below
// them still waits to be asked, and asks the object for its children (once per go). A dropped
// child already asked keeps its read, but nothing below it is taken from answers still to come.
// Where the object has no place in this go (read in an earlier one, and this go is not under
// it), only its list is asked: its children are read when reached.
void Go::Relist(const Taken& taken) {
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

}  // namespace tactile::platform::atspi::detail
