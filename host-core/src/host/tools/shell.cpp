#include "tools/shell.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace tools::shell {

namespace {
constexpr const char* kNoShell =
    "No usable command shell was found. Install or enable a supported shell and try again.";
constexpr const char* kFixedBashLocations[] = {"/bin/bash", "/usr/bin/bash", "/usr/local/bin/bash",
                                               "/opt/homebrew/bin/bash"};
}  // namespace

bool is_known_shell_id(std::string_view id) {
  return id == "bash" || id == "git-bash" || id == "windows-pwsh" || id == "windows-powershell" ||
         id == "cmd";
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

Result<std::string> find_bash() {
  if (const char* configured = std::getenv("QUOR_AGENT_BASH")) {
    if (is_executable_file(configured)) return std::string(configured);
    return fail_text(
        fmt::format("QUOR_AGENT_BASH points to '{}', which is not an executable file", configured));
  }
  for (const char* candidate : kFixedBashLocations) {
    if (is_executable_file(candidate)) return std::string(candidate);
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      if (!entry.empty()) {
        std::string candidate(entry);
        if (candidate.back() != '/') candidate += '/';
        candidate += "bash";
        if (is_executable_file(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return fail_text(kNoShell);
}

Result<std::string> resolve_shell_for_platform(Platform platform, std::string_view id) {
  if (!is_known_shell_id(id)) return fail_text(fmt::format("unknown command shell id '{}'", id));
  if (platform == Platform::Posix) {
    if (id == "bash") return find_bash();
    return fail_text(fmt::format("command shell '{}' is not available on this platform", id));
  }
  if (id == "git-bash") return find_bash();
  if (id == "bash") return fail_text(fmt::format("command shell '{}' is not available on Windows", id));
  if (id == "cmd") return fail_text("Command Prompt is not available on this platform");
  if (id == "windows-pwsh") return fail_text("PowerShell 7 is not available on this platform");
  return fail_text("Windows PowerShell is not available on this platform");
}

ShellCatalog catalog(const std::optional<std::string>& configured_id) {
  ShellCatalog out;
  out.configuredId =
      configured_id && is_known_shell_id(*configured_id) ? *configured_id : std::string("bash");
  ShellOption bash{"bash", "Bash", "posix",
                   resolve_shell_for_platform(Platform::Posix, "bash").has_value(), true};
  if (bash.available) out.effective = bash;
  out.fallback = out.effective && out.effective->id != out.configuredId;
  out.choices.push_back(std::move(bash));
  return out;
}

nlohmann::json to_json(const ShellOption& o) {
  return nlohmann::json{{"id", o.id},
                        {"label", o.label},
                        {"dialect", o.dialect},
                        {"available", o.available},
                        {"isDefault", o.isDefault}};
}

nlohmann::json to_json(const ShellCatalog& c) {
  nlohmann::json choices = nlohmann::json::array();
  for (const auto& o : c.choices) choices.push_back(to_json(o));
  return nlohmann::json{{"configuredId", c.configuredId},
                        {"effective", c.effective ? to_json(*c.effective) : nlohmann::json()},
                        {"fallback", c.fallback},
                        {"choices", std::move(choices)}};
}

}  // namespace tools::shell
