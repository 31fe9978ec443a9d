#include "tools/shell.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "text/chars.h"
#include "text/utf8.h"

namespace tools::shell {

namespace {

constexpr const char* kNoShell =
    "No usable command shell was found. Install or enable a supported shell and try again.";
constexpr const char* kFixedBashLocations[] = {"/bin/bash", "/usr/bin/bash", "/usr/local/bin/bash",
                                               "/opt/homebrew/bin/bash"};

// Output in UTF-8, error records to standard error as their messages, exit status 1 when any
// error record appeared, else the last native program's status.
constexpr std::string_view kPowerShellPrefix =
    "$OutputEncoding = New-Object System.Text.UTF8Encoding($false); [Console]::OutputEncoding = "
    "$OutputEncoding; $ErrorActionPreference = 'Continue'; $ProgressPreference = "
    "'SilentlyContinue'; $global:LASTEXITCODE = 0; $script:tarnPowerShellError = $false; & { ";
constexpr std::string_view kPowerShellSuffix =
    " } 2>&1 | ForEach-Object { if ($_ -is [System.Management.Automation.ErrorRecord]) { "
    "$script:tarnPowerShellError = $true; [Console]::Error.WriteLine($_.Exception.Message) } else "
    "{ [Console]::Out.WriteLine([string]$_) } }; $tarnNativeExitCode = $LASTEXITCODE; if "
    "($script:tarnPowerShellError) { exit 1 }; exit $tarnNativeExitCode";

std::string join_entry(std::string_view dir, std::string_view name) {
  std::string candidate(dir);
  if (!candidate.ends_with('/')) candidate += '/';
  candidate += name;
  return candidate;
}

Result<std::vector<std::string>> windows_arguments(std::string_view id, std::string_view command) {
  const std::string cmd(command);
  if (id == "git-bash") return std::vector<std::string>{"--noprofile", "--norc", "-c", "--", cmd};
  if (id == "cmd")
    return std::vector<std::string>{"/D", "/Q", "/V:OFF", "/S", "/C", "chcp 65001>nul && " + cmd};
  if (id == "windows-pwsh" || id == "windows-powershell") {
    std::string wrapped;
    wrapped.reserve(kPowerShellPrefix.size() + cmd.size() + kPowerShellSuffix.size());
    wrapped.append(kPowerShellPrefix).append(cmd).append(kPowerShellSuffix);
    return std::vector<std::string>{"-NoLogo",      "-NoProfile", "-NonInteractive",
                                    "-InputFormat", "Text",       "-OutputFormat",
                                    "Text",         "-Command",   std::move(wrapped)};
  }
  if (id == "bash")
    return fail_text(fmt::format("command shell '{}' is not available on Windows", id));
  return fail_text(fmt::format("unknown command shell id '{}'", id));
}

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

std::vector<std::string_view> absolute_path_entries(std::string_view path_var) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t colon = path_var.find(':');
    std::string_view entry = path_var.substr(0, colon);
    if (entry.starts_with('/')) out.push_back(entry);
    if (colon == std::string_view::npos) break;
    path_var.remove_prefix(colon + 1);
  }
  return out;
}

BashLookup bash_lookup_from_env() {
  BashLookup l;
  if (const char* v = std::getenv(std::string(kBashEnv).c_str())) l.configured = v;
  l.fixed.assign(std::begin(kFixedBashLocations), std::end(kFixedBashLocations));
  if (const char* p = std::getenv("PATH")) l.path = p;
  return l;
}

Result<std::string> find_bash() { return find_bash_in(bash_lookup_from_env()); }

Result<std::string> find_bash_in(const BashLookup& lookup) {
  if (lookup.configured) {
    if (is_executable_file(*lookup.configured)) return *lookup.configured;
    return fail_text(fmt::format("QUOR_AGENT_BASH points to '{}', which is not an executable file",
                                 *lookup.configured));
  }
  for (const std::string& candidate : lookup.fixed) {
    if (is_executable_file(candidate)) return candidate;
  }
  if (lookup.path) {
    for (std::string_view entry : absolute_path_entries(*lookup.path)) {
      std::string candidate = join_entry(entry, "bash");
      if (is_executable_file(candidate)) return candidate;
    }
  }
  return fail_text(kNoShell);
}

Result<ResolvedShell> resolve_shell_for_platform(Platform platform, std::string_view id) {
  if (!is_known_shell_id(id)) return fail_text(fmt::format("unknown command shell id '{}'", id));
  auto bash = []() -> Result<ResolvedShell> {
    auto found = find_bash();
    if (!found) return fail(std::move(found.error()));
    return ResolvedShell{std::move(*found)};
  };
  if (platform == Platform::Posix) {
    if (id == "bash") return bash();
    return fail_text(fmt::format("command shell '{}' is not available on this platform", id));
  }
  if (id == "git-bash") return bash();
  if (id == "bash")
    return fail_text(fmt::format("command shell '{}' is not available on Windows", id));
  if (id == "cmd") return fail_text("Command Prompt is not available on this platform");
  if (id == "windows-pwsh") return fail_text("PowerShell 7 is not available on this platform");
  return fail_text("Windows PowerShell is not available on this platform");
}

Result<ShellInvocation> build_invocation_for_platform(Platform platform, std::string_view id,
                                                      ResolvedShell program,
                                                      std::string_view command) {
  if (command.find('\0') != std::string_view::npos)
    return fail(err_coded("INVALID_ARGUMENT", "command contains an embedded NUL"));
  if (platform == Platform::Posix) {
    if (id != "bash")
      return fail_text(fmt::format("command shell '{}' is not available on this platform", id));
    // "--" ends bash's options: a command text that begins with "-" or "+" is run as a command,
    // never read as an option of the shell.
    return ShellInvocation{std::move(program.program), {"-lc", "--", std::string(command)}};
  }
  auto args = windows_arguments(id, command);
  if (!args) return fail(std::move(args.error()));
  size_t units = args->size() + text::utf16_length(text::to_utf8_lossy(program.program));
  for (const std::string& a : *args) units += text::utf16_length(a);
  if (units > kWindowsCommandLineLimit)
    return fail(err_coded(
        "INVALID_ARGUMENT",
        fmt::format("command line is too long for Windows ({} UTF-16 code units; maximum is {})",
                    units, kWindowsCommandLineLimit)));
  return ShellInvocation{std::move(program.program), std::move(*args)};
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
