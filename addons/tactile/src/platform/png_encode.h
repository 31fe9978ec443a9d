// PNG encoding of an 8-bit RGBA image with libpng, into memory: the "up" row filter and
// run-length deflate at level 1 (speed first: a 2560 by 1600 window capture encodes in tens of
// milliseconds).
#pragma once

#include <cstdint>
#include <vector>

namespace tactile::platform {

// Encodes `width` x `height` pixels of `rgba` (4 bytes each, rows top to bottom, no padding) as
// one PNG image into `out`. Returns false (and leaves `out` empty) when libpng fails or the
// pixel buffer does not match the size.
bool EncodeRgbaPng(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba,
                   std::vector<std::uint8_t>* out);

}  // namespace tactile::platform
