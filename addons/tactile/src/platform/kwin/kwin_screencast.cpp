#include "platform/kwin/kwin_screencast.h"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/kwin/kwin_vetting.h"
#include "platform/pipewire/pipewire_stream.h"
#include "platform/wayland/wayland_session.h"
#include "zkde-screencast-unstable-v1-client.h"

namespace tactile::platform::kwin {
namespace {

// How long KWin may take to answer a new stream (it sets the stream up in its main loop).
constexpr auto kStreamAnswerWait = std::chrono::seconds(2);
// stream_window came with the protocol's first version.
constexpr std::uint32_t kScreencastVersion = 1;
// A window larger than this is no frame of KWin's.
constexpr std::uint64_t kMaxStreamBytes = 1ull << 30;

// One window's stream: KWin's side of it (the protocol's object, the PipeWire node it names) and
// the add-on's (the frames).
struct WindowStream {
  zkde_screencast_stream_unstable_v1* stream = nullptr;
  std::uint32_t node = 0;
  bool created = false;
  bool ended = false;  // KWin closed it (the window went) or could not make it
  std::unique_ptr<pw::Stream> frames;
  bool first_waited = false;  // a first frame was waited for already
  std::uint64_t used = 0;     // when it was last captured, as the connection counts captures

  ~WindowStream() {
    frames.reset();
    if (stream != nullptr) zkde_screencast_stream_unstable_v1_close(stream);
  }
};

void StreamClosed(void* data, zkde_screencast_stream_unstable_v1*) {
  static_cast<WindowStream*>(data)->ended = true;
}
void StreamCreated(void* data, zkde_screencast_stream_unstable_v1*, std::uint32_t node) {
  auto* s = static_cast<WindowStream*>(data);
  s->node = node;
  s->created = true;
}
void StreamFailed(void* data, zkde_screencast_stream_unstable_v1*, const char*) {
  static_cast<WindowStream*>(data)->ended = true;
}
const zkde_screencast_stream_unstable_v1_listener kStreamListener = {StreamClosed, StreamCreated,
                                                                     StreamFailed};

void BindScreencast(void* data, wl_registry* r, std::uint32_t name, const char* interface,
                    std::uint32_t) {
  auto** manager = static_cast<zkde_screencast_unstable_v1**>(data);
  if (*manager == nullptr &&
      std::strcmp(interface, zkde_screencast_unstable_v1_interface.name) == 0) {
    *manager = static_cast<zkde_screencast_unstable_v1*>(
        wl_registry_bind(r, name, &zkde_screencast_unstable_v1_interface, kScreencastVersion));
  }
}
void ForgetScreencastGlobal(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kScreencastRegistryListener = {BindScreencast, ForgetScreencastGlobal};

Screencast*& ScreencastSlot() {
  static Screencast* screencast = nullptr;
  return screencast;
}

}  // namespace

struct Screencast::Impl {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  zkde_screencast_unstable_v1* manager = nullptr;
  std::map<std::string, std::unique_ptr<WindowStream>> streams;  // by KWin's window id
  std::uint64_t captures = 0;

  ~Impl() {
    streams.clear();
    if (display == nullptr) return;
    if (manager != nullptr) zkde_screencast_unstable_v1_destroy(manager);
    if (registry != nullptr) wl_registry_destroy(registry);
    wl_display_flush(display);
    wl_display_disconnect(display);
  }

  // Takes in what KWin sent meanwhile (closed streams) without waiting.
  void Pump() {
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return;
    }
    wl_display_flush(display);
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      if (wl_display_read_events(display) < 0) return;
    } else {
      wl_display_cancel_read(display);
    }
    wl_display_dispatch_pending(display);
  }

