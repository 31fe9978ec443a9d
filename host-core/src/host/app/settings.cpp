#include "app/settings.h"

#include "app/command_shell.h"

#include "json/params.h"
#include "common/network_proxy.h"
#include "text/chars.h"
#include "text/whitespace.h"
#include "platform/home.h"
#include "tools/confinement/sandbox_policy.h"
#include "tools/shell.h"
#include "tools/terminal_shell_setting.h"

namespace rpc {

namespace {

using nlohmann::json;

JsonRpcError invalid(std::string message) {
  return rpc_err(1002, std::move(message), "INVALID_PARAMS");
}

JsonRpcError shell_invalid(std::string message) {
  return rpc_err(1002, std::move(message), "COMMAND_SHELL_INVALID");
}

bool is_bounded_nonblank(const json& v, size_t max_bytes) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() <= max_bytes && !text::is_blank(s);
}

std::optional<JsonRpcError> check_media_binding(const json& binding) {
  if (!binding.is_object() || !binding.contains("providerId") || !binding.contains("modelId") ||
      !is_bounded_nonblank(binding["providerId"], 128) ||
      !is_bounded_nonblank(binding["modelId"], 256))
    return invalid("invalid media model");
  return std::nullopt;
}

std::optional<JsonRpcError> check_media(const json& media) {
  if (media.is_null()) return std::nullopt;
  if (!media.is_object()) return invalid("media must be an object");
  for (const char* kind : {"image", "video"}) {
    auto it = media.find(kind);
    if (it == media.end() || it->is_null()) continue;
    if (!it->is_object()) return invalid("media selection must be an object");
    auto mode = it->find("mode");
    if (mode == it->end() || !mode->is_string() || (*mode != "auto" && *mode != "manual"))
      return invalid("media.mode is invalid");
    for (const char* slot : {"model", "fallback"}) {
      auto b = it->find(slot);
      if (b == it->end() || b->is_null()) continue;
      if (auto e = check_media_binding(*b)) return e;
    }
  }
  return std::nullopt;
}

std::optional<JsonRpcError> check_version_text(const json& v, const char* key, bool allow_null) {
  if (allow_null && v.is_null()) return std::nullopt;
  if (!v.is_string()) {
    return invalid(std::string(key) +
                   (allow_null ? " must be a string or null" : " must be a non-empty string"));
  }
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 128 || text::is_blank(s))
    return invalid(std::string(key) + " must contain 1 to 128 characters");
  return std::nullopt;
}

std::optional<std::string> shell_sandbox_error(const json& v,
                                               const std::filesystem::path& data_root) {
  auto home = platform::home_dir();
  return tools::sandbox_setting_error(v, data_root,
                                      home ? std::optional<std::filesystem::path>(*home)
                                           : std::nullopt);
}

bool large_paste_in_range(const json& v) {
  auto n = ::json::as_i64(v);
  return n && *n >= 1 && *n <= 1000000;
}

}  // namespace

json default_settings_value() {
  return json{{"defaultMode", "agent"},
              {"defaultCommandShell", "bash"},
              {"theme", "dark"},
              {"enterToSend", true},
              {"largePasteThreshold", 600},
              {"contextCompaction",
               {{"enabled", true}, {"reserveTokens", 16384}, {"keepRecentTokens", 20000}}},
              {"onboardingDismissed", false}};
}

std::optional<std::string> prompt_enhancement_template_error(const json& value) {
  if (!value.is_string()) return "promptEnhancementUserTemplate must be a string";
  const auto& s = value.get_ref<const std::string&>();
  if (text::is_blank(s)) return std::nullopt;
  if (text::char_count(s) > 8000)
    return "promptEnhancementUserTemplate must not exceed 8000 characters";
  if (s.find("{{draft}}") == std::string::npos)
    return "promptEnhancementUserTemplate must contain {{draft}}";
  return std::nullopt;
}

