// Screen capture of the fake desktop: windows and their frames come from the scenario, images
// are filled with one colour, and both handlers answer on threads of their own, as the real
// platform does, so the add-on's waiting and its late-answer handling are exercised for real.
#include <chrono>
#include <thread>

#include "platform/fake/fake_desktop.h"
#include "platform/png_encode.h"

namespace tactile::platform {
namespace {

using nlohmann::json;

// Larger captures are answered without an image rather than with gigabytes of pixels.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 26;

class FakeImage final : public Image {
 public:
  FakeImage(std::uint32_t w, std::uint32_t h, const std::uint8_t rgba[4])
      : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 4) {
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      for (int k = 0; k < 4; ++k) pixels[i + k] = rgba[k];
    }
  }
  std::uint32_t width, height;
  std::vector<std::uint8_t> pixels;
};

const json& CaptureSection(const json& scenario) {
  static const json kNone = json::object();
  auto it = scenario.find("capture");
  return it != scenario.end() && it->is_object() ? *it : kNone;
}

bool Flag(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

double Num(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

}  // namespace

void FakeDesktop::GetShareableContent(bool exclude_desktop_windows, bool on_screen_windows_only,
                                      ContentHandler handler) {
  log_.Write({{"capture", "content"},
              {"excludeDesktopWindows", exclude_desktop_windows},
              {"onScreenWindowsOnly", on_screen_windows_only}});
  const json& capture = CaptureSection(scenario_);
  const bool failed = Flag(capture, "error");
  std::optional<ShareableContent> content;
  if (!failed) {
    content.emplace();
    auto it = capture.find("windows");
    if (it != capture.end() && it->is_array()) {
      for (const json& w : *it) {
        ShareableWindow win;
        win.window_id = w.is_object() && w.contains("id") && w["id"].is_number()
                            ? static_cast<std::uint32_t>(w["id"].get<std::int64_t>())
                            : 0;
        const json& frame = w.is_object() && w.contains("frame") ? w["frame"] : json();
        win.frame =
            Rect{Num(frame, "x"), Num(frame, "y"), Num(frame, "width"), Num(frame, "height")};
        content->windows.push_back(std::move(win));
      }
    }
  }
  const auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(Num(capture, "delayMs")));
  // The thread holds the desktop: the handler may call back into it after the call returned.
  std::thread([self = shared_from_this(), handler = std::move(handler),
               content = std::move(content), failed, delay] {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    handler(content, failed);
  }).detach();
}

void FakeDesktop::CaptureImage(const ShareableWindow& window, const CaptureConfig& config,
                               ImageHandler handler) {
  log_.Write({{"capture", "image"},
              {"windowId", window.window_id},
              {"width", config.width},
              {"height", config.height},
              {"showsCursor", config.shows_cursor}});
  const json& capture = CaptureSection(scenario_);
  std::shared_ptr<const Image> image;
  if (!Flag(capture, "noImage") && config.width > 0 && config.height > 0 &&
      config.width <= kMaxPixels / config.height) {
    std::uint8_t rgba[4] = {51, 102, 153, 255};
    auto it = capture.find("pixel");
    if (it != capture.end() && it->is_array() && it->size() == 4) {
      for (int k = 0; k < 4; ++k) {
        if ((*it)[k].is_number_integer()) rgba[k] = static_cast<std::uint8_t>((*it)[k].get<int>());
      }
    }
    image = std::make_shared<FakeImage>(static_cast<std::uint32_t>(config.width),
                                        static_cast<std::uint32_t>(config.height), rgba);
  }
  std::thread([self = shared_from_this(), handler = std::move(handler), image = std::move(image)] {
    handler(image, false);
  }).detach();
}

bool FakeDesktop::EncodePng(const Image& image, std::vector<std::uint8_t>* out) {
  out->clear();
  if (Flag(CaptureSection(scenario_), "encodeFails")) return false;
  const auto* fake = dynamic_cast<const FakeImage*>(&image);
  if (fake == nullptr) return false;
  return EncodeRgbaPng(fake->width, fake->height, fake->pixels, out);
}

}  // namespace tactile::platform
