// captureWindow: a PNG of one on-screen window at twice its size in points.
//
// The platform answers through two completion handlers on its own threads: the content handler
// finds the window and asks for the screenshot, the screenshot handler encodes it. The call waits
// for the one signal of a capture for at most 4 seconds. The outcome and the semaphore are shared
// by the call and both handlers, so a handler that finishes after the call gave up still writes
// into live memory; its result is dropped with the last holder.
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "call.h"
#include "codes.h"
#include "counting_semaphore.h"
#include "exports.h"
#include "front_window.h"

namespace tactile {
namespace {

constexpr auto kCaptureWait = std::chrono::seconds(4);
constexpr double kPixelsPerPoint = 2;

struct Outcome {
  std::vector<std::uint8_t> png;  // empty unless the capture succeeded
  std::string error;              // a code word, empty unless it failed
};

struct CaptureState {
  Semaphore done{0};
  // Published once by the handler that ends the capture, taken once by the call: one atomic
  // exchange each way, so the call sees either the whole outcome or none.
  std::atomic<Outcome*> outcome{nullptr};

  ~CaptureState() { delete outcome.load(); }

  void Finish(std::unique_ptr<Outcome> result) {
    delete outcome.exchange(result.release());
    done.Signal();
  }
  void Fail(const char* code) {
    auto result = std::make_unique<Outcome>();
    result->error = code;
    Finish(std::move(result));
  }
  std::unique_ptr<Outcome> Take() { return std::unique_ptr<Outcome>(outcome.exchange(nullptr)); }
};

std::uint64_t PixelSide(double points) {
  const std::int64_t pixels = RoundToInteger(points * kPixelsPerPoint);
  return pixels < 1 ? 1 : static_cast<std::uint64_t>(pixels);
}

void OnImage(const std::shared_ptr<platform::Desktop>& desktop,
             const std::shared_ptr<CaptureState>& state,
             const std::shared_ptr<const platform::Image>& image) {
  if (!image) return state->Fail(kCaptureEmpty);
  auto result = std::make_unique<Outcome>();
  if (!desktop->EncodePng(*image, &result->png) || result->png.empty()) {
    return state->Fail(kCaptureEncode);
  }
  state->Finish(std::move(result));
}

void OnContent(const std::shared_ptr<platform::Desktop>& desktop,
               const std::shared_ptr<CaptureState>& state, std::uint32_t window_id,
               const std::optional<platform::ShareableContent>& content, bool failed) {
  const platform::ShareableWindow* window = nullptr;
  if (content) {
    for (const platform::ShareableWindow& w : content->windows) {
      if (w.window_id == window_id) {
        window = &w;
        break;
      }
    }
  }
  if (window == nullptr) return state->Fail(failed ? kCaptureDenied : kNoWindow);
  platform::CaptureConfig config;
  config.width = PixelSide(window->frame.width);
  config.height = PixelSide(window->frame.height);
  config.shows_cursor = false;
  desktop->CaptureImage(*window, config,
                        [desktop, state](std::shared_ptr<const platform::Image> image, bool) {
                          OnImage(desktop, state, image);
                        });
}

}  // namespace

napi_value CaptureWindow(napi_env env, napi_callback_info info) {
  const std::shared_ptr<platform::Desktop> desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  const CallArgs args(env, info, 1);
  const auto window_id = static_cast<std::uint32_t>(args.Int(0, 0));
  if (window_id == 0) return Throw(env, kNoWindow);

  auto state = std::make_shared<CaptureState>();
  desktop->GetShareableContent(
      /*exclude_desktop_windows=*/false, /*on_screen_windows_only=*/true,
      [desktop, state, window_id](const std::optional<platform::ShareableContent>& content,
                                  bool failed) {
        OnContent(desktop, state, window_id, content, failed);
      });
  // Whether the wait ended by the signal or by the time-out, the outcome slot decides.
  (void)state->done.WaitFor(kCaptureWait);
  const std::unique_ptr<Outcome> outcome = state->Take();
  if (outcome && !outcome->png.empty()) {
    napi_value buffer = nullptr;
    void* data = nullptr;
    napi_create_buffer_copy(env, outcome->png.size(), outcome->png.data(), &data, &buffer);
    return buffer;
  }
  if (outcome && !outcome->error.empty()) return Throw(env, outcome->error);
  return Throw(env, kCaptureTimeout);
}

}  // namespace tactile
