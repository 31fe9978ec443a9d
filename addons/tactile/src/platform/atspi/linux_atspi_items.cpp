#include "platform/atspi/linux_atspi_items.h"

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <utility>

#include "platform/atspi/linux_atspi_bus.h"
#include "platform/atspi/linux_atspi_message.h"
#include "platform/atspi/linux_atspi_object.h"

namespace tactile::platform::atspi {

std::unordered_map<std::string, AppItems> g_items;

namespace {

// Bus names whose application serves no cache: a toolkit's fact, kept like ListsOtherChildren's.
std::unordered_map<std::string, bool>& NoCache() {
  static auto& known = *new std::unordered_map<std::string, bool>;
  return known;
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

}  // namespace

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

}  // namespace tactile::platform::atspi
