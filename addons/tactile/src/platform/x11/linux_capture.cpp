#include "platform/x11/linux_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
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
  // Only the part of the window on the screen can be read (the server refuses a read that
  // reaches past the root window's edge); the rest of the image stays transparent.
  int root_x = 0, root_y = 0;
  Window child = 0;
  if (XTranslateCoordinates(d, window, attrs.root, 0, 0, &root_x, &root_y, &child) == 0) {
    return nullptr;
  }
  XWindowAttributes root;
  if (XGetWindowAttributes(d, attrs.root, &root) == 0) return nullptr;
  const int left = std::max(0, -root_x);
  const int top = std::max(0, -root_y);
  const int right = std::min(attrs.width, root.width - root_x);
  const int bottom = std::min(attrs.height, root.height - root_y);
  if (right <= left || bottom <= top) return nullptr;  // wholly off the screen
  const ImageOwner source{XGetImage(d, window, left, top, static_cast<unsigned>(right - left),
                                    static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap)};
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
    if (sy < top || sy >= bottom) continue;  // off the screen: transparent (zeroed)
    const auto* row = reinterpret_cast<const std::uint32_t*>(
        img->data + static_cast<std::size_t>(sy - top) * img->bytes_per_line);
    for (std::uint64_t x = 0; x < width; ++x, dst += 4) {
      const int sx = static_cast<int>(column[x]);
      if (sx < left || sx >= right) continue;
      const unsigned long pixel =
          direct32 ? row[sx - left] : XGetPixel(img, sx - left, sy - top);
      dst[0] = red.Of(pixel);
      dst[1] = green.Of(pixel);
      dst[2] = blue.Of(pixel);
      dst[3] = 255;  // what the screen shows is opaque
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
