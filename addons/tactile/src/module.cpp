// Module entry points: Node-API asks for the API version the module is built for, then calls the
// registration function, which puts the fourteen functions on the exports object.
#include <node_api.h>

#include <exception>

#include "call.h"
#include "codes.h"
#include "exports.h"

namespace tactile {
namespace {

// A C++ exception must never unwind into the JavaScript engine; one that escapes a callback
// (only an allocation failure can) is reported like any other failure, as a thrown code word.
template <napi_callback Callback>
napi_value Guarded(napi_env env, napi_callback_info info) {
  try {
    return Callback(env, info);
  } catch (...) {
    return Throw(env, kAxError);
  }
}

void Export(napi_env env, napi_value exports, const char* name, napi_callback callback) {
  napi_value fn = nullptr;
  napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &fn);
  napi_set_named_property(env, exports, name, fn);
}

napi_value Init(napi_env env, napi_value exports) {
  Export(env, exports, "isTrusted", Guarded<IsTrusted>);
  Export(env, exports, "listApps", Guarded<ListApps>);
  Export(env, exports, "observe", Guarded<Observe>);
  Export(env, exports, "windowFrame", Guarded<WindowFrame>);
  Export(env, exports, "captureWindow", Guarded<CaptureWindow>);
  Export(env, exports, "press", Guarded<Press>);
  Export(env, exports, "setValue", Guarded<SetValue>);
  Export(env, exports, "performAction", Guarded<PerformAction>);
  Export(env, exports, "clickAt", Guarded<ClickAt>);
  Export(env, exports, "drag", Guarded<Drag>);
  Export(env, exports, "typeText", Guarded<TypeText>);
  Export(env, exports, "pressKey", Guarded<PressKey>);
  Export(env, exports, "scroll", Guarded<Scroll>);
  Export(env, exports, "paste", Guarded<Paste>);
  return exports;
}

}  // namespace
}  // namespace tactile

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return NAPI_VERSION; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return tactile::Init(env, exports);
}

}  // extern "C"
