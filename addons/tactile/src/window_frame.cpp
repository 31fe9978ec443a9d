// windowFrame: the frame of an application's front window, in integers.
#include <nlohmann/json.hpp>

#include "call.h"
#include "exports.h"
#include "front_window.h"

namespace tactile {

napi_value WindowFrame(napi_env env, napi_callback_info info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  const CallArgs args(env, info, 1);
  auto front = OpenFront(*desktop, args.String(0));
  if (!front) return Throw(env, front.error());
  if (!front->has_frame) {
    FrontRelease(*front);
    return Throw(env, kNoWindow);
  }
  const nlohmann::json frame = {{"x", RoundToInteger(front->frame.x)},
                                {"y", RoundToInteger(front->frame.y)},
                                {"width", RoundToInteger(front->frame.width)},
                                {"height", RoundToInteger(front->frame.height)}};
  FrontRelease(*front);
  return JsonResult(env, frame);
}

}  // namespace tactile
