// The command line, the roots and the path remapping rules of the relocation command.
#include "relocation/relocation.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/fd.h"
#include "text/utf8.h"

namespace data_relocation {

namespace {

// One component of an absolute path: its text and where it starts in the path.
struct Component {
  std::string_view text;
  size_t offset;
};

// The components of a path after its root, with empty and "." components dropped, the way a
// path is compared component by component ("/a//b/./c/" has the components a, b, c).
std::vector<Component> components_of(std::string_view p) {
  std::vector<Component> out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    const size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    std::string_view c = p.substr(start, i - start);
    if (!c.empty() && c != ".") out.push_back({c, start});
  }
  return out;
}

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// Whether `prefix` (absolute) is `p` or one of its ancestors, compared by whole components.
// On success `matched` is the number of components of `prefix`.
bool has_prefix(const std::vector<Component>& p, std::string_view prefix, size_t& matched) {
  if (!is_absolute(prefix)) return false;
  const auto pre = components_of(prefix);
  if (pre.size() > p.size()) return false;
  for (size_t i = 0; i < pre.size(); ++i)
    if (pre[i].text != p[i].text) return false;
  matched = pre.size();
  return true;
}

bool is_path_key(std::string_view k) {
  static constexpr std::string_view kKeys[] = {"ref",
                                               "cwd",
                                               "path",
                                               "filePath",
                                               "scratchDir",
                                               "sourcePath",
                                               "projectPath",
                                               "primaryPath",
                                               "workspacePath",
                                               "attachmentsDir",
                                               "scratchReportPath"};
  for (auto key : kKeys)
    if (k == key) return true;
  return false;
}

bool is_path_list_key(std::string_view k) {
  return k == "paths" || k == "detachedPaths" || k == "openProjectPaths";
}

// Free text, commands and environments: a path-looking string in them is the user's words.
bool is_opaque_key(std::string_view k) {
  static constexpr std::string_view kKeys[] = {"env",        "text",        "code",    "prompt",
                                               "content",    "summary",     "command", "markdown",
                                               "inlinePath", "instructions"};
  for (auto key : kKeys)
    if (k == key) return true;
  return false;
}

Result<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return fail(platform::os_error(errno).context("resolve " + path));
  return std::string(resolved.get());
}

// Whether `a` is `b` or lies below it, by whole components.
bool within(std::string_view a, std::string_view b) {
  size_t matched = 0;
  return has_prefix(components_of(a), b, matched);
}

Result<bool> look_at(const std::filesystem::path& path, mode_t kind, const char* wrong_kind) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(platform::os_error(errno));
  }
  if ((st.st_mode & S_IFMT) != kind) return fail_text(wrong_kind);
  return true;
}

}  // namespace

Result<bool> regular_file(const std::filesystem::path& path) {
  return look_at(path, S_IFREG, "relocation metadata is not a regular file");
}

Result<bool> regular_directory(const std::filesystem::path& path) {
  return look_at(path, S_IFDIR, "relocation metadata directory is not a regular directory");
}

Roots::Roots(std::string old_root, std::string old_canonical, std::string copied_root)
    : old_root_(std::move(old_root)),
      old_canonical_(std::move(old_canonical)),
      copied_root_(std::move(copied_root)) {}

std::optional<std::string> Roots::remap(std::string_view p) const {
  if (!is_absolute(p)) return std::nullopt;
  const auto comps = components_of(p);
  for (const auto& c : comps)
    if (c.text == "..") return std::nullopt;
  size_t matched = 0;
  if (!has_prefix(comps, old_root_, matched) && !has_prefix(comps, old_canonical_, matched))
    return std::nullopt;
  // The rest keeps its own bytes between its first and last component.
  std::string_view rest;
  if (matched < comps.size()) {
    const size_t begin = comps[matched].offset;
    const size_t end = comps.back().offset + comps.back().text.size();
    rest = p.substr(begin, end - begin);
  }
  std::string out = copied_root_;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(rest);
  return text::to_utf8_lossy(out);
}

bool Roots::string(nlohmann::json& v) const {
  if (!v.is_string()) return false;
  auto mapped = remap(v.get_ref<const std::string&>());
  if (!mapped) return false;
  v = std::move(*mapped);
  return true;
}

