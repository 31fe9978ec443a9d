// isTrusted, listApps, observe and the element actions press, setValue and performAction.
#include <nlohmann/json.hpp>
#include <string>

#include "call.h"
#include "exports.h"
#include "tree.h"
#include "platform/utf16.h"

namespace tactile {
namespace {

// The result of an element action: "ok", or the code word for accessibility error `err`.
napi_value ActionResult(napi_env env, int err, const char* prefix) {
  if (err == platform::kAxSuccess) return Ok(env);
  if (err == platform::kAxErrorApiDisabled || err == platform::kAxErrorCannotComplete) {
    return Throw(env, kAccessibilityDenied);
  }
  return Throw(env, prefix + std::to_string(err));
}

}  // namespace

napi_value IsTrusted(napi_env env, napi_callback_info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  return Boolean(env, desktop->IsProcessTrusted());
}

napi_value ListApps(napi_env env, napi_callback_info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  nlohmann::json apps = nlohmann::json::array();
  for (const platform::RunningApp& app : desktop->RunningApplications()) {
    if (app.bundle_id.empty() || app.localized_name.empty()) continue;
    nlohmann::json entry = {{"id", app.bundle_id},
                            {"displayName", app.localized_name},
                            {"pid", app.pid},
                            {"isRunning", true},
                            {"policy", app.activation_policy}};
    if (!app.bundle_path.empty()) entry["path"] = app.bundle_path;
    apps.push_back(std::move(entry));
  }
  return JsonResult(env, apps);
}

napi_value Observe(napi_env env, napi_callback_info info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  const CallArgs args(env, info, 1);
  auto front = OpenFront(*desktop, args.String(0));
  if (!front) return Throw(env, front.error());

  nlohmann::json elements = nlohmann::json::array();
  std::int64_t counter = 0;
  Walk(*desktop, front->window_element.get(), *front, 0, counter, elements);
  const auto title = StringAttr(*desktop, front->window_element.get(), "AXTitle");

  nlohmann::json window = {
      {"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}, {"windowId", front->window_id}};
  if (front->has_frame) {
    window["x"] = RoundToInteger(front->frame.x);
    window["y"] = RoundToInteger(front->frame.y);
    window["width"] = RoundToInteger(front->frame.width);
    window["height"] = RoundToInteger(front->frame.height);
  }
  if (title) window["title"] = Utf16ToUtf8(*title);
  FrontRelease(*front);
  return JsonResult(env, {{"window", std::move(window)}, {"elements", std::move(elements)}});
}

napi_value Press(napi_env env, napi_callback_info info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  const CallArgs args(env, info, 2);
  auto target = Resolve(*desktop, args.String(0), args.Int(1, -1));
  if (!target) return Throw(env, target.error());
  const int err = desktop->PerformAction(target->element.get(), "AXPress");
  target->element.reset();
  FrontRelease(target->front);
  return ActionResult(env, err, "AX_PRESS_");
}

napi_value SetValue(napi_env env, napi_callback_info info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  const CallArgs args(env, info, 3);
  const auto bundle_id = args.String(0);
  const std::int32_t index = args.Int(1, -1);
  platform::SetValue text;
  text.type = platform::SetValue::Type::kString;
  text.string = Utf8ToUtf16(args.String(2).value_or(""));
  auto target = Resolve(*desktop, bundle_id, index);
  if (!target) return Throw(env, target.error());
  platform::SetValue focus;
  focus.type = platform::SetValue::Type::kBoolean;
  focus.boolean = true;
  (void)desktop->SetAttributeValue(target->element.get(), "AXFocused", focus);
  const int err = desktop->SetAttributeValue(target->element.get(), "AXValue", text);
  target->element.reset();
  FrontRelease(target->front);
  return ActionResult(env, err, "AX_SET_");
}

napi_value PerformAction(napi_env env, napi_callback_info info) {
  const auto desktop = platform::OpenDesktop();
  EnsureAppKit(*desktop);
  const CallArgs args(env, info, 3);
  const auto bundle_id = args.String(0);
  const std::int32_t index = args.Int(1, -1);
  const auto action = args.String(2);
  if (!action || action->empty()) return Throw(env, kActionMissing);
  auto target = Resolve(*desktop, bundle_id, index);
  if (!target) return Throw(env, target.error());
  const int err = desktop->PerformAction(target->element.get(), *action);
  target->element.reset();
  FrontRelease(target->front);
  return ActionResult(env, err, "AX_ACTION_");
}

}  // namespace tactile
