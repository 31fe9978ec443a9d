#include "platform/atspi/linux_atspi_windows.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include "platform/atspi/linux_atspi.h"
#include "platform/atspi/linux_atspi_bus.h"
#include "platform/atspi/linux_atspi_object.h"
#include "platform/utf16.h"

namespace tactile::platform::atspi {

int ShownWindows(std::int32_t pid, std::vector<ShownWindow>* out) {
  out->clear();
  const Node app = ApplicationOf(pid);
  if (!app) return kAxErrorInvalidUiElement;
  AttrValue windows;
  std::vector<Node> nodes;
  const int err = CopyAttribute(app, "AXWindows", &windows, &nodes);
  if (err != kAxSuccess) return err;
  for (Node& node : nodes) {
    const AtspiObject* o = ATSPI_OBJECT(Obj(node));
    if (o->app == nullptr || o->app->bus_name == nullptr || o->path == nullptr) continue;
    ShownWindow w;
    w.key = std::string(o->app->bus_name) + " " + o->path;
    AttrValue title;
    AttrValue size;
    std::vector<Node> none;
    if (CopyAttribute(node, "AXTitle", &title, &none) == kAxSuccess &&
        title.type == AttrValue::Type::kString) {
      w.title = Utf16ToUtf8Lossy(title.string);
    }
    if (CopyAttribute(node, "AXSize", &size, &none) == kAxSuccess &&
        size.type == AttrValue::Type::kSize) {
      w.size = size.size;
    }
    const auto active = ActiveNow(node);
    if (!active) continue;  // gone meanwhile
    w.active = *active;
    w.node = std::move(node);
    out->push_back(std::move(w));
  }
  return kAxSuccess;
}

bool ShowsWindow(std::int32_t pid) {
  const Node app = ApplicationOf(pid);
  if (!app) return false;
  AttrValue windows;
  std::vector<Node> nodes;
  return CopyAttribute(app, "AXWindows", &windows, &nodes) == kAxSuccess && !nodes.empty();
}

std::optional<bool> ActiveNow(const Node& window) {
  AtspiAccessible* obj = Obj(window);
  if (obj == nullptr) return std::nullopt;
  const AtspiObject* o = ATSPI_OBJECT(obj);
  if (o->app == nullptr || o->app->bus_name == nullptr || o->path == nullptr) return std::nullopt;
  DBusConnection* bus = ReaderConnection();
  if (bus == nullptr) return std::nullopt;
  DBusMessage* reply = Blocking(
      PeerOf(bus, obj),
      dbus_message_new_method_call(o->app->bus_name, o->path, "org.a11y.atspi.Accessible",
                                   "GetState"));
  if (reply == nullptr) return std::nullopt;
  // The states as bits of 32-bit words: state n is bit n % 32 of word n / 32.
  std::optional<bool> active;
  DBusMessageIter it;
  DBusMessageIter words;
  if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY &&
      dbus_message_iter_get_element_type(&it) == DBUS_TYPE_UINT32) {
    dbus_message_iter_recurse(&it, &words);
    dbus_uint32_t first = 0;
    if (dbus_message_iter_get_arg_type(&words) == DBUS_TYPE_UINT32) {
      dbus_message_iter_get_basic(&words, &first);
    }
    active = ((first >> ATSPI_STATE_ACTIVE) & 1u) != 0;
  }
  dbus_message_unref(reply);
  return active;
}

}  // namespace tactile::platform::atspi
