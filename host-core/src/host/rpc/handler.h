// What every method handler of the dispatcher shares: its signature, the parameter readers that
// answer "<key> required", and the error wrapping of failed operations.
//
// Handlers run on a request thread inside the request's context; taking the state lock may throw
// runtime::Cancelled when the request's budget passes (the caller catches it).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"
#include "common/error_object.h"
#include "common/outgoing.h"
#include "app/state.h"
#include "rpc/wiring.h"

namespace rpc {

using Handler = HandlerResult (*)(const state::SharedStateHandle& state, Outgoing& out,
                                  nlohmann::json& params);

// 1002 INVALID_PARAMS "<key> required".
JsonRpcError required(std::string_view key);

// The key as a string, or the "<key> required" error.
std::expected<std::string, JsonRpcError> require_string(const nlohmann::json& params,
                                                        std::string_view key);
// The key as a string that is not blank (white space only) after trimming, returned untrimmed;
// otherwise the "<key> required" error.
std::expected<std::string, JsonRpcError> require_text(const nlohmann::json& params,
                                                      std::string_view key);
// The `id` parameter: "id required" unless it is a string.
std::expected<std::string, JsonRpcError> require_id(const nlohmann::json& params);

// A failed operation as 1000 INTERNAL / 1002 INVALID_PARAMS, with its shown text (its outermost
// text, and the causes of a failed system or SQLite call after it: error.h).
JsonRpcError internal(const Error& e);
JsonRpcError invalid_params(const Error& e);

// The stored application settings as every method reads them: none when none is stored or the
// stored value cannot be read (db::model::Database::read_app_settings); a failed database read
// is 1000 INTERNAL. Caller holds the state lock.
std::expected<std::optional<nlohmann::json>, JsonRpcError> read_settings(db::model::Database& db);

}  // namespace rpc
