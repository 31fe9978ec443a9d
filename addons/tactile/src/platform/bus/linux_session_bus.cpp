#include "platform/bus/linux_session_bus.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tactile::platform::session {
namespace {

// How long each question to the session bus may wait for its answer.
constexpr int kTimeoutMs = 500;

bool IsApplicationId(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == ':') return false;
  for (const std::string_view service : {"org.freedesktop.", "org.a11y.", "org.mpris."}) {
    if (name.starts_with(service)) return false;
  }
  int elements = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view element = name.substr(start, end - start);
    if (element.empty() || (element.front() >= '0' && element.front() <= '9')) return false;
    for (const char c : element) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok) return false;
    }
    ++elements;
    if (end == name.size()) break;
    start = end + 1;
  }
  return elements >= 2;
}

// The answer to a method of the bus itself, or null.
DBusMessage* AskBus(DBusConnection* bus, const char* method, const char* arg) {
  DBusMessage* m = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                DBUS_INTERFACE_DBUS, method);
  if (m == nullptr) return nullptr;
  if (arg != nullptr && !dbus_message_append_args(m, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID)) {
    dbus_message_unref(m);
    return nullptr;
  }
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, m, kTimeoutMs, &error);
  dbus_message_unref(m);
  dbus_error_free(&error);
  return reply;
}

std::vector<std::string> WellKnownNames(DBusConnection* bus) {
  std::vector<std::string> names;
  DBusMessage* reply = AskBus(bus, "ListNames", nullptr);
  if (reply == nullptr) return names;
  DBusMessageIter it;
  DBusMessageIter array;
  if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
    dbus_message_iter_recurse(&it, &array);
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRING) {
      const char* name = nullptr;
      dbus_message_iter_get_basic(&array, &name);
      if (name != nullptr && IsApplicationId(name)) names.emplace_back(name);
      dbus_message_iter_next(&array);
    }
  }
  dbus_message_unref(reply);
  return names;
}

}  // namespace

std::string ApplicationId(std::int32_t pid) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (pid <= 0 || address == nullptr || *address == '\0') return {};
  DBusConnection* bus = dbus_bus_get(DBUS_BUS_SESSION, nullptr);
  if (bus == nullptr) return {};
  // Shared with libatspi, which set this too: a bus that goes away must not end the process.
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  std::string found;
  for (const std::string& name : WellKnownNames(bus)) {
    if (!found.empty() && name >= found) continue;
    DBusMessage* reply = AskBus(bus, "GetConnectionUnixProcessID", name.c_str());
    if (reply == nullptr) continue;
    dbus_uint32_t owner = 0;
    if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &owner, DBUS_TYPE_INVALID) &&
        owner == static_cast<dbus_uint32_t>(pid)) {
      found = name;
    }
    dbus_message_unref(reply);
  }
  dbus_connection_unref(bus);
  return found;
}

}  // namespace tactile::platform::session
