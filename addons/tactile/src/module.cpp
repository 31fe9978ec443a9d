// Module entry points: Node-API asks for the API version the module is built for, then calls the
// registration function, which puts the fourteen functions on the exports object.
#include <dlfcn.h>
#include <node_api.h>

#include <exception>

#include "call.h"
#include "codes.h"
#include "drain.h"
#include "exports.h"

namespace tactile {
namespace {

// A C++ exception must never unwind into the JavaScript engine; one that escapes a callback
// (only an allocation failure can) is reported like any other failure, as a thrown code word.
template <napi_callback Callback>
napi_value Guarded(napi_env env, napi_callback_info info) {
  try {
    napi_value result = Callback(env, info);
    KeepDraining(env);
    return result;
  } catch (...) {
    return Throw(env, kAxError);
  }
}

void Export(napi_env env, napi_value exports, const char* name, napi_callback callback) {
  napi_value fn = nullptr;
  napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &fn);
  napi_set_named_property(env, exports, name, fn);
}

// Keeps the module loaded until the process ends. Node unloads an add-on when the last
// environment that loaded it (a worker's) ends, and the desktop libraries it brings cannot be
// loaded a second time into the same process: their types are already registered with GLib's
// type system, which stays, and the second load crashed.
void StayLoaded() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&StayLoaded), &info) != 0 && info.dli_fname != nullptr) {
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);  // never closed
  }
}

napi_value Init(napi_env env, napi_value exports) {
  StayLoaded();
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
