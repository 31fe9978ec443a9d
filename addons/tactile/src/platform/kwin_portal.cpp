#include "platform/kwin_portal.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "platform/desktop_portal.h"
#include "platform/pipewire_stream.h"
#include "platform/wayland_keys.h"
#include "platform/wayland_session.h"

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
};

// The keys of the keymap the session starts with (XKB_DEFAULT_* or the system's, "us"), as the
// GNOME layer reads it: the portal takes keys by evdev code and gives no keymap. A character on
// the first level of a key, or on its second with Shift, is typed by key; the others are pasted.
const std::map<std::uint32_t, KeyStroke>& PortalKeys() {
  static const std::map<std::uint32_t, KeyStroke> keys = [] {
    std::map<std::uint32_t, KeyStroke> out;
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (ctx == nullptr) return out;
    xkb_keymap* map = xkb_keymap_new_from_names(ctx, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (map != nullptr) {
      for (xkb_keycode_t k = std::max<xkb_keycode_t>(8, xkb_keymap_min_keycode(map));
           k <= xkb_keymap_max_keycode(map); ++k) {
        const xkb_level_index_t levels =
            std::min<xkb_level_index_t>(2, xkb_keymap_num_levels_for_key(map, k, 0));
        for (xkb_level_index_t level = 0; level < levels; ++level) {
          const xkb_keysym_t* syms = nullptr;
          if (xkb_keymap_key_get_syms_by_level(map, k, 0, level, &syms) != 1) continue;
          const KeyStroke stroke{k - 8, level == 1};
          const auto it = out.find(syms[0]);
          // The unshifted key first, then the lowest code (the main block before the keypad).
          if (it == out.end() || (it->second.shift && !stroke.shift)) out[syms[0]] = stroke;
        }
      }
      xkb_keymap_unref(map);
    }
    xkb_context_unref(ctx);
    return out;
  }();
  return keys;
}

bool SameSize(const Rect& r, double width, double height) {
  return std::abs(r.width - width) <= 1 && std::abs(r.height - height) <= 1;
}

// One window's portal session: input in its stream's space, and its frames.
class PortalInput final : public Sink {
 public:
  PortalInput(std::unique_ptr<portal::Session> session, const portal::Stream& stream)
      : session_(std::move(session)), stream_(stream) {}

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
    const auto it = PortalKeys().find(keysym);
    if (it == PortalKeys().end()) return std::nullopt;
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
    // The window's own area within the frame: its place in the stream, in the frame's pixels.
    const Rect c = w.Content();
    const Point at = Origin(w);
    const double sw = stream_.width > 0 ? stream_.width : c.width;
    const double sh = stream_.height > 0 ? stream_.height : c.height;
    const double kx = frame->width / sw;
    const double ky = frame->height / sh;
    const auto clamp = [](double v, std::uint32_t most) {
      return static_cast<std::uint32_t>(std::clamp(v, 0.0, static_cast<double>(most)));
    };
    const std::uint32_t x0 = clamp(std::round((c.x - at.x) * kx), frame->width);
    const std::uint32_t y0 = clamp(std::round((c.y - at.y) * ky), frame->height);
    const std::uint32_t x1 = clamp(std::round((c.x - at.x + c.width) * kx), frame->width);
    const std::uint32_t y1 = clamp(std::round((c.y - at.y + c.height) * ky), frame->height);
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