std::optional<JsonRpcError> validate_settings_value(const json& value,
                                                    const std::filesystem::path& data_root) {
  if (!value.is_object()) return std::nullopt;
  auto has = [&](const char* key) -> const json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };

  if (const json* policy = has("networkPolicy"); policy && !policy->is_null()) {
    if (!policy->is_object()) return invalid("networkPolicy must be an object");
    if (auto mode = policy->find("mode"); mode != policy->end()) {
      if (!mode->is_string() || (*mode != "relaxed" && *mode != "strict"))
        return invalid("networkPolicy.mode must be relaxed or strict");
    }
    if (auto ack = policy->find("insecureNoticeAcknowledged"); ack != policy->end()) {
      if (!ack->is_boolean()) return invalid("insecureNoticeAcknowledged must be a boolean");
    }
  }
  if (const json* media = has("media")) {
    if (auto e = check_media(*media)) return e;
  }
  if (const json* t = has("promptEnhancementUserTemplate")) {
    if (auto message = prompt_enhancement_template_error(*t)) return invalid(*message);
  }
  if (const json* pref = has("updatePreference")) {
    if (!pref->is_string() || (*pref != "automatic" && *pref != "manual"))
      return invalid("updatePreference must be automatic or manual");
  }
  if (const json* v = has("lastNotifiedUpdateVersion")) {
    if (auto e = check_version_text(*v, "lastNotifiedUpdateVersion", false)) return e;
  }
  if (const json* v = has("updateDismissedVersion")) {
    if (auto e = check_version_text(*v, "updateDismissedVersion", true)) return e;
  }
  for (const char* key : {"infiniteProviderRetry", "computerUseEnabled", "keepAwakeWhileRunning"}) {
    if (const json* v = has(key); v && !v->is_boolean())
      return invalid(std::string(key) + " must be a boolean");
  }
  if (const json* v = has("largePasteThreshold")) {
    if (!::json::as_i64(*v)) return invalid("largePasteThreshold must be an integer");
    if (!large_paste_in_range(*v))
      return invalid("largePasteThreshold must be between 1 and 1000000");
  }
  if (has("networkProxy")) {
    if (auto st = network_proxy::validate_network_proxy(value); !st)
      return invalid(st.error().message);
  }
  if (const json* v = has("terminalShell")) {
    if (auto message = terminal_shell_setting::invalid_terminal_shell_preference(*v))
      return invalid(*message);
  }
  if (const json* v = has("shellSandbox")) {
    if (auto message = shell_sandbox_error(*v, data_root)) return invalid(*message);
  }
  if (const json* v = has("defaultCommandShell")) {
    if (!v->is_string())
      return shell_invalid("defaultCommandShell must be a supported command shell ID");
    const auto& id = v->get_ref<const std::string&>();
    if (!tools::shell::is_known_shell_id(id))
      return shell_invalid("unknown command shell ID '" + id + "'");
    bool offered = false;
    for (const auto& choice : tools::shell::catalog(std::nullopt).choices)
      offered = offered || (choice.id == id && choice.available);
    if (!offered)
      return shell_invalid("command shell ID '" + id + "' is unavailable on this platform");
  }
  return std::nullopt;
}

json merge_settings_value(const std::optional<json>& stored, const json& incoming) {
  if (!incoming.is_object()) return incoming;
  json out = stored && stored->is_object() ? *stored : json::object();
  for (const auto& [key, v] : incoming.items()) out[key] = v;
  return out;
}

json normalize_settings_value(json value) {
  if (!value.is_object()) return value;
  value.erase("planApprovalPermissionMode");
  if (auto it = value.find("terminalShell"); it != value.end()) {
    if (terminal_shell_setting::invalid_terminal_shell_preference(*it)) value.erase(it);
  }
  if (auto it = value.find("defaultMode"); it != value.end() && *it == "chat") *it = "plan";
  {
    auto it = value.find("defaultCommandShell");
    if (it == value.end() || !it->is_string() ||
        !tools::shell::is_known_shell_id(it->get_ref<const std::string&>()))
      value["defaultCommandShell"] = "bash";
  }
  {
    auto it = value.find("largePasteThreshold");
    if (it == value.end() || !large_paste_in_range(*it)) value["largePasteThreshold"] = 600;
  }
  if (auto it = value.find("networkPolicy"); it != value.end() && !it->is_null()) {
    json policy = json::object();
    if (it->is_object()) {
      auto mode = it->find("mode");
      if (mode != it->end() && mode->is_string() && (*mode == "strict" || *mode == "relaxed")) {
        policy["mode"] = *mode;
      } else {
        auto allow = it->find("allowInsecureUserEndpoints");
        bool strict = allow != it->end() && allow->is_boolean() && !allow->get<bool>();
        policy["mode"] = strict ? "strict" : "relaxed";
      }
      auto ack = it->find("insecureNoticeAcknowledged");
      if (ack != it->end() && ack->is_boolean() && ack->get<bool>())
        policy["insecureNoticeAcknowledged"] = true;
    } else {
      policy["mode"] = "relaxed";
    }
    *it = std::move(policy);
  }
  value.erase("promptEnhancementSystemPrompt");
  if (auto it = value.find("promptEnhancementUserTemplate"); it != value.end()) {
    if (prompt_enhancement_template_error(*it) ||
        (it->is_string() && text::is_blank(it->get_ref<const std::string&>())))
      value.erase(it);
  }
  return value;
}

json settings_answer(json value, const std::filesystem::path& data_root) {
  // Left out of the answer only: the stored value stays as it is, so that every Bash call keeps
  // failing with its cause instead of running under defaults the user never chose.
  // The same reading as every Bash call's, so that the answer hides exactly what they refuse.
  if (value.is_object() && !tools::read_sandbox_setting(value, data_root))
    value.erase("shellSandbox");
  return value;
}

Result<tools::SandboxSetting> stored_sandbox_setting(const std::optional<json>& stored,
                                                     const std::optional<std::string>& unreadable,
                                                     const std::filesystem::path& data_root) {
  // The user may have set a tighter sandbox than the defaults (read-only, the network off):
  // damaged settings never loosen it, whatever else reads them as none.
  if (unreadable)
    return fail("SANDBOX_UNAVAILABLE", "the stored settings cannot be read: " + *unreadable +
                                           "; set shellSandbox with settings.set to run commands "
                                           "again");
  return tools::read_sandbox_setting(stored, data_root);
}

std::optional<std::string> configured_command_shell_id(const std::optional<json>& stored) {
  if (!stored || !stored->is_object()) return std::nullopt;
  auto it = stored->find("defaultCommandShell");
  if (it == stored->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> effective_command_shell_id(const std::optional<json>& stored) {
  auto cat = command_shell_catalog(stored);
  if (!cat.effective) return std::nullopt;
  return cat.effective->id;
}

}  // namespace rpc