  // The stream of window `id`, made where there is none (or it ended); null when KWin or
  // PipeWire refuse it.
  WindowStream* StreamOf(const std::string& id, std::chrono::steady_clock::time_point deadline) {
    Pump();
    std::erase_if(streams, [](const auto& entry) {
      const WindowStream& s = *entry.second;
      return s.ended || (s.frames != nullptr && s.frames->Broken());
    });
    if (const auto it = streams.find(id); it != streams.end()) return it->second.get();
    auto fresh = std::make_unique<WindowStream>();
    WindowStream* s = fresh.get();
    s->stream = zkde_screencast_unstable_v1_stream_window(
        manager, id.c_str(), ZKDE_SCREENCAST_UNSTABLE_V1_POINTER_HIDDEN);
    zkde_screencast_stream_unstable_v1_add_listener(s->stream, &kStreamListener, s);
    const bool answered = wl::DispatchUntil(
        display, [&] { return s->created || s->ended; }, deadline);
    if (!answered || !s->created || s->ended) return nullptr;
    s->frames = pw::Stream::Open(s->node, nullptr);
    if (s->frames == nullptr) return nullptr;
    if (streams.size() >= kMaxStreams) {
      // The stream captured longest ago makes room.
      streams.erase(std::min_element(
          streams.begin(), streams.end(),
          [](const auto& a, const auto& b) { return a.second->used < b.second->used; }));
    }
    return streams.emplace(id, std::move(fresh)).first->second.get();
  }
};

Screencast* SharedScreencast() {
  Screencast*& s = ScreencastSlot();
  if (s != nullptr && s->Lost()) {
    delete s;
    s = nullptr;
  }
  if (s == nullptr) {
    auto fresh = std::unique_ptr<Screencast>(new Screencast());
    if (!fresh->Open()) return nullptr;
    s = fresh.release();
  }
  return s;
}

Screencast::Screencast() : impl_(std::make_unique<Impl>()) {}
Screencast::~Screencast() = default;

bool Screencast::Open() {
  impl_->display = wl_display_connect(nullptr);
  if (impl_->display == nullptr) return false;
  impl_->registry = wl_display_get_registry(impl_->display);
  wl_registry_add_listener(impl_->registry, &kScreencastRegistryListener, &impl_->manager);
  // KWin vets this program before it lists the globals.
  return wl::Roundtrip(impl_->display, std::chrono::steady_clock::now() + FirstAnswerWait());
}

bool Screencast::Lost() const {
  return impl_->display == nullptr || wl::ConnectionLost(impl_->display);
}

bool Screencast::Offered() const { return impl_->manager != nullptr; }

std::shared_ptr<const Image> Screencast::Capture(const std::string& id, std::uint64_t width,
                                                 std::uint64_t height,
                                                 std::chrono::milliseconds wait) {
  if (!Offered() || Lost() || width == 0 || height == 0 || width * height * 4 > kMaxStreamBytes) {
    return nullptr;
  }
  const auto now = std::chrono::steady_clock::now();
  const auto answer_by =
      now + std::min<std::chrono::steady_clock::duration>(wait, kStreamAnswerWait);
  WindowStream* s = impl_->StreamOf(id, answer_by);
  if (s == nullptr) return nullptr;
  s->used = ++impl_->captures;
  // A new stream's first frame takes KWin a moment; a stream that gave none within that time
  // does not hold up later captures.
  const auto left =
      std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 now + wait - std::chrono::steady_clock::now()));
  const std::shared_ptr<const pw::Frame> frame =
      s->frames->Newest(s->first_waited ? std::chrono::milliseconds(0) : left);
  s->first_waited = true;
  if (frame == nullptr || frame->width == 0 || frame->height == 0) return nullptr;
  auto image = std::make_shared<wl::RgbaImage>(static_cast<std::uint32_t>(width),
                                               static_cast<std::uint32_t>(height));
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  std::uint64_t last_source = height;  // the source row of the output row before
  for (std::uint64_t y = 0; y < height; ++y) {
    const std::uint64_t sy = y * frame->height / height;
    std::uint8_t* out = image->rgba.data() + y * row_bytes;
    if (sy == last_source) {
      // A source row repeated (the image is scaled up): the row above holds it already.
      std::memcpy(out, out - row_bytes, row_bytes);
      continue;
    }
    last_source = sy;
    const std::uint8_t* row = frame->rgba.data() + sy * frame->width * 4;
    for (std::uint64_t x = 0; x < width; ++x) {
      std::memcpy(out + x * 4, row + (x * frame->width / width) * 4, 4);
    }
  }
  return image;
}

}  // namespace tactile::platform::kwin
