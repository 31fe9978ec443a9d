#include "tools/confinement/confinement.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/home.h"
#include "text/whitespace.h"
#include "tools/hashline/parse.h"
#include "tools/confinement/protected_names.h"
#include "tools/confinement/sandbox_policy.h"
#include "tools/workspace.h"

namespace tools::confinement {

namespace fs = std::filesystem;

namespace {

std::string real_path(const fs::path& path) {
  const fs::path normal = workspace::normalize_lexical(path);
  auto resolved = workspace::resolve_with_existing_ancestor(normal);
  return resolved ? resolved->string() : normal.string();
}

std::string_view access_word(Access access) { return access == Access::kRead ? "read" : "write"; }

// Why a kind is confined, for the request's reason.
std::string_view why(std::string_view kind) {
  if (kind == "data-root") return "the host's own data";
  if (kind == "credential-store") return "a credential store";
  if (kind == "denied-path") return "a path the shellSandbox setting denies";
  if (kind == "desktop-socket") return "the desktop's sockets";
  if (kind == "agents") return "agent configuration: skills, and servers the desktop starts";
  if (kind == "git") return "git reads it to decide what to run";
  if (kind == "editor") return "an editor runs what it says once the folder is opened";
  if (kind == "hook-manager") return "the repository's hooks run what it says";
  if (kind == "startup") return "the user's shells or desktop session run it as they start";
  return "outside the writable folders";
}

// What each hidden path of the runner's sandbox was made from, by its real path (each source
// resolved once); what none names is one of the desktop's sockets.
class HiddenKinds {
 public:
  HiddenKinds(const SandboxSetting& setting, const SandboxPlace& place) {
    if (place.data_root) kinds_.push_back({real_path(*place.data_root), "data-root"});
    if (auto home = platform::home_dir()) {
      for (std::string_view store : credential_stores())
        kinds_.push_back({real_path(fs::path(*home) / store), "credential-store"});
    }
    for (const std::string& d : setting.denied_paths) kinds_.push_back({real_path(d), "denied-path"});
  }
  std::string of(const std::string& hidden) const {
    for (const auto& [path, kind] : kinds_)
      if (path == hidden) return kind;
    return "desktop-socket";
  }

 private:
  std::vector<std::pair<std::string, std::string>> kinds_;
};

}  // namespace

nlohmann::json to_json(const Finding& finding) {
  return nlohmann::json{
      {"access", access_word(finding.access)}, {"kind", finding.kind}, {"path", finding.path}};
}

std::string reason(const Finding& finding, std::string_view level) {
  if (finding.kind == "setting-unusable")
    return std::string(finding.access == Access::kRead ? "Reads " : "Writes ") + finding.path +
           " while the stored shellSandbox setting cannot be used";
  if (finding.access == Access::kRead)
    return "Reads a path the sandbox denies: " + finding.path + " (" +
           std::string(why(finding.kind)) + ")";
  if (finding.kind == "outside-writable")
    return "Writes outside the folders the sandbox lets commands write (" + std::string(level) +
           "): " + finding.path;
  return "Writes a path the sandbox protects: " + finding.path + " (" +
         std::string(why(finding.kind)) + ")";
}

Result<Policy> Policy::build(const std::string& level, const SandboxSetting& setting,
                             const SandboxPlace& place) {
  Policy p;
  if (level != "workspace-write" && level != "read-only") return p;
  auto sandbox = build_runner_sandbox(level, setting, place);
  if (!sandbox) return fail(std::move(sandbox.error()));
  p.level_ = level;
  const HiddenKinds kinds(setting, place);
  for (const std::string& h : sandbox->hidden) p.denied_.push_back({h, kinds.of(h)});
  p.put_back_ = sandbox->uncovered;
  const auto home = platform::home_dir();
  const std::string global_agents =
      real_path(global_agents_dir(home ? std::optional<fs::path>(*home) : std::nullopt));
  const auto named_kinds = protected_kinds(place.workspace);
  for (const std::string& r : sandbox->read_only) {
    const auto named = std::find_if(named_kinds.begin(), named_kinds.end(),
                                    [&r](const auto& k) { return k.first == r; });
    // A name of the table outside the level's writable folders (kept read-only for the shell only
    // because it lies beneath /tmp, which the sandbox replaces) is no write of a command's: a
    // file tool's write there is one outside the writable folders, as any other.
    if (named != named_kinds.end() &&
        std::none_of(sandbox->writable.begin(), sandbox->writable.end(),
                     [&r](const std::string& w) { return beneath(w, r); }))
      continue;
    const bool agents = r == global_agents || r.ends_with("/.agents");
    std::string kind = named != named_kinds.end() ? named->second : agents ? "agents" : "git";
    p.protected_.push_back({r, std::move(kind)});
  }
  p.writable_ = sandbox->writable;
  return p;
}

Result<Policy> Policy::uncertain(const SandboxPlace& place) {
  auto p = build("workspace-write", SandboxSetting{}, place);
  if (!p) return p;
  p->uncertain_ = true;
  p->readable_.push_back(real_path(place.workspace));
  if (place.scratch_dir) p->readable_.push_back(real_path(*place.scratch_dir));
  p->writable_.clear();
  if (place.scratch_dir) p->writable_.push_back(real_path(*place.scratch_dir));
  return p;
}

std::optional<Finding> Policy::denied(Access access, const std::string& path) const {
  for (const Entry& d : denied_) {
    if (!beneath(d.path, path)) continue;
    // Put back beneath it (the session's scratch folder beneath the data root): not denied.
    const bool shown = std::any_of(put_back_.begin(), put_back_.end(), [&](const std::string& u) {
      return u != d.path && beneath(d.path, u) && beneath(u, path);
    });
    if (!shown) return Finding{path, access, d.kind};
  }
  return std::nullopt;
}

std::optional<Finding> Policy::check(Access access, const std::string& path) const {
  if (!confines()) return std::nullopt;
  if (auto found = denied(access, path)) return found;
  auto inside = [&path](const std::vector<std::string>& roots) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::string& r) { return beneath(r, path); });
  };
  if (access == Access::kRead) {
    if (uncertain_ && !inside(readable_)) return Finding{path, access, "setting-unusable"};
    return std::nullopt;
  }
  for (const Entry& r : protected_)
    if (beneath(r.path, path)) return Finding{path, access, r.kind};
  if (!inside(writable_))
    return Finding{path, access, uncertain_ ? "setting-unusable" : "outside-writable"};
  return std::nullopt;
}

