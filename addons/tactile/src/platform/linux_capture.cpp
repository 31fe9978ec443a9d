#include "platform/linux_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <cstring>

#include "platform/png_encode.h"

namespace tactile::platform::xcapture {
namespace {

class PixelImage final : public Image {
 public:
  PixelImage(std::uint32_t w, std::uint32_t h)
      : width(w), height(h), rgba(static_cast<std::size_t>(w) * h * 4) {}
  std::uint32_t width, height;
  std::vector<std::uint8_t> rgba;
};

// One colour channel of a pixel value: where it sits and how many bits it has.
struct ChannelMask {
  explicit ChannelMask(unsigned long mask)
      : mask(mask), shift(mask == 0 ? 0 : std::countr_zero(mask)), bits(std::popcount(mask)) {}
  // The channel scaled to 8 bits.
  std::uint8_t Of(unsigned long pixel) const {
    if (mask == 0) return 0;
    const unsigned long v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    return static_cast<std::uint8_t>(v * 255 / ((1ul << bits) - 1));
  }
  unsigned long mask;
  int shift;
  int bits;
};

struct ImageOwner {
  XImage* image;
  ~ImageOwner() {
    if (image != nullptr) XDestroyImage(image);
  }
};

}  // namespace

std::optional<ShareableContent> Windows(Display* d) {
  if (d == nullptr || x11::Lost(d)) return std::nullopt;
  ShareableContent content;
  for (const x11::ClientWindow& w : x11::ClientWindows(d)) {
    ShareableWindow sw;
    sw.window_id = static_cast<std::uint32_t>(w.id);
    sw.frame = w.bounds;
    content.windows.push_back(std::move(sw));
  }
  if (x11::Lost(d)) return std::nullopt;
  return content;
}

std::shared_ptr<const Image> Capture(Display* d, x11::WindowId window, std::uint64_t width,
                                     std::uint64_t height) {
  if (d == nullptr || x11::Lost(d) || width == 0 || height == 0 || width > kMaxPixels / height) {
    return nullptr;
  }
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, window, &attrs) == 0 || attrs.map_state != IsViewable ||
      attrs.width <= 0 || attrs.height <= 0) {
    return nullptr;
  }
  const ImageOwner source{XGetImage(d, window, 0, 0, static_cast<unsigned>(attrs.width),
                                    static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap)};
  if (source.image == nullptr) return nullptr;
  XImage* img = source.image;
  const ChannelMask red(img->red_mask != 0 ? img->red_mask : attrs.visual->red_mask);
  const ChannelMask green(img->green_mask != 0 ? img->green_mask : attrs.visual->green_mask);
  const ChannelMask blue(img->blue_mask != 0 ? img->blue_mask : attrs.visual->blue_mask);
  const bool direct32 = img->bits_per_pixel == 32 && img->byte_order == LSBFirst;

  auto out = std::make_shared<PixelImage>(static_cast<std::uint32_t>(width),
                                          static_cast<std::uint32_t>(height));
  const std::uint64_t src_w = static_cast<std::uint64_t>(attrs.width);
  const std::uint64_t src_h = static_cast<std::uint64_t>(attrs.height);
  std::vector<std::uint32_t> column(width);
  for (std::uint64_t x = 0; x < width; ++x) {
    column[x] = static_cast<std::uint32_t>(x * src_w / width);
  }
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  int previous_sy = -1;
  for (std::uint64_t y = 0; y < height; ++y) {
    std::uint8_t* dst = out->rgba.data() + stride * y;
    const int sy = static_cast<int>(y * src_h / height);
    if (sy == previous_sy) {  // a repeated row: copy the one just made
      std::memcpy(dst, dst - stride, stride);
      continue;
    }
    previous_sy = sy;
    const auto* row = reinterpret_cast<const std::uint32_t*>(
        img->data + static_cast<std::size_t>(sy) * img->bytes_per_line);
    for (std::uint64_t x = 0; x < width; ++x) {
      const unsigned long pixel = direct32 ? row[column[x]] : XGetPixel(img, column[x], sy);
      *dst++ = red.Of(pixel);
      *dst++ = green.Of(pixel);
      *dst++ = blue.Of(pixel);
      *dst++ = 255;  // what the screen shows is opaque
    }
  }
  return out;
}

bool EncodePng(const Image& image, std::vector<std::uint8_t>* out) {
  out->clear();
  const auto* pixels = dynamic_cast<const PixelImage*>(&image);
  if (pixels == nullptr) return false;
  return EncodeRgbaPng(pixels->width, pixels->height, pixels->rgba, out);
}

}  // namespace tactile::platform::xcapture
