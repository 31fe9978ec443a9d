#include "tools/ignore/ignore_rules.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include "platform/home.h"
#include "text/utf8.h"

namespace tools::ignore_rules {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool names_regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool is_sensitive_file_name(std::string_view name) {
  if (name.empty()) return false;
  const std::string n = ascii_lower(name);
  if (n == ".env") return true;
  if (n.starts_with(".env.")) {
    return !(n.ends_with(".example") || n.ends_with(".sample") || n.ends_with(".template"));
  }
  // The standard private-key and clear-text credential files.
  static constexpr std::array<std::string_view, 7> kExact = {
      "credentials.json", "id_ed25519", "id_rsa", "id_ecdsa", "id_dsa", ".netrc", ".pgpass"};
  for (std::string_view e : kExact) {
    if (n == e) return true;
  }
  if (n.size() >= 5) {
    for (std::string_view s : {".pem", ".key", ".p12", ".pfx"}) {
      if (n.ends_with(s)) return true;
    }
  }
  return false;
}

bool is_sensitive_path(const std::filesystem::path& path) {
  // Scans the bytes instead of iterating path components: the search tools ask this for every
  // file they list.
  std::string_view p = path.native();
  const size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (!last.empty() && text::is_valid_utf8(last) && is_sensitive_file_name(last)) return true;
  bool after_git = false;
  while (!p.empty()) {
    const size_t end = p.find('/');
    std::string_view part = p.substr(0, end);
    p = end == std::string_view::npos ? std::string_view() : p.substr(end + 1);
    if (part.empty()) continue;  // the root or a doubled separator
    if (after_git && part == "objects") return true;
    after_git = part == ".git";
  }
  return false;
}

const std::vector<std::string_view>& default_ignored_dir_names() {
  static const std::vector<std::string_view> kNames = {
      "node_modules",  "dist",        "build",    ".target", "target",
      ".venv",         "venv",        "__pycache__", ".pytest_cache",
      ".mypy_cache",   "coverage",    ".turbo",   ".next",   ".cache",
      ".git"};
  return kNames;
}

bool is_default_ignored_dir_name(std::string_view name) {
  for (std::string_view n : default_ignored_dir_names()) {
    if (n == name) return true;
  }
  return false;
}

std::optional<std::filesystem::path> workspace_ignore_file(const std::filesystem::path& root) {
  for (const char* name : {".veltignore", ".quor-agentignore"}) {
    std::filesystem::path p = root / name;
    if (names_regular_file(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_global_ignore_file() {
  std::filesystem::path p;
  if (const char* dir = std::getenv("QUOR_AGENT_DATA_DIR"); dir != nullptr) {
    p = std::filesystem::path(dir) / "ignore";
  } else {
    auto home = platform::home_dir();
    if (!home) return std::nullopt;
    p = *home / ".velt" / "ignore";
  }
  if (!names_regular_file(p)) return std::nullopt;
  return p;
}

void configure_walker(walk::WalkBuilder& builder, const std::filesystem::path& base,
                      bool explicit_mode, std::vector<std::string> left_out) {
  if (!explicit_mode) {
    if (auto f = workspace_ignore_file(base)) builder.add_ignore(*f, base);
    if (auto f = user_global_ignore_file()) builder.add_ignore(*f, base);
  }
  builder.filter_entry([explicit_mode, left_out = std::move(left_out)](const walk::Entry& e) {
    if (!left_out.empty() && std::find(left_out.begin(), left_out.end(), e.path) != left_out.end())
      return false;
    if (!text::is_valid_utf8(e.name)) return true;
    if (e.type == walk::EntryType::kDir) {
      if (!explicit_mode) return !is_default_ignored_dir_name(e.name);
      if (e.name != "objects") return true;
      std::string_view parent = e.path.substr(0, e.path.size() - e.name.size());
      if (parent.ends_with('/')) parent.remove_suffix(1);
      return !(parent == ".git" || parent.ends_with("/.git"));
    }
    if (is_sensitive_file_name(e.name)) return false;
    if (explicit_mode) return true;
    if (e.name == ".DS_Store") return false;
    return !(e.name.size() >= 5 && e.name.ends_with(".log"));
  });
}

std::vector<std::string> rg_args(const std::filesystem::path& base, bool explicit_mode) {
  std::vector<std::string> args;
  auto glob = [&args](std::string value) {
    args.emplace_back("--glob");
    args.push_back(std::move(value));
  };
  for (const char* g : {"!id_rsa", "!id_ed25519", "!credentials.json", "!.env", "!*.pem",
                        "!*.key", "!*.p12", "!*.pfx", "!.git/objects"}) {
    glob(g);
  }
  if (explicit_mode) return args;
  for (std::string_view name : default_ignored_dir_names()) glob("!" + std::string(name));
  glob("!.DS_Store");
  glob("!*.log");
  if (auto f = workspace_ignore_file(base)) {
    args.emplace_back("--ignore-file");
    args.push_back(text::to_utf8_lossy(f->native()));
  }
  if (auto f = user_global_ignore_file()) {
    args.emplace_back("--ignore-file");
    args.push_back(text::to_utf8_lossy(f->native()));
  }
  return args;
}

ToolError denied_error(std::string_view path_text) {
  return ToolError("WORKSPACE_PATH_DENIED",
                   std::string(path_text) +
                       " is blocked by the workspace security denylist (private keys, .env "
                       "files, and credential bundles are never exposed to tools)");
}

}  // namespace tools::ignore_rules