std::vector<std::string> Policy::denied_beneath(const std::string& root) const {
  std::vector<std::string> out;
  if (!confines()) return out;
  for (const Entry& d : denied_) {
    if (d.path == root || !beneath(root, d.path)) continue;
    struct stat st {};
    if (::lstat(d.path.c_str(), &st) != 0) continue;  // nothing there to leave out
    if (std::find(out.begin(), out.end(), d.path) == out.end()) out.push_back(d.path);
  }
  return out;
}

std::optional<std::string> real_argument(const fs::path& workspace, const std::string& argument) {
  if (argument.find('\0') != std::string::npos) return std::nullopt;
  auto resolved = workspace::resolve_external_path(workspace, argument);
  if (!resolved) return std::nullopt;
  return resolved->string();
}

std::vector<Finding> find_in_call(const Policy& policy, std::string_view tool,
                                  const nlohmann::json& args, const fs::path& workspace) {
  std::vector<Finding> out;
  if (!policy.confines() || !args.is_object()) return out;
  auto note = [&](Access access, const std::string& argument) {
    auto path = real_argument(workspace, argument);
    if (!path) return;
    auto found = policy.check(access, *path);
    if (found && std::find(out.begin(), out.end(), *found) == out.end())
      out.push_back(std::move(*found));
  };
  auto string_arg = [&](const char* key) -> const std::string* {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* path = string_arg("path");
  if (tool == "Read") {
    if (path != nullptr) note(Access::kRead, *path);
  } else if (tool == "Glob" || tool == "Grep") {
    // A blank path searches the workspace, as the tools do.
    const std::string trimmed = path != nullptr ? std::string(text::trim(*path)) : std::string();
    note(Access::kRead, trimmed.empty() ? workspace.string() : trimmed);
  } else if (tool == "Write" || tool == "Edit") {
    if (path != nullptr) note(Access::kWrite, *path);
    if (const std::string* ops = string_arg("ops"); tool == "Edit" && ops != nullptr) {
      if (auto parsed = hashline::parse::parse_ops(*ops)) {
        for (const hashline::parse::ParsedOp& op : parsed->ops)
          if (op.kind == hashline::parse::ParsedOp::kMv) note(Access::kWrite, op.dest);
      }
    }
  }
  return out;
}

ToolResult<void> CallConfinement::check(Access access, const fs::path& path) const {
  if (!policy || !policy->confines()) return {};
  auto found = policy->check(access, real_path(path));
  if (!found) return {};
  if (std::find(allowed.begin(), allowed.end(), found->path) != allowed.end()) return {};
  return tool_fail("SANDBOX_DENIED",
                   reason(*found, policy->level()) + "; the user was not asked for it");
}

std::vector<std::string> CallConfinement::left_out(const fs::path& root) const {
  if (!policy || !policy->confines()) return {};
  const std::string base = real_path(root);
  std::vector<std::string> out;
  for (const std::string& d : policy->denied_beneath(base))
    out.push_back(d.substr(base == "/" ? 1 : base.size() + 1));
  return out;
}

}  // namespace tools::confinement
