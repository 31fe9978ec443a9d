#include "platform/atspi/linux_atspi_go.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/atspi/linux_atspi_items.h"
#include "platform/bus/dict.h"
#include "platform/atspi/linux_atspi_message.h"
#include "platform/atspi/linux_atspi_object.h"
#include "platform/atspi/linux_atspi_toolkit.h"

namespace tactile::platform::atspi::detail {
namespace {

// Objects a go holds, asked about or waiting to be (the children of those asked about): bounds
// its memory where objects have many children; those never asked about are let go at its end.
constexpr std::size_t kHeldBudget = 4 * kReadBudget;
// Characters of text read (never more than the add-on shows: 501 hold at least 500 UTF-16 units).
constexpr int kMaxTextChars = 501;

bool NeedsStates(AtspiRole role) {
  return IsWindowRole(role) || IsToggleRole(role) || role == ATSPI_ROLE_TEXT;
}

}  // namespace

// Takes what the application's cache holds of `w`'s object, where it can be trusted, and asks
// only for what the cache lacks (its children too, where the cache does not give them all);
// false where the object is to be read question by question.
// The cache is asked for where the go reads below an object, or was asked in this call.
bool Go::FromCache(const Waiting& w) {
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
  if (g_shape_only) return true;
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

void Go::Failed(const Request& r, int error, bool more) {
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

// The reads that follow once an object's own facts are in (its interfaces say which).
void Go::Details(const Request& r, bool described) {
  Read& read = ReadFor(r.obj);
  if (read.error != 0 || g_shape_only) return;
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
Request Go::TextRequest(AtspiAccessible* obj, const Read& read, int levels) {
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
void Go::ByIndex(const Request& r, int count) {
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
std::string Go::TakeAll(AtspiAccessible* obj, DBusMessage* reply) {
  Read& read = ReadFor(obj);
  const AtspiObject* o = ATSPI_OBJECT(obj);
  const char* bus = o->app != nullptr && o->app->bus_name != nullptr ? o->app->bus_name : "";
  std::string parent;
  DBusMessageIter it;
  if (!dbus_message_iter_init(reply, &it)) return parent;
  bus::ForEachEntry(&it, [&](std::string_view key, DBusMessageIter* value) {
    const int type = dbus_message_iter_get_arg_type(value);
    if (type == DBUS_TYPE_STRING && (key == "Name" || key == "Description")) {
      const char* text = nullptr;
      dbus_message_iter_get_basic(value, &text);
      (key == "Name" ? read.name : read.description) = text != nullptr ? text : "";
    } else if (type == DBUS_TYPE_INT32 && key == "ChildCount") {
      dbus_int32_t count = 0;
      dbus_message_iter_get_basic(value, &count);
      read.count = std::max<dbus_int32_t>(count, 0);
    } else if (key == "Parent") {
      parent = PathOf(value, bus);
    }
  });
  return parent;
}

// GetAll's answer, then the children by index and the object's details.
void Go::ByIndexAfter(const Request& r, DBusMessage* reply) {
  TakeAll(r.obj, reply);
  Read& read = ReadFor(r.obj);
  if (read.count >= 0) ByIndex(r, read.count);
  Details(r, true);
}

// The go reads `child`, the `index`th child of `r`'s object, too (while it has room).
void Go::Below(const Request& r, const Node& child, int index) {
  if (r.levels <= 1 || !child || Held() >= kHeldBudget || dropped_.contains(r.obj)) return;
  std::vector<int> place = places_[r.obj];
  place.push_back(index);
  Add(static_cast<AtspiAccessible*>(child.get()), r.levels - 1, std::move(place));
}

void Go::Handle(const Request& r, DBusMessage* reply) {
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

}  // namespace tactile::platform::atspi::detail
