// Window capture from the X server: the window's own pixels read with XGetImage (parts covered
// by other windows show what the server has there, as on any X server without compositing;
// parts past the screen's edge, which the server cannot read, are transparent),
// scaled to the size the caller asks for by repeating pixels, and encoded as PNG.
//
// Thread safety: called under the desktop lock (linux_desktop.h) on the shared connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/desktop.h"
#include "platform/x11/linux_x11.h"

namespace tactile::platform::xcapture {

// The viewable top-level windows of applications, with their X window ids and frames; none when
// the display is gone.
std::optional<ShareableContent> Windows(Display* display);

// The window's pixels at `width` x `height`; null when the window cannot be read (gone, not
// viewable, wholly off the screen) or the size is beyond kMaxPixels.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 26;
std::shared_ptr<const Image> Capture(Display* display, x11::WindowId window, std::uint64_t width,
                                     std::uint64_t height);

// PNG bytes of an image made by Capture.
bool EncodePng(const Image& image, std::vector<std::uint8_t>* out);

}  // namespace tactile::platform::xcapture
