#include "platform/x11/linux_desktop.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "platform/x11/linux_capture.h"
#include "platform/x11/linux_clipboard.h"
#include "platform/x11/linux_input.h"
#include "platform/bus/linux_session_bus.h"

namespace tactile::platform {
namespace {

// A walk of an element tree stops seeing children after this long, however the tree is built.
constexpr auto kWalkBudget = std::chrono::seconds(5);
// How long input waits for the target's window to show and take the keyboard focus.
constexpr std::chrono::milliseconds kFocusWait{1000};
// How long reading another application's clipboard text may take.
constexpr std::chrono::milliseconds kClipboardReadWait{500};
constexpr std::int64_t kPopupLayer = 101;
// How long the keyboard map waits for the application to take in the keys sent before it
// changes: its answer to a ping, else (a window that takes no pings) the accessibility bus's
// answers, at the earliest a fixed part plus a part for each key event waiting.
constexpr std::chrono::milliseconds kPingWait{2000};
constexpr std::chrono::milliseconds kSettleFloor{20};
constexpr std::chrono::microseconds kSettlePerEvent{1500};
constexpr std::chrono::milliseconds kSettleCeiling{400};

// Never destroyed: a worker's call may still take it while the process ends.
std::mutex& DesktopMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

// The ids given to processes, kept for each process's life (a process is told apart from a later
// one with its number by its start time). Under the lock.
struct GivenId {
  std::string start;
  std::string id;
};
std::map<std::int32_t, GivenId>& GivenIds() {
  static auto* ids = new std::map<std::int32_t, GivenId>();
  return *ids;
}

// When the process started (field 22 of /proc/PID/stat), empty when it has gone.
std::string StartTime(std::int32_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
  if (f == nullptr) return {};
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');  // the name may hold spaces and parentheses
  for (int field = 2; p != nullptr && field < 22; ++field) p = std::strchr(p + 1, ' ');
  if (p == nullptr) return {};
  const char* end = std::strchr(p + 1, ' ');
  return end != nullptr ? std::string(p + 1, end) : std::string();
}

// An application's id, the same for its whole life and across runs: its application id where
// the toolkit publishes one, else the class of its X windows (shown or hidden), else (an
// application without any window) the application id it owns on the session bus, else its name
// on the accessibility bus; the first id a process was given stays its id while it runs.
std::string StableId(Display* display, const atspi::Application& app,
                     const x11::ClientWindow* window) {
  auto& given = GivenIds();
  const std::string start = StartTime(app.pid);
  if (const auto it = given.find(app.pid); it != given.end()) {
    if (it->second.start == start) return it->second.id;
    given.erase(it);
  }
  std::string id;
  if (window != nullptr) id = !window->app_id.empty() ? window->app_id : window->wm_class;
  if (id.empty()) id = x11::ApplicationClass(display, app.pid);
  if (id.empty()) id = session::ApplicationId(app.pid);
  if (id.empty()) id = app.name;
  if (id.empty() || start.empty()) return id;
  if (given.size() > 4096) {
    std::erase_if(given, [](const auto& e) { return StartTime(e.first) != e.second.start; });
  }
  given[app.pid] = GivenId{start, id};
  return id;
}

std::string ExecutablePath(std::int32_t pid) {
  char buf[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// X buttons for the add-on's mouse event types: left 1, other (middle) 2, right 3.
unsigned XButtonFor(std::uint32_t type) {
  switch (type) {
    case kEventRightMouseDown:
    case kEventRightMouseUp:
      return 3;
    case kEventOtherMouseDown:
    case kEventOtherMouseUp:
      return 2;
    default:
      return 1;
  }
}

bool IsDown(std::uint32_t type) {
  return type == kEventLeftMouseDown || type == kEventRightMouseDown ||
         type == kEventOtherMouseDown;
}
bool IsUp(std::uint32_t type) {
  return type == kEventLeftMouseUp || type == kEventRightMouseUp || type == kEventOtherMouseUp;
}

}  // namespace

std::shared_ptr<Desktop> OpenLinuxDesktop() { return std::make_shared<LinuxDesktop>(); }

int LinuxDesktopNotificationFd() {
  std::unique_lock<std::mutex> lock(DesktopMutex(), std::try_to_lock);
  return lock.owns_lock() ? atspi::EventsFd() : -1;
}

Drained DrainLinuxDesktop(std::chrono::steady_clock::duration budget) {
  std::unique_lock<std::mutex> lock(DesktopMutex(), std::try_to_lock);
  if (!lock.owns_lock()) return Drained::kBusy;
  return atspi::Drain(budget) ? Drained::kSomeLeft : Drained::kAll;
}

LinuxDesktop::LinuxDesktop(bool x_display_required)
    : lock_(DesktopMutex()), x_display_required_(x_display_required) {
  display_ = x11::SharedDisplay();
  atspi::Pump();
  atspi::SetWalkDeadline(std::chrono::steady_clock::now() + kWalkBudget);
}

LinuxDesktop::~LinuxDesktop() {
  // The keyboard map is the user's again before the call answers.
  loan_.GiveBack(display_);
  // References the add-on did not give back (none, when it works as it should) go here, under
  // the lock, on this thread.
  elements_.clear();
  apps_.reset();
  atspi::EndCall();
  atspi::SetWalkDeadline(std::chrono::steady_clock::time_point::max());
}

// --- Process and applications

bool LinuxDesktop::IsProcessTrusted() {
  const bool display_ok = display_ != nullptr && !x11::Lost(display_);
  if (!trusted_) {
    trusted_ = (display_ok || !x_display_required_) && atspi::Ready([] {
                 return x11::RootHasProperty(x11::SharedDisplay(), "AT_SPI_BUS");
               });
  }
  return *trusted_;
}

const std::vector<x11::ClientWindow>& LinuxDesktop::Windows() {
  if (!windows_) windows_ = x11::ClientWindows(display_);
  return *windows_;
}

const std::vector<atspi::Application>& LinuxDesktop::Apps() {
  if (!apps_) apps_ = atspi::Applications();
  return *apps_;
}

std::vector<RunningApp> LinuxDesktop::RunningApplications() {
  std::vector<RunningApp> apps;
  if (!IsProcessTrusted()) return apps;
  const std::vector<x11::ClientWindow>& windows = Windows();
  for (const atspi::Application& app : Apps()) {
    const x11::ClientWindow* window = nullptr;
    for (const x11::ClientWindow& w : windows) {
      if (w.pid == app.pid && !w.override_redirect) {
        window = &w;  // the front one
        break;
      }
    }
    RunningApp entry;
    entry.pid = app.pid;
    entry.bundle_id = StableId(display_, app, window);
    entry.localized_name = !app.name.empty() ? app.name : entry.bundle_id;
    entry.activation_policy = window != nullptr ? 0 : 2;
    entry.bundle_path = ExecutablePath(app.pid);
    apps.push_back(std::move(entry));
  }
  return apps;
}

// --- Accessibility

Element LinuxDesktop::Add(atspi::Node node) {
  const Element id = next_id_++;
  elements_.emplace(id, ElementEntry{std::move(node), 1});
  return id;
}

Element LinuxDesktop::CreateApplicationElement(std::int32_t pid) {
  if (IsProcessTrusted()) {
    for (const atspi::Application& app : Apps()) {
      if (app.pid == pid) return Add(app.node);
    }
  }
  return Add(atspi::Node());
}

void LinuxDesktop::SetMessagingTimeout(Element, float seconds) { atspi::SetTimeout(seconds); }

int LinuxDesktop::CopyAttributeValue(Element element, const std::string& attribute,
                                     AttrValue* out) {
  *out = AttrValue{};
  auto it = elements_.find(element);
  if (it == elements_.end()) return kAxErrorInvalidUiElement;
  std::vector<atspi::Node> nodes;
  const int err = atspi::CopyAttribute(it->second.node, attribute, out, &nodes);
  if (err != kAxSuccess) return err;
  for (atspi::Node& n : nodes) out->elements.push_back(Add(std::move(n)));
  return kAxSuccess;
}

bool LinuxDesktop::AxPositionsRelativeToWindow(Element window) {
  auto it = elements_.find(window);
  return it != elements_.end() && atspi::PositionsRelativeToWindow(it->second.node);
}

int LinuxDesktop::IsAttributeSettable(Element element, const std::string& attribute,
                                      bool* settable) {
  *settable = false;
  auto it = elements_.find(element);
  if (it == elements_.end()) return kAxErrorInvalidUiElement;
  return atspi::IsAttributeSettable(it->second.node, attribute, settable);
}

int LinuxDesktop::SetAttributeValue(Element element, const std::string& attribute,
                                    const SetValue& value) {
  auto it = elements_.find(element);
  if (it == elements_.end()) return kAxErrorInvalidUiElement;
  return atspi::SetAttribute(it->second.node, attribute, value);
}

int LinuxDesktop::PerformAction(Element element, const std::string& action) {
  auto it = elements_.find(element);
  if (it == elements_.end()) return kAxErrorInvalidUiElement;
  return atspi::PerformAction(it->second.node, action);
}

Element LinuxDesktop::Retain(Element element) {
  auto it = elements_.find(element);
  if (it == elements_.end()) return 0;
  ++it->second.count;
  return element;
}

void LinuxDesktop::Release(Element element) {
  auto it = elements_.find(element);
  if (it != elements_.end() && --it->second.count == 0) elements_.erase(it);
}

// --- Windows and screens

// Every window listed is on screen, so kWindowListOnScreenOnly changes nothing here.
std::optional<std::vector<WindowListEntry>> LinuxDesktop::CopyWindowList(std::uint32_t,
                                                                         std::uint32_t) {
  if (display_ == nullptr || x11::Lost(display_)) return std::nullopt;
  std::vector<WindowListEntry> list;
  for (const x11::ClientWindow& w : Windows()) {
    WindowListEntry e;
    e.owner_pid = w.pid;
    e.layer = w.override_redirect ? kPopupLayer : 0;
    e.alpha = w.alpha;
    e.bounds = w.bounds;
    e.number = static_cast<std::uint32_t>(w.id);
    list.push_back(e);
  }
  return list;
}

std::vector<Rect> LinuxDesktop::Screens() { return x11::Screens(display_); }

// --- Synthesised events

EventSource LinuxDesktop::CreateEventSource(std::uint32_t) { return events_.CreateSource(); }

void LinuxDesktop::ReleaseEventSource(EventSource source) { events_.ReleaseSource(source); }

Event LinuxDesktop::CreateMouseEvent(EventSource, std::uint32_t type, Point location,
                                     std::int32_t) {
  return events_.Mouse(type, location);
}

Event LinuxDesktop::CreateKeyboardEvent(EventSource, std::uint16_t key_code, bool key_down) {
  return events_.Key(key_code, key_down);
}

Event LinuxDesktop::CreateScrollWheelEvent(EventSource, std::uint32_t, std::uint32_t,
                                           std::int32_t wheel1, std::int32_t wheel2) {
  return events_.Scroll(wheel1, wheel2);
}

void LinuxDesktop::KeyboardSetUnicodeString(Event event, const std::u16string& text) {
  events_.SetUnicode(event, text);
}

void LinuxDesktop::SetFlags(Event event, std::uint64_t flags) { events_.SetFlags(event, flags); }

void LinuxDesktop::SetLocation(Event event, Point location) {
  events_.SetLocation(event, location);
}

bool LinuxDesktop::MayPost(const Point* at) {
  if (!stopped_ && x11::HoldsFocus(display_, target_) &&
      (at == nullptr || x11::PointOnTarget(display_, target_, *at))) {
    return true;
  }
  stopped_ = true;
  return false;
}

void LinuxDesktop::Refocus() {
  if (posted_ || stopped_ || target_.window == 0 || x11::HoldsFocus(display_, target_)) return;
  const x11::InputTarget again = x11::FocusForInput(display_, target_.pid, focus_deadline_);
  if (again.window != 0) target_ = again;
}

void LinuxDesktop::SettleKeys(int events) {
  if (x11::Ping(display_, target_.window, std::chrono::steady_clock::now() + kPingWait)) return;
  const auto wait =
      std::min<std::chrono::microseconds>(kSettleFloor + kSettlePerEvent * events, kSettleCeiling);
  atspi::Settle(target_.pid, events, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
}

void LinuxDesktop::PostToPid(std::int32_t, Event event) {
  const SynthEvents::Record* found = events_.Find(event);
  if (found == nullptr || display_ == nullptr) return;
  const SynthEvents::Record& r = *found;
  if (r.kind == SynthEvents::Kind::kMouse && IsUp(r.type)) {
    // A button this call pressed is released whatever happened since: none stays down.
    const unsigned button = XButtonFor(r.type);
    if (buttons_down_.erase(button) == 0) return;
    {
      const x11::ServerGrab grab(display_);
      if (MayPost(nullptr)) xinput::MoveTo(display_, target_.screen, r.location);
      xinput::Button(display_, button, false);
    }
    xinput::Sync(display_);
    return;
  }
  if (stopped_ || target_.window == 0) {
    stopped_ = true;
    return;
  }
  Refocus();
  switch (r.kind) {
    case SynthEvents::Kind::kMouse: {
      const x11::ServerGrab grab(display_);
      // A press lands where the pointer is, which must be the application's window; a move
      // with a button held (a drag) goes to the window that took the press, wherever it ends.
      const bool dragging = !buttons_down_.empty();
      if (!MayPost(dragging ? nullptr : &r.location)) break;
      xinput::MoveTo(display_, target_.screen, r.location);
      if (IsDown(r.type)) {
        xinput::Button(display_, XButtonFor(r.type), true);
        buttons_down_.insert(XButtonFor(r.type));
      }
      break;
    }
    case SynthEvents::Kind::kScroll: {
      const x11::ServerGrab grab(display_);
      if (!MayPost(&r.location)) break;
      xinput::MoveTo(display_, target_.screen, r.location);
      xinput::Wheel(display_, r.wheel1, r.wheel2);
      break;
    }
    case SynthEvents::Kind::kKey: {
      // The key-down event carries the whole stroke (modifiers, key, release); its key-up
      // partner has nothing left to do, so no key can stay pressed.
      if (!r.key_down) break;
      const xinput::Gate gate = [this] { return MayPost(nullptr); };
      if (!r.unicode.empty()) {
        if (!xinput::TypeText(display_, r.unicode, r.flags, loan_, gate)) stopped_ = true;
      } else {
        xinput::PressKeyCode(display_, r.key_code, r.flags, gate);  // a refusal marks stopped_
      }
      break;
    }
  }
  posted_ = posted_ || !stopped_;
  xinput::Sync(display_);
}

void LinuxDesktop::ReleaseEvent(Event event) { events_.Release(event); }

bool LinuxDesktop::FocusApplication(std::int32_t pid) {
  stopped_ = false;
  posted_ = false;
  focus_deadline_ = std::chrono::steady_clock::now() + kFocusWait;
  target_ = x11::FocusForInput(display_, pid, focus_deadline_);
  windows_.reset();  // stacking changed
  // Loans that a process which ended during a call left on the display are given back first.
  if (target_.window != 0) xinput::RepairLoans(display_);
  return target_.window != 0;
}

bool LinuxDesktop::CanType(const std::u16string& text) {
  return display_ != nullptr && xinput::CanType(display_, text);
}

// --- Pasteboard

std::optional<std::u16string> LinuxDesktop::PasteboardString() {
  return clipboard::Text(kClipboardReadWait);
}

void LinuxDesktop::PasteboardClear() { clipboard::Clear(); }

void LinuxDesktop::PasteboardSetString(const std::u16string& text) { clipboard::Own(text); }

bool LinuxDesktop::WaitPasteboardTaken(std::chrono::milliseconds bound) {
  return clipboard::WaitTaken(bound, target_.window);
}

// --- Window capture

void LinuxDesktop::GetShareableContent(bool, bool, ContentHandler handler) {
  handler(xcapture::Windows(display_), false);
}

void LinuxDesktop::CaptureImage(const ShareableWindow& window, const CaptureConfig& config,
                                ImageHandler handler) {
  handler(xcapture::Capture(display_, window.window_id, config.width, config.height), false);
}

bool LinuxDesktop::EncodePng(const Image& image, std::vector<std::uint8_t>* out) {
  return xcapture::EncodePng(image, out);
}

}  // namespace tactile::platform
