#include "platform/kwin/kwin_capture.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/bus/dict.h"
#include "platform/wayland/wayland_session.h"

namespace tactile::platform::kwin {
namespace {

// QImage's formats that KWin hands out, as their numbers.
constexpr std::uint32_t kFormatRgb32 = 4;
constexpr std::uint32_t kFormatArgb32 = 5;
constexpr std::uint32_t kFormatArgb32Premultiplied = 6;
constexpr std::uint32_t kFormatRgbx8888 = 16;
constexpr std::uint32_t kFormatRgba8888 = 17;
constexpr std::uint32_t kFormatRgba8888Premultiplied = 18;
// A window larger than this is no answer of KWin's.
constexpr std::uint64_t kMaxBytes = 1ull << 30;

void AppendBool(DBusMessageIter* dict, const char* key, dbus_bool_t value) {
  DBusMessageIter entry, variant;
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &value);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(dict, &entry);
}

struct Results {
  std::uint32_t width = 0, height = 0, stride = 0, format = 0;
  std::string type;
};

Results ReadResults(DBusMessage* reply) {
  Results r;
  DBusMessageIter it;
  if (!dbus_message_iter_init(reply, &it)) return r;
  bus::ForEachEntry(&it, [&r](std::string_view key, DBusMessageIter* variant) {
    const int t = dbus_message_iter_get_arg_type(variant);
    if (t == DBUS_TYPE_UINT32 || t == DBUS_TYPE_INT32) {
      std::uint32_t v = 0;
      dbus_message_iter_get_basic(variant, &v);
      if (key == "width") r.width = v;
      if (key == "height") r.height = v;
      if (key == "stride") r.stride = v;
      if (key == "format") r.format = v;
    } else if (t == DBUS_TYPE_STRING && key == "type") {
      const char* v = nullptr;
      dbus_message_iter_get_basic(variant, &v);
      r.type = v;
    }
  });
  return r;
}

// Reads `fd` to its end into `out` (sized to what is expected; a longer answer is no image of
// KWin's), until `deadline`.
bool ReadAll(int fd, std::vector<std::uint8_t>* out,
             std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    std::uint8_t spare;
    const bool full = done == out->size();
    const ssize_t got =
        full ? ::read(fd, &spare, 1) : ::read(fd, out->data() + done, out->size() - done);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return false;
    if (got == 0) return done == out->size();
    if (full) return false;
    done += static_cast<std::size_t>(got);
  }
}

// One pixel of a row in KWin's format as RGBA (little-endian, as QImage stores 32-bit pixels).
void ToRgba(std::uint32_t format, const std::uint8_t* in, std::uint8_t* out) {
  switch (format) {
    case kFormatRgbx8888:
    case kFormatRgba8888:
    case kFormatRgba8888Premultiplied:
      std::memcpy(out, in, 4);
      break;
    default:  // B, G, R, A in memory
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = in[3];
      break;
  }
  if (format == kFormatRgb32 || format == kFormatRgbx8888) out[3] = 255;
  const bool premultiplied =
      format == kFormatArgb32Premultiplied || format == kFormatRgba8888Premultiplied;
  if (premultiplied && out[3] != 0 && out[3] != 255) {
    for (int c = 0; c < 3; ++c)
      out[c] = static_cast<std::uint8_t>(std::min(255, out[c] * 255 / out[3]));
  }
}

// The part of a w x h image of `surface` that shows `content`, in the image's pixels; the whole
// image where it is not the surface's (its two scales differ by more than a pixel's worth).
struct Crop {
  std::uint64_t x = 0, y = 0, width = 0, height = 0;
};
Crop CropOf(std::uint32_t w, std::uint32_t h, const Rect& surface, const Rect& content) {
  const Crop whole{0, 0, w, h};
  if (surface.width <= 0 || surface.height <= 0) return whole;
  const double sx = w / surface.width, sy = h / surface.height;
  if (std::abs(sx - sy) * std::max(surface.width, surface.height) > std::max(sx, sy)) return whole;
  const auto edge = [](double at, double scale, std::uint32_t size) {
    return static_cast<std::uint64_t>(std::clamp(std::lround(at * scale), 0L, static_cast<long>(size)));
  };
  const std::uint64_t x0 = edge(content.x - surface.x, sx, w);
  const std::uint64_t y0 = edge(content.y - surface.y, sy, h);
  const std::uint64_t x1 = edge(content.x + content.width - surface.x, sx, w);
  const std::uint64_t y1 = edge(content.y + content.height - surface.y, sy, h);
  if (x1 <= x0 || y1 <= y0) return whole;
  return {x0, y0, x1 - x0, y1 - y0};
}

