#include "platform/kwin/kwin_portal.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "platform/portal/desktop_portal.h"
#include "platform/kwin/kwin_vetting.h"
#include "platform/pipewire/pipewire_stream.h"
#include "platform/wayland/wayland_keys.h"
#include "platform/wayland/wayland_session.h"

namespace tactile::platform::kwin {
namespace {

// Fake input as a sink: what KwinDesktop posted through before portals.
class FakeSink final : public Sink {
 public:
  Input* input = nullptr;
  bool Lost() const override { return input->Lost(); }
  void MoveTo(Point at) override { input->MoveTo(at); }
  void Button(std::uint32_t button, bool down) override { input->Button(button, down); }
  void Wheel(std::int32_t dy, std::int32_t dx) override { input->Wheel(dy, dx); }
  void Key(std::uint32_t code, bool down) override { input->Key(code, down); }
  std::optional<KeyStroke> KeyFor(std::uint32_t keysym) override { return input->KeyFor(keysym); }
  bool Roundtrip() override { return input->Roundtrip(); }
  bool TakeNewDevices() override { return input->TakeNewDevices(); }
};

// How long the seat's keymap may take to arrive once KWin answered.
constexpr std::chrono::milliseconds kPortalKeymapWait{1000};

// The seat's keymap as KWin hands it to every client's keyboard (the user's layout, which KWin
// reads the portal's key codes with), read on a connection of its own.
struct PortalSeat {
  xkb_context* xkb = nullptr;
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  std::optional<std::map<std::uint32_t, KeyStroke>> keys;
};

void PortalKeymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
  auto* seat = static_cast<PortalSeat*>(data);
  void* text = format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1
                   ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0)
                   : MAP_FAILED;
  ::close(fd);
  if (text == MAP_FAILED) return;
  xkb_keymap* map = xkb_keymap_new_from_buffer(
      seat->xkb, static_cast<const char*>(text), ::strnlen(static_cast<const char*>(text), size),
      XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  ::munmap(text, size);
  if (map == nullptr) return;
  seat->keys = KeyStrokes(map);
  xkb_keymap_unref(map);
}
void PortalKeyEnter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void PortalKeyLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void PortalKeyKey(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void PortalKeyModifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                        std::uint32_t, std::uint32_t) {}
void PortalKeyRepeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kPortalKeyboardListener = {PortalKeymap,   PortalKeyEnter,
                                                      PortalKeyLeave, PortalKeyKey,
                                                      PortalKeyModifiers, PortalKeyRepeat};

void PortalSeatCapabilities(void* data, wl_seat* s, std::uint32_t caps) {
  auto* seat = static_cast<PortalSeat*>(data);
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && seat->keyboard == nullptr) {
    seat->keyboard = wl_seat_get_keyboard(s);
    wl_keyboard_add_listener(seat->keyboard, &kPortalKeyboardListener, seat);
  }
}
void PortalSeatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kPortalSeatListener = {PortalSeatCapabilities, PortalSeatName};

