#include "platform/png_encode.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>

namespace tactile::platform {
namespace {

void WriteToVector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  bool grown = true;
  try {
    out->insert(out->end(), data, data + length);
  } catch (...) {  // an exception must not unwind through libpng's C frames
    grown = false;
  }
  if (!grown) png_error(png, "out of memory");
}

void NoFlush(png_structp) {}

// libpng reports errors by longjmp; nothing with a destructor may live in this frame.
bool Encode(png_structp png, png_infop info, std::uint32_t width, std::uint32_t height,
            const std::uint8_t* pixels, std::vector<std::uint8_t>* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, WriteToVector, NoFlush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Window captures are large, mostly flat, and scaled up by repeating rows: each row as its
  // difference to the one above, run-length deflate at its fastest level, encodes in a fraction
  // of the default's time at about its size.
  png_set_compression_level(png, 1);
  png_set_compression_strategy(png, Z_RLE);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(pixels + stride * y));
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

bool EncodeRgbaPng(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba,
                   std::vector<std::uint8_t>* out) {
  out->clear();
  if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) {
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  bool ok = info != nullptr && Encode(png, info, width, height, rgba.data(), out);
  png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  if (!ok) out->clear();
  return ok;
}

}  // namespace tactile::platform
