// The check of the `terminalShell` application setting: "system" or an absolute path.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace terminal_shell_setting {

// None when the value is acceptable, else the message to show.
std::optional<std::string> invalid_terminal_shell_preference(const nlohmann::json& value);

}  // namespace terminal_shell_setting