void PortalGlobal(void* data, wl_registry* r, std::uint32_t name, const char* interface,
                  std::uint32_t) {
  auto* seat = static_cast<PortalSeat*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && seat->seat == nullptr) {
    seat->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
    wl_seat_add_listener(seat->seat, &kPortalSeatListener, seat);
  }
}
void PortalGlobalGone(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kPortalRegistryListener = {PortalGlobal, PortalGlobalGone};

// The seat's keys; where the seat gives no keymap, those of the keymap the session starts with
// (XKB_DEFAULT_* or the system's, "us").
std::map<std::uint32_t, KeyStroke> PortalKeys() {
  PortalSeat seat;
  seat.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (seat.xkb == nullptr) return {};
  if (wl_display* display = wl_display_connect(nullptr)) {
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kPortalRegistryListener, &seat);
    // KWin vets this program before it answers its connection's first round trip.
    if (wl::Roundtrip(display, std::chrono::steady_clock::now() + FirstAnswerWait())) {
      wl::DispatchUntil(display, [&] { return seat.keys.has_value(); },
                        std::chrono::steady_clock::now() + kPortalKeymapWait);
    }
    if (seat.keyboard != nullptr) wl_keyboard_destroy(seat.keyboard);
    if (seat.seat != nullptr) wl_seat_destroy(seat.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
  }
  if (!seat.keys) {
    if (xkb_keymap* map = xkb_keymap_new_from_names(seat.xkb, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS)) {
      seat.keys = KeyStrokes(map);
      xkb_keymap_unref(map);
    }
  }
  xkb_context_unref(seat.xkb);
  return seat.keys.value_or(std::map<std::uint32_t, KeyStroke>{});
}

bool SameSize(const Rect& r, double width, double height) {
  return std::abs(r.width - width) <= 1 && std::abs(r.height - height) <= 1;
}

// One window's portal session: input in its stream's space, and its frames.
class PortalInput final : public Sink {
 public:
  PortalInput(std::unique_ptr<portal::Session> session, const portal::Stream& stream)
      : session_(std::move(session)), stream_(stream), keys_(PortalKeys()) {}

  bool Lost() const override { return session_->Lost(); }

  void Follow(const Window& w) override {
    window_ = w;
    origin_ = Origin(w);
  }
  bool Reaches(Point at) const override { return wlkeys::Inside(window_.Content(), at); }

  // Once an event of a batch was refused, the rest of the batch is not sent, but for the releases
  // of buttons and keys (none stays down).
  void MoveTo(Point at) override {
    ok_ = ok_ && session_->MoveTo(stream_.node, at.x - origin_.x, at.y - origin_.y);
  }
  void Button(std::uint32_t button, bool down) override {
    if (!ok_ && down) return;
    ok_ = session_->Button(static_cast<std::int32_t>(button), down) && ok_;
  }
  void Wheel(std::int32_t dy, std::int32_t dx) override {
    // The portal's steps: axis 0 vertical, 1 horizontal, positive down and right.
    if (dy != 0) ok_ = ok_ && session_->Axis(0, -dy);
    if (dx != 0) ok_ = ok_ && session_->Axis(1, -dx);
  }
  void Key(std::uint32_t code, bool down) override {
    if (!ok_ && down) return;
    ok_ = session_->Keycode(static_cast<std::int32_t>(code), down) && ok_;
  }
  std::optional<KeyStroke> KeyFor(std::uint32_t keysym) override {
    const auto it = keys_.find(keysym);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }
  bool Roundtrip() override {
    // Each event was answered as it went.
    const bool ok = ok_ && !Lost();
    ok_ = true;
    return ok;
  }

  // Where the stream's space starts on the screen: the stream shows one of the window's
  // rectangles (its own area, its surface with a client-side shadow, or its frame with KWin's
  // decoration), the one of the stream's size; its own area where none has it.
  Point Origin(const Window& w) const {
    for (const Rect& r : {w.Content(), w.buffer, w.frame}) {
      if (SameSize(r, stream_.width, stream_.height)) return {r.x, r.y};
    }
    const Rect c = w.Content();
    return {c.x, c.y};
  }

  std::shared_ptr<const Image> Capture(const Window& w, std::uint64_t width, std::uint64_t height,
                                       std::chrono::milliseconds wait) {
    if (frames_ != nullptr && frames_->Broken()) frames_.reset();
    const bool fresh = frames_ == nullptr;
    if (fresh) frames_ = pw::Stream::Open(stream_.node, nullptr);
    if (frames_ == nullptr || width == 0 || height == 0) return nullptr;
    const std::shared_ptr<const pw::Frame> frame =
        frames_->Newest(fresh ? wait : std::chrono::milliseconds(0));
    if (frame == nullptr || frame->width == 0 || frame->height == 0) return nullptr;
    // The window's own area within the frame. The frame shows one of the window's rectangles
    // (its own area, its surface, its frame with KWin's decoration), whatever size the portal
    // named: the first whose shape the frame's pixels have.
    const Rect c = w.Content();
    Rect shown = c;
    for (const Rect& r : {c, w.buffer, w.frame}) {
      if (r.width <= 0 || r.height <= 0) continue;
      const double k = frame->width / r.width;
      if (std::abs(frame->height - k * r.height) <= std::max(1.0, k)) {
        shown = r;
        break;
      }
    }
    if (shown.width <= 0 || shown.height <= 0) return nullptr;
    const double kx = frame->width / shown.width;
    const double ky = frame->height / shown.height;
    const auto clamp = [](double v, std::uint32_t most) {
      return static_cast<std::uint32_t>(std::clamp(v, 0.0, static_cast<double>(most)));
    };
    const std::uint32_t x0 = clamp(std::round((c.x - shown.x) * kx), frame->width);
    const std::uint32_t y0 = clamp(std::round((c.y - shown.y) * ky), frame->height);
    const std::uint32_t x1 = clamp(std::round((c.x - shown.x + c.width) * kx), frame->width);
    const std::uint32_t y1 = clamp(std::round((c.y - shown.y + c.height) * ky), frame->height);
    if (x1 <= x0 || y1 <= y0) return nullptr;
    auto image = std::make_shared<wl::RgbaImage>(static_cast<std::uint32_t>(width),
                                                 static_cast<std::uint32_t>(height));
    for (std::uint64_t y = 0; y < height; ++y) {
      const std::uint64_t sy = y0 + y * (y1 - y0) / height;
      const std::uint8_t* row = frame->rgba.data() + sy * frame->width * 4;
      std::uint8_t* out = image->rgba.data() + y * width * 4;
      for (std::uint64_t x = 0; x < width; ++x) {
        std::memcpy(out + x * 4, row + (x0 + x * (x1 - x0) / width) * 4, 4);
      }
    }
    return image;
  }

 private:
  std::unique_ptr<portal::Session> session_;
  portal::Stream stream_;
  std::unique_ptr<pw::Stream> frames_;
  std::map<std::uint32_t, KeyStroke> keys_;  // keysym -> its key in the user's keymap
  Window window_;
  Point origin_;
  bool ok_ = true;
};

std::map<std::string, std::unique_ptr<PortalInput>>& PortalSessions() {
  static std::map<std::string, std::unique_ptr<PortalInput>> sessions;
  return sessions;
}

PortalInput* PortalOf(const Window& w, std::string* why, bool* refused) {
  auto& sessions = PortalSessions();
  auto it = sessions.find(w.id);
  if (it != sessions.end() && it->second->Lost()) {
    sessions.erase(it);
    it = sessions.end();
  }
  if (it == sessions.end()) {
    // The choice is kept per application, by its Wayland application id.
    const std::string key = !w.resource_class.empty() ? w.resource_class
                            : !w.desktop_file.empty() ? w.desktop_file
                                                      : "window";
    const Rect c = w.Content();
    portal::Stream stream;
    std::unique_ptr<portal::Session> session =
        portal::OpenForWindow(key, c.width, c.height, &stream, why, refused);
    if (session == nullptr) return nullptr;
    it = sessions.emplace(w.id, std::make_unique<PortalInput>(std::move(session), stream)).first;
  }
  it->second->Follow(w);
  return it->second.get();
}

}  // namespace

Sink* FakeInputSink() {
  Input* input = SharedInput();
  if (input == nullptr) return nullptr;
  static FakeSink sink;
  sink.input = input;
  return &sink;
}

Sink* PortalSink(const Window& w, std::string* why, bool* refused) {
  return PortalOf(w, why, refused);
}

std::shared_ptr<const Image> PortalCapture(const Window& w, std::uint64_t width,
                                           std::uint64_t height, std::chrono::milliseconds wait,
                                           bool* refused) {
  std::string why;
  PortalInput* p = PortalOf(w, &why, refused);
  return p == nullptr ? nullptr : p->Capture(w, width, height, wait);
}

void PrunePortals(const std::vector<Window>& live) {
  std::erase_if(PortalSessions(), [&](const auto& entry) {
    return std::none_of(live.begin(), live.end(),
                        [&](const Window& w) { return w.id == entry.first; });
  });
}

}  // namespace tactile::platform::kwin
