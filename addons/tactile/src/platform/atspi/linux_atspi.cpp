#include "platform/atspi/linux_atspi.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <glib-object.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>

#include "platform/atspi/linux_atspi_object.h"
#include "platform/atspi/linux_atspi_read.h"
#include "platform/utf16.h"

namespace tactile::platform::atspi {
namespace {

enum class InitState { kUntried, kStarted, kFailed };
InitState g_init = InitState::kUntried;
// How long each request waits for its answer (libatspi's requests and the layer's own).
int g_timeout_ms = 2000;
// Requests for children after this see none, so that a walk of a hostile tree ends in time.
std::chrono::steady_clock::time_point g_walk_deadline =
    std::chrono::steady_clock::time_point::max();

// Whether libatspi can find the accessibility bus without anything being started for it (libdbus
// would otherwise launch a session bus of its own): its own variable, the display server's word
// (on X the root window's property, read by libatspi itself), or a session bus that runs.
bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool BusIsFindable(bool (*display_names_bus)()) {
  if (Set("AT_SPI_BUS_ADDRESS") || Set("DBUS_SESSION_BUS_ADDRESS")) return true;
  if (display_names_bus != nullptr && display_names_bus()) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  return runtime != nullptr && stat((std::string(runtime) + "/bus").c_str(), &st) == 0;
}

// Dispatches what arrived on the bus: libatspi applies the applications' change events to its
// copy of their trees here.
void Dispatch() {
  for (int i = 0; i < 100000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// Dispatches what arrived on the bus until nothing is left (false) or `budget` has passed (true).
bool DispatchFor(std::chrono::steady_clock::duration budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  while (g_main_context_iteration(nullptr, FALSE)) {
    if (std::chrono::steady_clock::now() >= until) return true;
  }
  return false;
}

bool Start(bool (*display_names_bus)()) {
  if (g_init == InitState::kStarted) return true;
  if (g_init == InitState::kFailed || !BusIsFindable(display_names_bus)) return false;
  const int rc = atspi_init();
  if (rc != 0) {
    g_init = InitState::kFailed;  // libatspi cannot be started twice
    return false;
  }
  // The shared session connection ends the process when its bus goes away, unless told not to.
  DBusConnection* session =
      Set("DBUS_SESSION_BUS_ADDRESS") ? dbus_bus_get(DBUS_BUS_SESSION, nullptr) : nullptr;
  if (session != nullptr) {
    dbus_connection_set_exit_on_disconnect(session, FALSE);
    dbus_connection_unref(session);
  }
  atspi_set_timeout(g_timeout_ms, g_timeout_ms);
  g_init = InitState::kStarted;
  return true;
}

GObj<AtspiAccessible> Desktop0() { return GObj<AtspiAccessible>(atspi_get_desktop(0)); }

// Brings libatspi's copy of an application's tree (or of the registry's list of applications)
// up to date with everything the application changed before now. Its change events reach this
// process through the accessibility bus, while libatspi asks an application that offers one over
// a connection of their own, whose answers can overtake those events. So the application is
// asked through the bus itself, for the Ping every D-Bus peer answers: the bus delivers one
// sender's messages in order, so once that answer has arrived, every change event the
// application sent before it has arrived too, and is applied when dispatched.
int Sync(AtspiAccessible* app) {
  if (Hung()) return kAxErrorCannotComplete;
  const AtspiApplication* owner = ATSPI_OBJECT(app)->app;
  DBusConnection* bus = atspi_get_a11y_bus();
  if (bus == nullptr || owner == nullptr || owner->bus_name == nullptr) return kAxErrorApiDisabled;
  int error = kAxSuccess;
  DBusMessage* reply = Blocking(
      bus, dbus_message_new_method_call(owner->bus_name, "/", "org.freedesktop.DBus.Peer", "Ping"),
      &error);
  if (reply == nullptr) return error;
  dbus_message_unref(reply);
  Dispatch();
  return kAxSuccess;
}

// Whether the registry answered in this call, after which its news has been taken in; reset at
// the start and end of each call.
bool g_registry_synced = false;

bool SyncRegistry(AtspiAccessible* desktop) {
  if (!g_registry_synced) g_registry_synced = Sync(desktop) == kAxSuccess;
  return g_registry_synced;
}

// The process and name of each application on the bus as last listed: an application is one bus
// connection, whose process never changes, and names itself once, as it starts, so each call
// reads only the applications it has not met (or met without a name yet): an input call does
// not wait for every application's answer (a compositor's shell, busy drawing, answers late).
// Held as references, so that no address is reused.
struct KnownProcess {
  Node node;
  guint pid = 0;
  std::string name;
};
// Never destroyed, like everything else this layer keeps across calls: the objects it holds
// belong to libatspi, which is never shut down either.
std::unordered_map<AtspiAccessible*, KnownProcess>& g_pids =
    *new std::unordered_map<AtspiAccessible*, KnownProcess>;

int Windows(AtspiAccessible* app, std::vector<Node>* out) {
  std::vector<Node> children;
  // The application alone first (the listing of applications reads only those it has not met),
  // then the windows themselves, with the list of their children (their contents are read with
  // them).
  const int listed = ReadOf(app, g_walk_deadline, 1).error;
  if (listed != 0) return listed;
  const int err = Children(app, g_walk_deadline, &children, 1);
  if (err != kAxSuccess) return err;
  std::vector<Node> active, others;
  for (Node& child : children) {
    const Read& read = ReadOf(Obj(child), g_walk_deadline, 1);
    if (read.error != 0 || !read.has_role || !IsWindowRole(read.role)) continue;
    if (!read.Has(ATSPI_STATE_SHOWING)) continue;
    (read.Has(ATSPI_STATE_ACTIVE) ? active : others).push_back(std::move(child));
  }
  for (Node& n : others) active.push_back(std::move(n));
  *out = std::move(active);
  return kAxSuccess;
}

void SetText(AttrValue* out, const char* utf8) {
  out->type = AttrValue::Type::kString;
  out->string = Utf8ToUtf16(utf8 != nullptr ? utf8 : "");
}

void SetNumber(AttrValue* out, double v) {
  out->type = AttrValue::Type::kNumber;
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9e15) {
    out->number = Number{true, static_cast<std::int64_t>(v), 0};
  } else {
    out->number = Number{false, 0, v};
  }
}

int Value(AtspiAccessible* obj, AttrValue* out) {
  const Read& read = ReadOf(obj, g_walk_deadline);
  if (read.error != 0) return read.error;
  if (read.has_role && IsToggleRole(read.role)) {
    SetNumber(out, read.Has(ATSPI_STATE_CHECKED) ? 1 : 0);
    return kAxSuccess;
  }
  if ((read.ifaces & kValue) != 0) {
    if (!read.has_number) return Hung() ? kAxErrorCannotComplete : kAxErrorFailure;
    SetNumber(out, read.number);
    return kAxSuccess;
  }
  if ((read.ifaces & kText) != 0) {
    if (!read.has_text) return Hung() ? kAxErrorCannotComplete : kAxErrorFailure;
    SetText(out, read.text.c_str());
    return kAxSuccess;
  }
  return kAxErrorAttributeUnsupported;
}

// AT-SPI's word for a coordinate the toolkit does not know (an element scrolled out of view).
constexpr gint kUnknownCoordinate = INT_MIN;

int Extents(const Node& node, AttrValue* out, bool position) {
  const Read& read = ReadOf(Obj(node), g_walk_deadline);
  if (read.error != 0) return read.error;
  if ((read.ifaces & kComponent) == 0) return kAxErrorAttributeUnsupported;
  if (!read.has_extents) return Hung() ? kAxErrorCannotComplete : kAxErrorFailure;
  const AtspiRect& rect = read.extents;
  if (position) {
    // Left out, as for an element without a place, rather than reported as far off screen.
    if (rect.x == kUnknownCoordinate || rect.y == kUnknownCoordinate) {
      return kAxErrorAttributeUnsupported;
    }
    out->type = AttrValue::Type::kPoint;
    out->point = Point{static_cast<double>(rect.x), static_cast<double>(rect.y)};
  } else {
    out->type = AttrValue::Type::kSize;
    out->size = Size{static_cast<double>(rect.width), static_cast<double>(rect.height)};
  }
  return kAxSuccess;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The index of the object's action that `name` stands for, or -1.
gint ActionIndex(AtspiAction* action, const std::string& name, int* error) {
  GErrorOwner err;
  const gint n = atspi_action_get_n_actions(action, err.out());
  if (err.error != nullptr) {
    *error = ErrorNumber(err.error);
    return -1;
  }
  std::vector<std::string> names;
  for (gint i = 0; i < n; ++i) {
    GText text(atspi_action_get_action_name(action, i, nullptr));
    names.push_back(Lower(text ? text.get() : ""));
  }
  std::vector<std::string> wanted;
  if (name == "AXPress") {
    wanted = {"click", "press", "activate", "toggle", "jump"};
  } else if (name == "AXShowMenu") {
    wanted = {"menu", "popup", "showmenu"};
  } else if (name == "AXConfirm") {
    wanted = {"activate"};
  } else {
    wanted = {Lower(name)};
  }
  for (const std::string& w : wanted) {
    for (gint i = 0; i < n; ++i) {
      if (names[static_cast<std::size_t>(i)] == w) return i;
    }
  }
  if (name == "AXPress" && n > 0) return 0;
  *error = kAxErrorActionUnsupported;
  return -1;
}

}  // namespace

// --- Bus

bool Ready(bool (*display_names_bus)()) {
  if (!Start(display_names_bus)) return false;
  GObj<AtspiAccessible> desktop = Desktop0();
  return desktop && SyncRegistry(desktop.get());
}

void ReadShapeOnly(std::int64_t index) { LimitReadsToShape(index); }

void EndCall() {
  ForgetReads();
  g_registry_synced = false;
}

int RequestTimeoutMs() { return g_timeout_ms; }

void Pump() {
  ForgetReads();
  g_registry_synced = false;
  ClearHung();
  if (g_init != InitState::kStarted) return;
  Dispatch();
}

int EventsFd() {
  if (g_init != InitState::kStarted) return -1;
  DBusConnection* bus = atspi_get_a11y_bus();
  int fd = -1;
  if (bus == nullptr || !dbus_connection_get_unix_fd(bus, &fd) || fd < 0) return -1;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

bool Drain(std::chrono::steady_clock::duration budget) {
  return g_init == InitState::kStarted && DispatchFor(budget);
}

void SetTimeout(float seconds) {
  if (g_init != InitState::kStarted) return;
  g_timeout_ms = static_cast<int>(std::clamp(seconds, 0.001f, 60.0f) * 1000);
  atspi_set_timeout(g_timeout_ms, g_timeout_ms);
}

void SetWalkDeadline(std::chrono::steady_clock::time_point deadline) { g_walk_deadline = deadline; }

void Settle(std::int32_t pid, int events, std::chrono::milliseconds floor) {
  const auto until = std::chrono::steady_clock::now() + floor;
  if (g_init == InitState::kStarted && pid > 0) {
    const Node app = ApplicationOf(pid);
    // Requests that libatspi does not answer from its cache.
    const int requests = std::clamp(events + 2, 2, kMaxSettleRequests);
    for (int i = 0; app && i < requests; ++i) {
      GErrorOwner err;
      GHashTable* attributes = atspi_accessible_get_attributes(Obj(app), err.out());
      if (attributes != nullptr) g_hash_table_unref(attributes);
      if (err.error != nullptr) break;  // gone or hung: nothing left to wait for
    }
  }
  const auto left = until - std::chrono::steady_clock::now();
  if (left > std::chrono::steady_clock::duration::zero()) std::this_thread::sleep_for(left);
}

std::vector<Application> Applications() {
  std::vector<Application> apps;
  if (g_init != InitState::kStarted) return apps;
  GObj<AtspiAccessible> desktop = Desktop0();
  if (!desktop) return apps;
  // The registry's news of applications that came or went, taken in first (its answer itself
  // does not matter).
  SyncRegistry(desktop.get());
  // The list alone; the applications in it are read (all together) only where one is new.
  const Read& listed = ReadOf(desktop.get(), g_walk_deadline, 1);
  if (listed.error != kAxSuccess || listed.children_error != kAxSuccess) return apps;
  std::vector<Node> children = listed.children;
  const bool all_known = std::all_of(children.begin(), children.end(), [](const Node& child) {
    const auto known = g_pids.find(Obj(child));
    return known != g_pids.end() && (known->second.pid == 0 || !known->second.name.empty());
  });
  if (!all_known && Children(desktop.get(), g_walk_deadline, &children, 1) != kAxSuccess) {
    return apps;
  }
  std::unordered_map<AtspiAccessible*, KnownProcess> pids;
  for (Node& child : children) {
    KnownProcess entry{child, 0, {}};
    if (const auto known = g_pids.find(Obj(child)); known != g_pids.end()) {
      entry = known->second;
    } else {
      GErrorOwner err;
      entry.pid = atspi_accessible_get_process_id(Obj(child), err.out());
      if (err.error != nullptr) continue;
    }
    if (entry.pid != 0 && entry.name.empty()) {
      entry.name = ReadOf(Obj(child), g_walk_deadline, 1).name;
    }
    pids.emplace(Obj(child), entry);
    if (entry.pid == 0) continue;
    Application app;
    app.pid = static_cast<std::int32_t>(entry.pid);
    app.name = entry.name;
    app.node = std::move(child);
    apps.push_back(std::move(app));
  }
  g_pids = std::move(pids);
  return apps;
}

Node ApplicationOf(std::int32_t pid) {
  for (Application& app : Applications()) {
    if (app.pid == pid) return std::move(app.node);
  }
  return Node();
}

bool PositionsRelativeToWindow(const Node& node) {
  return node && InWindowCoordinates(Obj(node));
}

int CopyAttribute(const Node& node, const std::string& attribute, AttrValue* out,
                  std::vector<Node>* elements) {
  *out = AttrValue{};
  elements->clear();
  if (Hung()) return kAxErrorCannotComplete;
  AtspiAccessible* obj = Obj(node);
  if (obj == nullptr) return kAxErrorInvalidUiElement;
  if (attribute == "AXWindows" || attribute == "AXChildren") {
    const int err = attribute == "AXWindows" ? Windows(obj, elements)
                                             : Children(obj, g_walk_deadline, elements);
    if (err != kAxSuccess) return err;
    out->type = AttrValue::Type::kArray;
    return kAxSuccess;
  }
  if (attribute == "AXRole" || attribute == "AXTitle" || attribute == "AXDescription") {
    const Read& read = ReadOf(obj, g_walk_deadline);
    if (read.error != 0) return read.error;
    if (attribute == "AXRole") {
      if (!read.has_role) return Hung() ? kAxErrorCannotComplete : kAxErrorFailure;
      // Single-line text is a text field, whatever role the toolkit gave it.
      const char* word = read.role == ATSPI_ROLE_TEXT && read.Has(ATSPI_STATE_SINGLE_LINE)
                             ? "AXTextField"
                             : RoleWord(read.role);
      if (word == nullptr) return kAxErrorAttributeUnsupported;
      SetText(out, word);
      return kAxSuccess;
    }
    std::string text = attribute == "AXTitle" ? read.name : read.description;
    if (attribute == "AXDescription" && !read.name.empty()) {
      // Read with the rest only where the name is empty (all a walk asks for).
      GErrorOwner err;
      GText asked(atspi_accessible_get_description(obj, err.out()));
      if (err.error != nullptr) return ErrorNumber(err.error);
      text = asked ? asked.get() : "";
    }
    if (text.empty()) return kAxErrorAttributeUnsupported;
    SetText(out, text.c_str());
    return kAxSuccess;
  }
  if (attribute == "AXValue") return Value(obj, out);
  if (attribute == "AXPosition") return Extents(node, out, true);
  if (attribute == "AXSize") return Extents(node, out, false);
  return kAxErrorAttributeUnsupported;
}

int IsAttributeSettable(const Node& node, const std::string& attribute, bool* settable) {
  *settable = false;
  if (Hung()) return kAxErrorCannotComplete;
  AtspiAccessible* obj = Obj(node);
  if (obj == nullptr) return kAxErrorInvalidUiElement;
  if (attribute != "AXValue") return kAxSuccess;
  const Read& read = ReadOf(obj, g_walk_deadline);
  if (read.error != 0) return read.error;
  if ((read.ifaces & kEditableText) != 0) {
    *settable = read.Has(ATSPI_STATE_EDITABLE);
  } else if ((read.ifaces & kValue) != 0) {
    *settable = read.role != ATSPI_ROLE_PROGRESS_BAR && read.role != ATSPI_ROLE_LEVEL_BAR;
  }
  return kAxSuccess;
}

int SetAttribute(const Node& node, const std::string& attribute, const SetValue& value) {
  if (Hung()) return kAxErrorCannotComplete;
  AtspiAccessible* obj = Obj(node);
  if (obj == nullptr) return kAxErrorInvalidUiElement;
  GErrorOwner err;
  if (attribute == "AXFocused") {
    if (value.type != SetValue::Type::kBoolean || !value.boolean) return kAxErrorIllegalArgument;
    GObj<AtspiComponent> component(atspi_accessible_get_component_iface(obj));
    if (!component) return kAxErrorAttributeUnsupported;
    if (!atspi_component_grab_focus(component.get(), err.out())) {
      return err.error != nullptr ? ErrorNumber(err.error) : kAxErrorFailure;
    }
    return kAxSuccess;
  }
  if (attribute != "AXValue" || value.type != SetValue::Type::kString) {
    return kAxErrorAttributeUnsupported;
  }
  const std::string text = Utf16ToUtf8Lossy(value.string);
  if (GObj<AtspiEditableText> editable{atspi_accessible_get_editable_text_iface(obj)}) {
    if (!atspi_editable_text_set_text_contents(editable.get(), text.c_str(), err.out())) {
      return err.error != nullptr ? ErrorNumber(err.error) : kAxErrorFailure;
    }
    return kAxSuccess;
  }
  if (GObj<AtspiValue> number{atspi_accessible_get_value_iface(obj)}) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(v)) {
      return kAxErrorIllegalArgument;
    }
    if (!atspi_value_set_current_value(number.get(), v, err.out())) {
      return err.error != nullptr ? ErrorNumber(err.error) : kAxErrorFailure;
    }
    return kAxSuccess;
  }
  return kAxErrorAttributeUnsupported;
}

int PerformAction(const Node& node, const std::string& action) {
  if (Hung()) return kAxErrorCannotComplete;
  AtspiAccessible* obj = Obj(node);
  if (obj == nullptr) return kAxErrorInvalidUiElement;
  GObj<AtspiAction> actions(atspi_accessible_get_action_iface(obj));
  if (!actions) return kAxErrorActionUnsupported;
  int error = kAxSuccess;
  const gint index = ActionIndex(actions.get(), action, &error);
  if (index < 0) return error;
  GErrorOwner err;
  if (!atspi_action_do_action(actions.get(), index, err.out())) {
    return err.error != nullptr ? ErrorNumber(err.error) : kAxErrorFailure;
  }
  return kAxSuccess;
}

}  // namespace tactile::platform::atspi
