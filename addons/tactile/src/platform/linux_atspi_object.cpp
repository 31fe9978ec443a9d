#include "platform/linux_atspi_object.h"

#include <cstring>
#include <string_view>

namespace tactile::platform::atspi {
namespace {

// Set when a request of this call got no answer in time: the application hangs, and every
// later request of the call fails at once instead of waiting its own timeout.
bool g_hung = false;

// The object read last and what was read of it. Forgotten at the start and end of each call.
struct Facts {
  AtspiAccessible* object = nullptr;  // held by `node`
  Node node;
  bool has_role = false;
  AtspiRole role = ATSPI_ROLE_INVALID;
  bool has_ifaces = false;
  unsigned ifaces = 0;
  GObj<AtspiStateSet> states;
  bool has_extents = false;
  AtspiRect extents{};
};
Facts g_facts;

Facts& FactsOf(AtspiAccessible* obj) {
  if (g_facts.object != obj) {
    g_facts = Facts{};
    g_facts.object = obj;
    g_facts.node = Node::Adopt(g_object_ref(obj));
  }
  return g_facts;
}

}  // namespace

AtspiRole RoleOf(AtspiAccessible* obj, GError** error) {
  Facts& f = FactsOf(obj);
  if (!f.has_role) {
    GError* e = nullptr;
    f.role = atspi_accessible_get_role(obj, &e);
    if (e != nullptr) {
      if (error != nullptr) {
        *error = e;
      } else {
        g_error_free(e);
      }
      return ATSPI_ROLE_INVALID;
    }
    f.has_role = true;
  }
  return f.role;
}

unsigned IfacesOf(AtspiAccessible* obj) {
  Facts& f = FactsOf(obj);
  if (!f.has_ifaces) {
    f.has_ifaces = true;
    GArray* names = atspi_accessible_get_interfaces(obj);
    if (names != nullptr) {
      for (guint i = 0; i < names->len; ++i) {
        gchar* name = g_array_index(names, gchar*, i);
        if (name == nullptr) continue;
        const std::string_view n(name);
        if (n == "Component") f.ifaces |= kComponent;
        if (n == "Text") f.ifaces |= kText;
        if (n == "EditableText") f.ifaces |= kEditableText;
        if (n == "Value") f.ifaces |= kValue;
        if (n == "Action") f.ifaces |= kAction;
        if (n == "Collection") f.ifaces |= kCollection;
        g_free(name);
      }
      g_array_free(names, TRUE);
    }
  }
  return f.ifaces;
}

bool HasState(AtspiAccessible* obj, AtspiStateType state) {
  Facts& f = FactsOf(obj);
  if (!f.states) f.states.reset(atspi_accessible_get_state_set(obj));
  return f.states && atspi_state_set_contains(f.states.get(), state);
}

int ExtentsOf(AtspiAccessible* obj, AtspiRect* out) {
  Facts& f = FactsOf(obj);
  if (!f.has_extents) {
    GObj<AtspiComponent> component = As<AtspiComponent>(obj, kComponent);
    if (!component) return kAxErrorAttributeUnsupported;
    GErrorOwner err;
    std::unique_ptr<AtspiRect, GFree> read(
        atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, err.out()));
    if (err.error != nullptr) return ErrorNumber(err.error);
    if (!read) return kAxErrorFailure;
    f.has_extents = true;
    f.extents = *read;
  }
  *out = f.extents;
  return kAxSuccess;
}

int ErrorNumber(const GError* error) {
  if (error == nullptr || error->message == nullptr) return kAxErrorFailure;
  const char* m = error->message;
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

void ForgetFacts() { g_facts = Facts{}; }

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

}  // namespace tactile::platform::atspi
