// Window capture on KWin through its screenshot interface (org.kde.KWin.ScreenShot2,
// CaptureWindow), where the window's stream (kwin_screencast.h) is not granted or gives nothing:
// KWin renders one window by itself, covered or not, and writes its pixels into a pipe the caller
// hands over. KWin answers only programs that a .desktop file lists for it
// (X-KDE-DBUS-Restricted-Interfaces), and only while it composites with OpenGL.
//
// Thread safety: as the connection it is given (the desktop lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/desktop.h"

struct DBusConnection;

namespace tactile::platform::kwin {

// The pixels of window `id` (KWin's internal id) without KWin's decoration, as the screen's own
// pixels (so an output scaled by two gives twice the logical size at once), scaled to width x
// height by repeating or skipping pixels; null when KWin refuses, does not answer within `wait`, or
// gives nothing. KWin renders the client's whole surface, `surface` (its buffer geometry), which
// holds a client-side shadow where the toolkit draws one (GTK 4): only the part `content` of it
// (the window's own area, in the same logical coordinates) is kept. An image that is not the
// surface's size is taken whole.
std::shared_ptr<const Image> CaptureWindow(DBusConnection* bus, const std::string& id,
                                           const Rect& surface, const Rect& content,
                                           std::uint64_t width, std::uint64_t height,
                                           std::chrono::milliseconds wait);

}  // namespace tactile::platform::kwin
