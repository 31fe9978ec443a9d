// The calling conventions shared by the fourteen exported functions: positional argument reading
// with defaults, the result forms, thrown code words, and the one-time start of the application
// object.
//
// Every exported function runs synchronously on the JavaScript thread that calls it.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.h"

namespace tactile {

// The arguments of one call, read by position. Argument i takes its default only when fewer than
// i + 1 arguments were passed; a value of the wrong type reads as absent, 0 or 0.0, never as the
// default. Arguments beyond the declared count are not read.
class CallArgs {
 public:
  static constexpr std::size_t kMaxDeclared = 5;
  CallArgs(napi_env env, napi_callback_info info, std::size_t declared);

  std::optional<std::string> String(std::size_t i) const;  // default absent
  std::int32_t Int(std::size_t i, std::int32_t fallback) const;
  double Double(std::size_t i, double fallback) const;

 private:
  napi_env env_;
  napi_value values_[kMaxDeclared] = {};
  std::size_t passed_ = 0;
};

// A JSON text as a JavaScript string: compact UTF-8; "{}" when the value cannot be written
// (a text that is not valid UTF-8).
napi_value JsonResult(napi_env env, const nlohmann::json& value);
napi_value Ok(napi_env env);
napi_value Boolean(napi_env env, bool value);
// Throws an Error whose message is `code` (no code property) and returns no value.
napi_value Throw(napi_env env, std::string_view code);

// Starts the shared application object on the first call of the process; later calls do nothing.
void EnsureAppKit(platform::Desktop& desktop);

}  // namespace tactile
