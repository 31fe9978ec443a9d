#include "platform/atspi/linux_atspi_message.h"

#include <cstring>

#include "platform/atspi/linux_atspi_object.h"

namespace tactile::platform::atspi {
namespace {

constexpr const char* kNullPath = "/org/a11y/atspi/null";

}  // namespace

int ErrorOf(DBusMessage* reply) {
  const char* name = dbus_message_get_error_name(reply);
  const char* message = nullptr;
  dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &message, DBUS_TYPE_INVALID);
  return ErrorNumberOf(name, message);
}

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

}  // namespace tactile::platform::atspi
