#include "platform/atspi/linux_atspi_object.h"

#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>

namespace tactile::platform::atspi {
namespace {

// Set when a request of this call got no answer in time: the application hangs, and every
// later request of the call fails at once instead of waiting its own timeout.
bool g_hung = false;

}  // namespace

unsigned IfaceBit(const char* name) {
  if (name == nullptr) return 0;
  std::string_view n(name);
  if (n.starts_with("org.a11y.atspi.")) n.remove_prefix(15);
  if (n == "Component") return kComponent;
  if (n == "Text") return kText;
  if (n == "EditableText") return kEditableText;
  if (n == "Value") return kValue;
  if (n == "Action") return kAction;
  if (n == "Collection") return kCollection;
  return 0;
}

bool IsWindowRole(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
    // Qt gives a top-level window that is a plain widget (no main window, no dialog) this role.
    case ATSPI_ROLE_FILLER:
      return true;
    default:
      return false;
  }
}

bool IsToggleRole(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
      return true;
    default:
      return false;
  }
}

int ErrorNumber(const GError* error) {
  if (error == nullptr || error->message == nullptr) return kAxErrorFailure;
  return ErrorNumberOf(nullptr, error->message);
}

int ErrorNumberOf(const char* name, const char* message) {
  std::string text;
  if (name != nullptr) text = name;
  if (message != nullptr) text += std::string(" ") + message;
  const char* m = text.c_str();
  if (*m == '\0') return kAxErrorFailure;
  if (std::strstr(m, "Timeout") != nullptr || std::strstr(m, "timed out") != nullptr ||
      std::strstr(m, "NoReply") != nullptr ||
      std::strstr(m, "did not receive a reply") != nullptr) {
    g_hung = true;
    return kAxErrorCannotComplete;
  }
  if (std::strstr(m, "Disconnected") != nullptr || std::strstr(m, "not connected") != nullptr) {
    return kAxErrorApiDisabled;
  }
  if (std::strstr(m, "UnknownObject") != nullptr || std::strstr(m, "ServiceUnknown") != nullptr ||
      std::strstr(m, "UnknownMethod") != nullptr || std::strstr(m, "does not exist") != nullptr ||
      std::strstr(m, "gone") != nullptr) {
    return kAxErrorInvalidUiElement;
  }
  return kAxErrorFailure;
}

bool Hung() { return g_hung; }
void ClearHung() { g_hung = false; }

// --- Node

Node::~Node() {
  if (object_ != nullptr) g_object_unref(object_);
}
Node::Node(const Node& o) : object_(o.object_ != nullptr ? g_object_ref(o.object_) : nullptr) {}
Node& Node::operator=(const Node& o) {
  if (this != &o) *this = Node(o);
  return *this;
}
Node::Node(Node&& o) noexcept : object_(o.object_) { o.object_ = nullptr; }
Node& Node::operator=(Node&& o) noexcept {
  if (this != &o) {
    if (object_ != nullptr) g_object_unref(object_);
    object_ = o.object_;
    o.object_ = nullptr;
  }
  return *this;
}
Node Node::Adopt(void* object) {
  Node n;
  n.object_ = object;
  return n;
}

DBusMessage* WithArgs(DBusMessage* m, int first_type, ...) {
  if (m == nullptr) return nullptr;
  va_list args;
  va_start(args, first_type);
  const bool ok = dbus_message_append_args_valist(m, first_type, args);
  va_end(args);
  if (ok) return m;
  dbus_message_unref(m);
  return nullptr;
}

DBusMessage* Blocking(DBusConnection* conn, DBusMessage* ask, int* error) {
  if (ask == nullptr || conn == nullptr) {
    if (ask != nullptr) dbus_message_unref(ask);
    if (error != nullptr) *error = kAxErrorFailure;
    return nullptr;
  }
  DBusError failure;
  dbus_error_init(&failure);
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(conn, ask, RequestTimeoutMs(), &failure);
  dbus_message_unref(ask);
  if (reply == nullptr) {
    // Worked out whether the caller wants it or not: a timeout marks the call hung either way.
    const int number = ErrorNumberOf(failure.name, failure.message);
    if (error != nullptr) *error = number;
  }
  dbus_error_free(&failure);
  return reply;
}

}  // namespace tactile::platform::atspi