bool Roots::structured(nlohmann::json& v) const {
  bool changed = false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      nlohmann::json& value = it.value();
      if (is_path_key(key)) {
        changed = string(value) || changed;
      } else if (is_path_list_key(key)) {
        if (value.is_array())
          for (auto& element : value) changed = string(element) || changed;
      } else if (is_opaque_key(key)) {
        // left alone
      } else {
        changed = structured(value) || changed;
      }
    }
  } else if (v.is_array()) {
    for (auto& element : v) changed = structured(element) || changed;
  }
  return changed;
}

bool structured_rule(const Roots& roots, nlohmann::json& v) { return roots.structured(v); }

bool plugin_registry_rule(const Roots& roots, nlohmann::json& v) {
  if (!v.is_array()) return false;
  bool changed = false;
  for (auto& record : v) {
    if (!record.is_object()) continue;
    auto source = record.find("source");
    if (source == record.end() || !source->is_string()) continue;
    const auto& s = source->get_ref<const std::string&>();
    if (s != "marketplace" && s != "installed") continue;
    auto path = record.find("path");
    if (path != record.end()) changed = roots.string(*path) || changed;
  }
  return changed;
}

Result<Outcome> run_cli(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "--relocate-data") return Outcome::kNotThisMode;
  if (args.size() - 1 != 3)
    return fail_text("usage: velt-host-core --relocate-data <old-root> <copied-root>");
  const std::string& old_root = args[2];
  const std::string& copied_root = args[3];
  if (!is_absolute(old_root) || !is_absolute(copied_root))
    return fail_text("relocation roots must be absolute");
  for (const std::string* root : {&old_root, &copied_root}) {
    auto exists = regular_directory(*root);
    if (!exists) return fail(std::move(exists.error()));
    if (!*exists) return fail_text("relocation roots must exist");
  }
  auto old_canonical = canonical(old_root);
  if (!old_canonical) return fail(std::move(old_canonical.error()));
  auto copied_canonical = canonical(copied_root);
  if (!copied_canonical) return fail(std::move(copied_canonical.error()));
  if (within(*old_canonical, *copied_canonical) || within(*copied_canonical, *old_canonical))
    return fail_text("relocation roots must be disjoint");
  const Roots roots(old_root, *old_canonical, copied_root);
  TRY(relocate(roots));
  return Outcome::kDone;
}

Status relocate(const Roots& roots) {
  const std::filesystem::path root(roots.copied_root());

  // Transcripts, revision files and in-flight checkpoints of every session.
  const auto sessions = root / "sessions";
  auto has_sessions = regular_directory(sessions);
  if (!has_sessions) return fail(std::move(has_sessions.error()));
  if (*has_sessions) {
    std::error_code ec;
    std::filesystem::directory_iterator it(sessions, ec);
    if (ec) return fail(platform::os_error(ec.value()).context("list " + sessions.string()));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const auto path = it->path();
      const auto name = path.filename().string();
      const auto ext = path.extension().string();
      Status s;
      if (ext == ".json" && name.ends_with(".inflight.json")) {
        s = rewrite_json(path, roots, structured_rule);
      } else if (ext == ".jsonl") {
        s = rewrite_transcript(path, roots);
      }
      if (!s) return s;
    }
    if (ec) return fail(platform::os_error(ec.value()).context("list " + sessions.string()));
  }

  if (auto s = rewrite_json(root / "session-message-outbox.json", roots, structured_rule); !s)
    return s;

  const auto capabilities = root / "agent-capabilities";
  auto has_capabilities = regular_directory(capabilities);
  if (!has_capabilities) return fail(std::move(has_capabilities.error()));
  if (*has_capabilities) {
    for (const char* kind : {"mcp", "skills", "subagents", "subagent-builtins"}) {
      if (auto s = rewrite_capability_file(capabilities / (std::string(kind) + ".json"), roots); !s)
        return s;
    }
  }

  const auto plugins = root / "plugins";
  auto has_plugins = regular_directory(plugins);
  if (!has_plugins) return fail(std::move(has_plugins.error()));
  if (*has_plugins) {
    if (auto s = rewrite_json(plugins / "registry.json", roots, plugin_registry_rule); !s) return s;
  }

  return relocate_database(roots);
}

}  // namespace data_relocation
