// The fourteen functions the add-on exports, as Node-API callbacks. Each reads its arguments by
// position (call.h), does its work against a desktop opened for the call, releases everything it
// acquired, and returns its result or throws one code word (codes.h).
#pragma once

#include <node_api.h>

namespace tactile {

napi_value IsTrusted(napi_env env, napi_callback_info info);      // no arguments -> boolean
napi_value ListApps(napi_env env, napi_callback_info info);       // no arguments -> JSON text
napi_value Observe(napi_env env, napi_callback_info info);        // bundleId -> JSON text
napi_value WindowFrame(napi_env env, napi_callback_info info);    // bundleId -> JSON text
napi_value CaptureWindow(napi_env env, napi_callback_info info);  // windowId -> PNG Buffer
napi_value Press(napi_env env, napi_callback_info info);          // bundleId, index -> "ok"
napi_value SetValue(napi_env env, napi_callback_info info);       // bundleId, index, value
napi_value PerformAction(napi_env env, napi_callback_info info);  // bundleId, index, action
napi_value ClickAt(napi_env env, napi_callback_info info);        // bundleId, x, y, button, count
napi_value Drag(napi_env env, napi_callback_info info);           // bundleId, x1, y1, x2, y2
napi_value TypeText(napi_env env, napi_callback_info info);       // bundleId, text
napi_value PressKey(napi_env env, napi_callback_info info);       // bundleId, key
napi_value Scroll(napi_env env, napi_callback_info info);         // bundleId, x, y, dx, dy
napi_value Paste(napi_env env, napi_callback_info info);          // bundleId, text

}  // namespace tactile
