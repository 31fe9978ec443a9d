#include "platform/pipewire/pipewire_stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <condition_variable>
#include <mutex>

namespace tactile::platform::pw {
namespace {

// The process's PipeWire connection and the thread that serves it.
struct Loop {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  spa_hook core_listener{};
  bool broken = false;
};

void OnCoreError(void* data, std::uint32_t id, int, int, const char*) {
  // An error of the core object itself means the connection is gone.
  if (id == PW_ID_CORE) static_cast<Loop*>(data)->broken = true;
}

constexpr pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = OnCoreError;
  return e;
}();

// The connection, made on first use and anew after it broke; null when PipeWire cannot be
// reached. Called with no stream lock held.
Loop* TheLoop(std::string* why) {
  static Loop* current = nullptr;
  if (current != nullptr && current->broken) {
    // Its streams are broken too and are made anew with the new connection; the old one is
    // left to the process (a stream may still refer to it).
    current = nullptr;
  }
  if (current != nullptr) return current;
  pw_init(nullptr, nullptr);
  auto* l = new Loop();
  l->loop = pw_thread_loop_new("tactile-pipewire", nullptr);
  if (l->loop == nullptr) {
    if (why) *why = "PipeWire's thread could not be made";
    delete l;
    return nullptr;
  }
  l->context = pw_context_new(pw_thread_loop_get_loop(l->loop), nullptr, 0);
  if (l->context == nullptr || pw_thread_loop_start(l->loop) < 0) {
    if (why) *why = "PipeWire's context could not be made";
    if (l->context) pw_context_destroy(l->context);
    pw_thread_loop_destroy(l->loop);
    delete l;
    return nullptr;
  }
  pw_thread_loop_lock(l->loop);
  l->core = pw_context_connect(l->context, nullptr, 0);
  if (l->core != nullptr) pw_core_add_listener(l->core, &l->core_listener, &kCoreEvents, l);
  pw_thread_loop_unlock(l->loop);
  if (l->core == nullptr) {
    if (why) *why = "PipeWire cannot be reached (no daemon for this session)";
    pw_thread_loop_stop(l->loop);
    pw_context_destroy(l->context);
    pw_thread_loop_destroy(l->loop);
    delete l;
    return nullptr;
  }
  current = l;
  return l;
}

}  // namespace

struct Stream::Impl {
  Loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_video_info_raw format{};
  std::mutex mutex;  // guards what follows
  std::condition_variable arrived;
  std::shared_ptr<const Frame> newest;
  bool broken = false;

