// The front window of another application: which process a bundle id names, its first
// accessibility window, that window's frame and window-list number, and the conversion that maps
// accessibility positions of its elements into the space of that frame.
//
// Everything here runs on the calling thread and reads the system lists afresh on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ax.h"
#include "codes.h"
#include "platform/desktop.h"

namespace tactile {

// How an accessibility position (x, y) of an element of size (w, h) maps into window-frame space,
// with H the primary screen's height: 0 gives (x, H - y), 1 gives (x, H - y - h), 2 leaves the
// point unchanged. Any other value converts like 0.
using FlipMode = std::int32_t;

struct FrontWindow {
  std::int32_t pid = 0;
  AxElement app_element;     // owned; released after the window element
  AxElement window_element;  // owned; the first entry of the application's "AXWindows"
  platform::Rect frame;
  std::uint32_t window_id = 0;  // window-list number, 0 when no entry was chosen
  FlipMode flip_mode = 0;
  double screen_height = 0;
  bool has_frame = false;
  // Device pixels per accessibility unit: a toolkit drawn at an integer scale (GTK 3 at
  // GDK_SCALE=2) gives its accessibility extents in its own logical pixels while the window list
  // gives device pixels; positions and sizes are multiplied by this to land in the frame's space.
  double scale = 1;
  // Added to accessibility positions: the frame's origin where the toolkit gives positions
  // relative to its window (GTK 4, which knows no screen coordinates: its window is at 0, 0), as
  // the desktop says (AxPositionsRelativeToWindow).
  platform::Point origin;
};

// The pid of the running application whose bundle id is exactly `bundle_id`: a regular
// application wins wherever it is listed, otherwise the first listed one. 0 when none matches or
// the id is absent or empty.
std::int32_t PidForBundle(platform::Desktop& desktop, const std::optional<std::string>& bundle_id);

// The integer scale (2 to 4) that turns the window's accessibility size into its window-list
// size, within a pixel per unit of scale each way; 1 when there is none.
double ScaleBetween(platform::Size ax_size, const platform::Rect& window_rect);

// Finds the application and its first window. Fails with APP_NOT_RUNNING (bundle id absent or
// empty, checked before trust; or no such application), ACCESSIBILITY_DENIED (not trusted; or the
// window list read was refused with -25211 or -25204) or NO_WINDOW (window list unreadable or
// empty). A failure leaves nothing to release; on success the record owns both elements. On a
// desktop whose accessibility positions lie in window-list space the flip mode is always 2; where
// they are relative to the window, the frame comes from the window list alone (without an entry
// there is no frame, and positions are left out).
Result<FrontWindow> OpenFront(platform::Desktop& desktop,
                              const std::optional<std::string>& bundle_id);

// Releases the window element, then the application element.
void FrontRelease(FrontWindow& front);

// "AXPosition" / "AXSize" of an element, when readable as a point / size.
bool CopyPoint(platform::Desktop& desktop, platform::Element element, platform::Point* out);
bool CopySize(platform::Desktop& desktop, platform::Element element, platform::Size* out);

// The largest suitable on-screen window-list entry of `pid` (layer 0, visible, at least 48 by
// 48; the front-most among equals).
bool CopyQuartzWindow(platform::Desktop& desktop, std::int32_t pid, platform::Rect* rect,
                      std::uint32_t* number);

// Height of the primary screen, 0 with no screen.
double PrimaryScreenHeight(platform::Desktop& desktop);

platform::Point ConvertPoint(FlipMode mode, double x, double y, double w, double h,
                             double screen_height);

// The mode whose conversion of the accessibility position lands nearest the window-list origin;
// ties keep the lower mode.
FlipMode ChooseFlip(platform::Point ax_position, platform::Size ax_size,
                    const platform::Rect& window_rect, double screen_height);

// Nearest integer, halves away from zero; NaN gives 0 and the range is clamped.
std::int64_t RoundToInteger(double v);

}  // namespace tactile