bool Known(std::uint32_t format) {
  return format == kFormatRgb32 || format == kFormatArgb32 ||
         format == kFormatArgb32Premultiplied || format == kFormatRgbx8888 ||
         format == kFormatRgba8888 || format == kFormatRgba8888Premultiplied;
}

}  // namespace

std::shared_ptr<const Image> CaptureWindow(DBusConnection* bus, const std::string& id,
                                           const Rect& surface, const Rect& content,
                                           std::uint64_t width, std::uint64_t height,
                                           std::chrono::milliseconds wait) {
  if (bus == nullptr || width == 0 || height == 0 || width * height * 4 > kMaxBytes) return nullptr;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  const int read_end = fds[0];
  DBusMessage* m = dbus_message_new_method_call("org.kde.KWin", "/org/kde/KWin/ScreenShot2",
                                                "org.kde.KWin.ScreenShot2", "CaptureWindow");
  bool built = m != nullptr;
  if (built) {
    DBusMessageIter it, dict;
    dbus_message_iter_init_append(m, &it);
    const char* handle = id.c_str();
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &handle);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    AppendBool(&dict, "include-cursor", FALSE);
    AppendBool(&dict, "include-decoration", FALSE);
    AppendBool(&dict, "native-resolution", TRUE);
    dbus_message_iter_close_container(&it, &dict);
    built = dbus_message_iter_append_basic(&it, DBUS_TYPE_UNIX_FD, &fds[1]);
  }
  // The message holds a duplicate of the write end: KWin's copy is the only one left, so the
  // pipe ends when KWin has written the image.
  ::close(fds[1]);
  if (!built) {
    if (m != nullptr) dbus_message_unref(m);
    ::close(read_end);
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(
      bus, m, static_cast<int>(std::max<std::int64_t>(1, wait.count())), &error);
  dbus_message_unref(m);
  dbus_error_free(&error);
  if (reply == nullptr) {
    ::close(read_end);
    return nullptr;
  }
  const Results r = ReadResults(reply);
  dbus_message_unref(reply);
  const bool sized = r.width > 0 && r.height > 0 && r.stride >= r.width * 4 && Known(r.format) &&
                     static_cast<std::uint64_t>(r.stride) * r.height <= kMaxBytes;
  std::vector<std::uint8_t> raw(sized ? static_cast<std::size_t>(r.stride) * r.height : 0);
  const bool ok = sized && ReadAll(read_end, &raw, deadline);
  ::close(read_end);
  if (!ok) return nullptr;
  const Crop crop = CropOf(r.width, r.height, surface, content);
  auto image = std::make_shared<wl::RgbaImage>(static_cast<std::uint32_t>(width),
                                               static_cast<std::uint32_t>(height));
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  // The source row of the output row before (none before the first).
  std::uint64_t last_source = UINT64_MAX;
  for (std::uint64_t y = 0; y < height; ++y) {
    const std::uint64_t sy = crop.y + y * crop.height / height;
    std::uint8_t* out = image->rgba.data() + y * row_bytes;
    if (sy == last_source) {
      // A source row repeated (the image is scaled up): the row above holds it already.
      std::memcpy(out, out - row_bytes, row_bytes);
      continue;
    }
    last_source = sy;
    const std::uint8_t* row = raw.data() + sy * r.stride;
    for (std::uint64_t x = 0; x < width; ++x) {
      ToRgba(r.format, row + (crop.x + x * crop.width / width) * 4, out + x * 4);
    }
  }
  return image;
}

}  // namespace tactile::platform::kwin
