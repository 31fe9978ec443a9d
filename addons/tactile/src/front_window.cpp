#include "front_window.h"

#include <cmath>

namespace tactile {
namespace {

constexpr float kMessagingTimeoutSeconds = 2.0f;
constexpr double kMinWindowSide = 48;

bool IsDenied(int ax_error) {
  return ax_error == platform::kAxErrorApiDisabled || ax_error == platform::kAxErrorCannotComplete;
}

}  // namespace

std::int64_t RoundToInteger(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9.2233720368547748e18) return INT64_MAX;
  if (r <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<std::int64_t>(r);
}

std::int32_t PidForBundle(platform::Desktop& desktop, const std::optional<std::string>& bundle_id) {
  if (!bundle_id || bundle_id->empty()) return 0;
  std::int32_t remembered = 0;
  for (const platform::RunningApp& app : desktop.RunningApplications()) {
    if (app.bundle_id != *bundle_id) continue;
    if (app.activation_policy == 0) return app.pid;
    if (remembered == 0) remembered = app.pid;
  }
  return remembered;
}

bool CopyPoint(platform::Desktop& desktop, platform::Element element, platform::Point* out) {
  AxValue value(desktop);
  if (CopyAttribute(desktop, element, "AXPosition", value) != platform::kAxSuccess) return false;
  if (value->type != platform::AttrValue::Type::kPoint) return false;
  *out = value->point;
  return true;
}

bool CopySize(platform::Desktop& desktop, platform::Element element, platform::Size* out) {
  AxValue value(desktop);
  if (CopyAttribute(desktop, element, "AXSize", value) != platform::kAxSuccess) return false;
  if (value->type != platform::AttrValue::Type::kSize) return false;
  *out = value->size;
  return true;
}

bool CopyQuartzWindow(platform::Desktop& desktop, std::int32_t pid, platform::Rect* rect,
                      std::uint32_t* number) {
  const auto list = desktop.CopyWindowList(
      platform::kWindowListOnScreenOnly | platform::kWindowListExcludeDesktopElements, 0);
  if (!list) return false;
  bool found = false;
  double best_area = 0;
  for (const platform::WindowListEntry& e : *list) {
    if (e.owner_pid != pid || e.layer != 0 || !(e.alpha > 0)) continue;
    if (!(e.bounds.width >= kMinWindowSide && e.bounds.height >= kMinWindowSide)) continue;
    const double area = e.bounds.width * e.bounds.height;
    if (found && !(area > best_area)) continue;
    found = true;
    best_area = area;
    *rect = e.bounds;
    *number = e.number;
  }
  return found;
}

double PrimaryScreenHeight(platform::Desktop& desktop) {
  const auto screens = desktop.Screens();
  return screens.empty() ? 0 : screens.front().height;
}

platform::Point ConvertPoint(FlipMode mode, double x, double y, double w, double h,
                             double screen_height) {
  switch (mode) {
    case 1:
      return {x, screen_height - y - h};
    case 2:
      return {x, y};
    default:
      return {x, screen_height - y};
  }
}

FlipMode ChooseFlip(platform::Point ax_position, platform::Size ax_size,
                    const platform::Rect& window_rect, double screen_height) {
  FlipMode best = 0;
  double best_distance = 1e12;
  for (FlipMode mode = 0; mode <= 2; ++mode) {
    const platform::Point p = ConvertPoint(mode, ax_position.x, ax_position.y, ax_size.width,
                                           ax_size.height, screen_height);
    const double dx = p.x - window_rect.x;
    const double dy = p.y - window_rect.y;
    const double distance = dx * dx + dy * dy;
    if (distance < best_distance) {
      best_distance = distance;
      best = mode;
    }
  }
  return best;
}

double ScaleBetween(platform::Size ax_size, const platform::Rect& window_rect) {
  if (!(ax_size.width > 0 && ax_size.height > 0)) return 1;
  for (int k = 2; k <= 4; ++k) {
    if (std::fabs(window_rect.width - k * ax_size.width) <= k &&
        std::fabs(window_rect.height - k * ax_size.height) <= k) {
      return k;
    }
  }
  return 1;
}

Result<FrontWindow> OpenFront(platform::Desktop& desktop,
                              const std::optional<std::string>& bundle_id) {
  FrontWindow front;
  if (!bundle_id || bundle_id->empty()) return std::unexpected(kAppNotRunning);
  if (!desktop.IsProcessTrusted()) return std::unexpected(kAccessibilityDenied);
  front.pid = PidForBundle(desktop, bundle_id);
  if (front.pid <= 0) return std::unexpected(kAppNotRunning);

  front.app_element = AxElement(desktop, desktop.CreateApplicationElement(front.pid));
  desktop.SetMessagingTimeout(front.app_element.get(), kMessagingTimeoutSeconds);
  {
    AxValue windows(desktop);
    const int err = CopyAttribute(desktop, front.app_element.get(), "AXWindows", windows);
    if (IsDenied(err)) return std::unexpected(kAccessibilityDenied);
    if (err != platform::kAxSuccess || windows->type != platform::AttrValue::Type::kArray ||
        windows->elements.empty()) {
      return std::unexpected(kNoWindow);
    }
    front.window_element = RetainElement(desktop, windows->elements.front());
  }
  desktop.SetMessagingTimeout(front.window_element.get(), kMessagingTimeoutSeconds);
  front.screen_height = PrimaryScreenHeight(desktop);

  platform::Point ax_position;
  platform::Size ax_size;
  const bool ax_known = CopyPoint(desktop, front.window_element.get(), &ax_position) &&
                        CopySize(desktop, front.window_element.get(), &ax_size);
  platform::Rect rect;
  std::uint32_t number = 0;
  // Where accessibility positions already lie in the window list's space nothing is guessed:
  // every element keeps its position (mode 2).
  const bool in_window_space = desktop.AxPositionsInWindowSpace();
  // Positions relative to the window are placed at the frame; without a frame they have no place
  // on the screen, and are left out.
  const bool window_relative =
      in_window_space && desktop.AxPositionsRelativeToWindow(front.window_element.get());
  if (CopyQuartzWindow(desktop, front.pid, &rect, &number)) {
    front.frame = rect;
    front.has_frame = true;
    if (in_window_space) {
      front.flip_mode = 2;
      if (ax_known) front.scale = ScaleBetween(ax_size, rect);
      if (window_relative) front.origin = desktop.WindowRelativeOrigin(front.window_element.get(), rect);
    } else {
      front.flip_mode = ax_known ? ChooseFlip(ax_position, ax_size, rect, front.screen_height) : 0;
    }
    front.window_id = number;
  } else if (ax_known && !window_relative) {
    front.flip_mode = in_window_space ? 2 : 0;
    const platform::Point p = ConvertPoint(front.flip_mode, ax_position.x, ax_position.y,
                                           ax_size.width, ax_size.height, front.screen_height);
    front.frame = platform::Rect{p.x, p.y, ax_size.width, ax_size.height};
    front.has_frame = true;
  } else if (in_window_space) {
    front.flip_mode = 2;
  }
  return front;
}

void FrontRelease(FrontWindow& front) {
  front.window_element.reset();
  front.app_element.reset();
}

}  // namespace tactile