  static void OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<Impl*>(data);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
      std::lock_guard lock(self->mutex);
      self->broken = true;
      self->arrived.notify_all();
    }
  }

  static void OnParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    self->format = info;
    // Ask for the crop region, which tells where in the buffer the window lies, and for
    // buffers in memory the add-on can read.
    std::uint8_t storage[512];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size,
        SPA_POD_Int(sizeof(spa_meta_region))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    pw_stream_update_params(self->stream, params, 2);
  }

  static void OnProcess(void* data) {
    auto* self = static_cast<Impl*>(data);
    // The newest buffer waiting; older ones go back at once.
    pw_buffer* b = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream)) {
      if (b != nullptr) pw_stream_queue_buffer(self->stream, b);
      b = next;
    }
    if (b == nullptr) return;
    self->Take(b->buffer);
    pw_stream_queue_buffer(self->stream, b);
  }

  void Take(spa_buffer* buffer) {
    if (buffer->n_datas < 1) return;
    const spa_data& d = buffer->datas[0];
    // A buffer with no pixels (the cursor alone moved) leaves the frame as it was.
    if (d.data == nullptr || d.chunk == nullptr || d.chunk->size == 0 ||
        (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) {
      return;
    }
    const std::uint32_t full_w = format.size.width;
    const std::uint32_t full_h = format.size.height;
    std::uint32_t x = 0, y = 0, w = full_w, h = full_h;
    if (auto* crop = static_cast<spa_meta_region*>(
            spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
        crop != nullptr && spa_meta_region_is_valid(crop)) {
      x = static_cast<std::uint32_t>(crop->region.position.x);
      y = static_cast<std::uint32_t>(crop->region.position.y);
      w = crop->region.size.width;
      h = crop->region.size.height;
    }
    if (x + w > full_w || y + h > full_h || w == 0 || h == 0) return;
    const std::uint32_t stride = d.chunk->stride > 0 ? static_cast<std::uint32_t>(d.chunk->stride)
                                                     : full_w * 4;
    const std::size_t need = static_cast<std::size_t>(y + h - 1) * stride + (x + w) * 4;
    if (d.chunk->offset + need > d.maxsize) return;
    const auto* base = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
    // Byte order of each pixel: where red, green and blue lie; x formats are opaque.
    int r = 0, g = 1, bl = 2, a = 3;
    bool opaque = false;
    switch (format.format) {
      case SPA_VIDEO_FORMAT_BGRx: opaque = true; [[fallthrough]];
      case SPA_VIDEO_FORMAT_BGRA: r = 2; g = 1; bl = 0; break;
      case SPA_VIDEO_FORMAT_RGBx: opaque = true; [[fallthrough]];
      case SPA_VIDEO_FORMAT_RGBA: break;
      default: return;
    }
    auto frame = std::make_shared<Frame>();
    frame->width = w;
    frame->height = h;
    frame->rgba.resize(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t row = 0; row < h; ++row) {
      const std::uint8_t* in = base + static_cast<std::size_t>(y + row) * stride + x * 4;
      std::uint8_t* out = frame->rgba.data() + static_cast<std::size_t>(row) * w * 4;
      for (std::uint32_t col = 0; col < w; ++col, in += 4, out += 4) {
        out[0] = in[r];
        out[1] = in[g];
        out[2] = in[bl];
        out[3] = opaque ? 255 : in[a];
      }
    }
    std::lock_guard lock(mutex);
    newest = std::move(frame);
    arrived.notify_all();
  }
};

namespace {
constexpr pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = Stream::Impl::OnStateChanged;
  e.param_changed = Stream::Impl::OnParamChanged;
  e.process = Stream::Impl::OnProcess;
  return e;
}();
}  // namespace

std::unique_ptr<Stream> Stream::Open(std::uint32_t node, std::string* why) {
  Loop* loop = TheLoop(why);
  if (loop == nullptr) return nullptr;
  std::unique_ptr<Stream> s(new Stream());
  s->impl_ = std::make_unique<Impl>();
  Impl& impl = *s->impl_;
  impl.loop = loop;
  pw_thread_loop_lock(loop->loop);
  impl.stream = pw_stream_new(loop->core, "tactile-capture",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  int rc = -1;
  if (impl.stream != nullptr) {
    pw_stream_add_listener(impl.stream, &impl.listener, &kStreamEvents, &impl);
    std::uint8_t storage[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_rectangle size_default{320, 240}, size_min{1, 1}, size_max{16384, 16384};
    const spa_fraction rate_default{30, 1}, rate_min{0, 1}, rate_max{1000, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                               SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size,
        SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
    rc = pw_stream_connect(impl.stream, PW_DIRECTION_INPUT, node,
                           static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                        PW_STREAM_FLAG_MAP_BUFFERS),
                           params, 1);
  }
  pw_thread_loop_unlock(loop->loop);
  if (rc < 0) {
    if (why) *why = "the window's stream could not be connected through PipeWire";
    return nullptr;
  }
  return s;
}

Stream::~Stream() {
  if (impl_ == nullptr || impl_->stream == nullptr) return;
  pw_thread_loop_lock(impl_->loop->loop);
  pw_stream_destroy(impl_->stream);
  pw_thread_loop_unlock(impl_->loop->loop);
}

std::shared_ptr<const Frame> Stream::Newest(std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mutex);
  impl_->arrived.wait_for(lock, wait, [&] { return impl_->newest != nullptr || impl_->broken; });
  return impl_->newest;
}

bool Stream::Broken() const {
  if (impl_->loop->broken) return true;
  std::lock_guard lock(impl_->mutex);
  return impl_->broken;
}

}  // namespace tactile::platform::pw
