#include "call.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "platform/utf16.h"

namespace tactile {
namespace {

bool IsValidUtf8(std::string_view s) { return Utf16ToUtf8(Utf8ToUtf16(s)) == s; }

}  // namespace

CallArgs::CallArgs(napi_env env, napi_callback_info info, std::size_t declared) : env_(env) {
  passed_ = declared < kMaxDeclared ? declared : kMaxDeclared;
  if (napi_get_cb_info(env, info, &passed_, values_, nullptr, nullptr) != napi_ok) passed_ = 0;
}

std::optional<std::string> CallArgs::String(std::size_t i) const {
  if (i >= passed_) return std::nullopt;
  std::size_t length = 0;
  if (napi_get_value_string_utf8(env_, values_[i], nullptr, 0, &length) != napi_ok) {
    return std::nullopt;
  }
  std::string text(length + 1, '\0');
  std::size_t copied = 0;
  if (napi_get_value_string_utf8(env_, values_[i], text.data(), text.size(), &copied) != napi_ok) {
    return std::nullopt;
  }
  text.resize(copied);
  return text;
}

std::int32_t CallArgs::Int(std::size_t i, std::int32_t fallback) const {
  if (i >= passed_) return fallback;
  std::int32_t value = 0;
  napi_get_value_int32(env_, values_[i], &value);
  return value;
}

double CallArgs::Double(std::size_t i, double fallback) const {
  if (i >= passed_) return fallback;
  double value = 0;
  napi_get_value_double(env_, values_[i], &value);
  return value;
}

napi_value JsonResult(napi_env env, const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    text = "{}";
  }
  napi_value result = nullptr;
  napi_create_string_utf8(env, text.data(), text.size(), &result);
  return result;
}

napi_value Ok(napi_env env) {
  napi_value result = nullptr;
  napi_create_string_utf8(env, "ok", NAPI_AUTO_LENGTH, &result);
  return result;
}

napi_value Boolean(napi_env env, bool value) {
  napi_value result = nullptr;
  napi_get_boolean(env, value, &result);
  return result;
}

napi_value Throw(napi_env env, std::string_view code) {
  const std::string message = IsValidUtf8(code) ? std::string(code) : std::string("AX_ERROR");
  napi_throw_error(env, nullptr, message.c_str());
  return nullptr;
}

void EnsureAppKit(platform::Desktop& desktop) {
  // Process-wide: the application object is started once for the life of the process.
  static std::atomic<bool> ready{false};
  if (!ready.exchange(true)) desktop.StartSharedApplication();
}

}  // namespace tactile
