// Parameter readers shared by the session, turn and queue methods, on top of handler.h's forms.
//
// Record and list keys: an absent key is "<key> required"; any present value, null included, is
// handed to the strict record reader, whose text becomes the 1002 INVALID_PARAMS message.
//
// Thread safety: pure functions.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_object.h"
#include "sessions/records.h"

namespace rpc {

template <class T>
using Param = std::expected<T, JsonRpcError>;

// `thinkingLevel`: absent or null gives none; another non-string "thinkingLevel must be a
// string"; a string that is not a level (exact case) the level list text.
Param<std::optional<std::string>> thinking_level_param(const nlohmann::json& params);

// `inheritPermissionFromSessionId`: absent or null gives none; another non-string
// "inheritPermissionFromSessionId must be a string"; an empty or white-space-only string
// "inheritPermissionFromSessionId must not be empty"; otherwise the string untrimmed.
Param<std::optional<std::string>> permission_parent_param(const nlohmann::json& params);

Param<sessions::UiMessage> message_param(const nlohmann::json& params, std::string_view key);
Param<std::vector<sessions::UiMessage>> messages_param(const nlohmann::json& params,
                                                       std::string_view key);

}  // namespace rpc
