// Exports not built yet: they start the application object and return nothing.
#include "call.h"
#include "exports.h"

namespace tactile {
namespace {
napi_value Pending(napi_env env) {
  EnsureAppKit(*platform::OpenDesktop());
  return nullptr;
}
}  // namespace

napi_value IsTrusted(napi_env env, napi_callback_info) { return Pending(env); }
napi_value ListApps(napi_env env, napi_callback_info) { return Pending(env); }
napi_value Observe(napi_env env, napi_callback_info) { return Pending(env); }
napi_value Press(napi_env env, napi_callback_info) { return Pending(env); }
napi_value SetValue(napi_env env, napi_callback_info) { return Pending(env); }
napi_value PerformAction(napi_env env, napi_callback_info) { return Pending(env); }
napi_value ClickAt(napi_env env, napi_callback_info) { return Pending(env); }
napi_value Drag(napi_env env, napi_callback_info) { return Pending(env); }
napi_value TypeText(napi_env env, napi_callback_info) { return Pending(env); }
napi_value PressKey(napi_env env, napi_callback_info) { return Pending(env); }
napi_value Scroll(napi_env env, napi_callback_info) { return Pending(env); }
napi_value Paste(napi_env env, napi_callback_info) { return Pending(env); }

}  // namespace tactile
