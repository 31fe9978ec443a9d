#include "tools/ignore/git_config.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/file.h"
#include "platform/home.h"
#include "text/whitespace.h"

namespace tools::ignore {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A value as git reads it: quotes removed, escapes undone, a comment after it cut off, white
// space at its ends dropped (inside quotes it stays).
std::string unquote(std::string_view raw) {
  std::string out;
  size_t kept = 0;  // out's length up to its last character that must stay
  bool quoted = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      kept = out.size();
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    if (c == '\\' && i + 1 < raw.size()) {
      const char e = raw[++i];
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e;
      kept = out.size();
      continue;
    }
    out += c;
    if (quoted || (c != ' ' && c != '\t' && c != '\r')) kept = out.size();
  }
  out.resize(kept);
  return out;
}

// Calls `f(section, key, value)` for each `key = value` line of a configuration text, in order:
// `section` is what its header holds between the brackets, trimmed; `value` as written.
template <typename F>
void each_assignment(std::string_view config_text, F&& f) {
  std::string_view section;
  while (!config_text.empty()) {
    size_t nl = config_text.find('\n');
    std::string_view line = text::trim(config_text.substr(0, nl));
    config_text = nl == std::string_view::npos ? std::string_view() : config_text.substr(nl + 1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      section = text::trim(
          line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    f(section, text::trim(line.substr(0, eq)), text::trim(line.substr(eq + 1)));
  }
}

// A value used as a path ends at a NUL byte, as every system call would read it.
void cut_at_nul(std::string& value) { value.resize(std::min(value.size(), value.find('\0'))); }

}  // namespace

std::optional<std::string> core_value(std::string_view config_text, std::string_view key) {
  std::optional<std::string> found;
  each_assignment(config_text, [&](std::string_view section, std::string_view k,
                                   std::string_view value) {
    // The last assignment wins, as in git.
    if (iequals(section, "core") && iequals(k, key)) found = unquote(value);
  });
  if (found) cut_at_nul(*found);
  return found;
}

std::vector<std::string> include_paths(std::string_view config_text) {
  std::vector<std::string> out;
  each_assignment(config_text, [&](std::string_view section, std::string_view key,
                                   std::string_view value) {
    // "[include]", "[includeIf "gitdir:~/x/"]": the section's name ends at a space, a quote or
    // a dot (the old subsection syntax).
    const std::string_view name = section.substr(0, section.find_first_of(" \t\"."));
    if (!(iequals(name, "include") || iequals(name, "includeIf")) || !iequals(key, "path")) return;
    std::string path = unquote(value);
    cut_at_nul(path);
    if (!path.empty()) out.push_back(std::move(path));
  });
  return out;
}

std::optional<std::string> core_excludes_file(std::string_view config_text) {
  return core_value(config_text, "excludesFile");
}

std::optional<std::string> core_value_in_file(const std::filesystem::path& path,
                                              std::string_view key) {
  auto text = platform::read_file_if_exists(path);
  if (!text || !*text) return std::nullopt;
  return core_value(**text, key);
}

std::optional<std::filesystem::path> global_excludes_file() {
  auto home = platform::home_dir();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::optional<std::filesystem::path> xdg_git;
  if (xdg != nullptr && *xdg != '\0') {
    xdg_git = std::filesystem::path(xdg) / "git";
  } else if (home) {
    xdg_git = *home / ".config" / "git";
  }

  std::optional<std::string> configured;
  if (home) configured = core_value_in_file(*home / ".gitconfig", "excludesFile");
  if (!configured && xdg_git) configured = core_value_in_file(*xdg_git / "config", "excludesFile");
  if (configured) {
    if (configured->starts_with("~/")) {
      if (!home) return std::nullopt;
      return *home / configured->substr(2);
    }
    return std::filesystem::path(*configured);
  }
  if (xdg_git) return *xdg_git / "ignore";
  return std::nullopt;
}

}  // namespace tools::ignore
