#include "platform/atspi/linux_atspi_toolkit.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "platform/atspi/linux_atspi_bus.h"
#include "platform/atspi/linux_atspi_message.h"
#include "platform/atspi/linux_atspi_object.h"

namespace tactile::platform::atspi {

bool ListsOtherChildren(DBusConnection* bus, AtspiAccessible* obj) {
  return ToolkitOf(bus, obj) == Toolkit::kGtk4;
}

bool WindowSpace(DBusConnection* bus, AtspiAccessible* obj) {
  return ToolkitOf(bus, obj) == Toolkit::kGtk4;
}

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

namespace {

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

}  // namespace

std::string ObjectKey(AtspiAccessible* obj) {
  const AtspiObject* o = ATSPI_OBJECT(obj);
  if (o->app == nullptr || o->app->bus_name == nullptr || o->path == nullptr) return {};
  std::string key = o->app->bus_name;
  key += '\n';  // in neither a bus name nor a path
  key += o->path;
  return key;
}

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

}  // namespace tactile::platform::atspi
