#include "capabilities/enable_state.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/dir.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "relocation/relocation.h"
#include "text/whitespace.h"

namespace agent_capabilities {
namespace fs = std::filesystem;

namespace {

struct StateFile {
  std::map<std::string, bool> values;
};

const json::RecordFields<StateFile>& json_record_fields(const StateFile*) {
  static const json::RecordFields<StateFile> record_fields(
      "StateFile", {json::defaulted("values", &StateFile::values)});
  return record_fields;
}

// A key text read leniently. None when it is not an object with string `kind`, `level`, `id`
// and a `project_path` that is a string, null or absent.
struct ParsedKey {
  std::string kind, level, id;
  std::optional<std::string> project_path;
};

std::optional<ParsedKey> parse_key(const std::string& text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  ParsedKey k;
  const std::pair<const char*, std::string*> required[] = {
      {"kind", &k.kind}, {"level", &k.level}, {"id", &k.id}};
  for (const auto& [name, member] : required) {
    auto it = v->find(name);
    if (it == v->end() || !it->is_string()) return std::nullopt;
    *member = it->get<std::string>();
  }
  if (auto it = v->find("project_path"); it != v->end()) {
    if (it->is_string()) {
      k.project_path = it->get<std::string>();
    } else if (!it->is_null()) {
      return std::nullopt;
    }
  }
  return k;
}

// Creates the store's folder (and missing parents) private to the user, like the data root.
Status ensure_folder(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return {};
  // The names of the folders made are owed to the answer with the state file's own.
  if (dir.has_parent_path()) {
    if (auto made = platform::make_dirs(dir.parent_path(), 0777); !made)
      return fail(
          platform::os_error("create " + dir.parent_path().string(), made.error().os_errno));
  }
  if (auto made = platform::make_private_dirs(dir); !made)
    return fail(platform::os_error("create " + dir.string(), made.error().os_errno));
  return {};
}

// The entries of a damaged state file that can still be read. The writer puts each entry on a
// line of its own (`"<key text>": false,`), so a file cut short or damaged in places keeps every
// whole line; anything else on a line makes that line count as absent.
std::map<std::string, bool> salvage_entries(std::string_view text) {
  std::map<std::string, bool> out;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text::trim(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.ends_with(',')) line.remove_suffix(1);
    bool value;
    if (line.ends_with(": false")) {
      value = false;
      line.remove_suffix(7);
    } else if (line.ends_with(": true")) {
      value = true;
      line.remove_suffix(6);
    } else {
      continue;
    }
    auto key = json::parse(line);
    if (key && key->is_string()) out.emplace(key->get<std::string>(), value);
  }
  return out;
}

}  // namespace

std::string state_key(std::string_view kind, CapabilityLevel level, std::string_view id,
                      const std::optional<std::string_view>& project) {
  data_relocation::CapabilityIdentity identity{std::string(kind), std::string(level_text(level)),
                                               std::string(id), std::nullopt};
  if (project) identity.project_path = normalize_project_path(*project);
  return data_relocation::capability_identity_key(identity);
}

CapabilityState CapabilityState::load(const fs::path& data_root, std::string kind) {
  CapabilityState s;
  s.file_ = data_root / "agent-capabilities" / (kind + ".json");
  s.kind_ = std::move(kind);
  auto text = platform::read_file_if_exists(s.file_);
  if (!text) {
    s.keep_file_not_read(std::move(text.error().message));
    return s;
  }
  if (!*text) return s;
  auto file = json::read_record<StateFile>(**text);
  if (file) {
    s.values_ = std::move(file->values);
    return s;
  }
  s.values_ = salvage_entries(**text);
  s.keep_unreadable_file(file.error().message);
  return s;
}

void CapabilityState::keep_file_not_read(std::string cause) {
  spdlog::warn(
      "enable state file cannot be read; it is left as it is, every capability of the kind counts "
      "as enabled until a start reads it and no change is saved meanwhile path={} reason={}",
      file_.string(), cause);
  save_refusal_ = "could not be read at start-up and is kept as it is: " + cause;
}

void CapabilityState::keep_unreadable_file(const std::string& cause) {
  auto aside = platform::set_aside(file_, "unreadable");
  if (!aside) {
    save_refusal_ = "cannot be read and is kept as it is: " + cause;
    spdlog::warn(
        "enable state file cannot be read and cannot be moved aside; it is left as it is and no "
        "change is saved path={} reason={} move={}",
        file_.string(), cause, aside.error().message);
    return;
  }
  spdlog::warn(
      "enable state file cannot be read; kept aside, its {} readable entries kept, every other "
      "capability of the kind counts as enabled path={} kept_as={} reason={}",
      values_.size(), file_.string(), aside->string(), cause);
  // The entries read back exist nowhere else now: written at once, so a restart keeps them.
  if (!values_.empty()) {
    if (auto s = save(); !s)
      spdlog::warn("enable state file not rewritten path={} reason={}", file_.string(),
                   s.error().message);
  }
}

std::optional<bool> CapabilityState::get(std::string_view kind, CapabilityLevel level,
                                         std::string_view id,
                                         const std::optional<std::string_view>& project) const {
  auto it = values_.find(state_key(kind, level, id, project));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool CapabilityState::enabled(std::string_view kind, CapabilityLevel level, std::string_view id,
                              const std::optional<std::string_view>& project) const {
  if (level == CapabilityLevel::kGlobal && project) {
    if (auto v = get(kind, level, id, project)) return *v;
    return get(kind, level, id, std::nullopt).value_or(true);
  }
  return get(kind, level, id, project).value_or(true);
}

Status CapabilityState::set_enabled(std::string_view kind, CapabilityLevel level,
                                    std::string_view id,
                                    const std::optional<std::string_view>& project, bool enabled) {
  const std::string key = state_key(kind, level, id, project);
  if (level == CapabilityLevel::kGlobal && project) {
    if (enabled == this->enabled(kind, level, id, std::nullopt)) {
      values_.erase(key);
    } else {
      values_[key] = enabled;
    }
  } else if (enabled) {
    values_.erase(key);
  } else {
    values_[key] = false;
  }
  return save();
}

std::vector<std::string> CapabilityState::disabled_ids(std::string_view kind,
                                                       CapabilityLevel level) const {
  std::vector<std::string> out;
  for (const auto& [text, value] : values_) {
    if (value) continue;
    auto k = parse_key(text);
    if (k && k->kind == kind && k->level == level_text(level) && !k->project_path)
      out.push_back(k->id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Status CapabilityState::prune(std::string_view kind, CapabilityLevel level,
                              const std::optional<std::string_view>& project,
                              const std::set<std::string>& live_ids) {
  std::optional<std::string> path;
  if (project) path = normalize_project_path(*project);
  bool removed = false;
  for (auto it = values_.begin(); it != values_.end();) {
    auto k = parse_key(it->first);
    bool drop = !k;
    if (k && k->kind == kind && k->level == level_text(level) && !live_ids.contains(k->id)) {
      if (level == CapabilityLevel::kGlobal) {
        drop = true;
      } else {
        drop = !k->project_path || !path || same_path(*k->project_path, *path);
      }
    }
    if (drop) {
      it = values_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (!removed) return {};
  return save();
}

bool CapabilityState::forget(std::string_view kind, CapabilityLevel level, std::string_view id,
                             const std::optional<std::string_view>& project) {
  bool removed = false;
  for (auto it = values_.begin(); it != values_.end();) {
    auto k = parse_key(it->first);
    bool drop = !k;
    if (k && k->kind == kind && k->level == level_text(level) && k->id == id) {
      if (level == CapabilityLevel::kGlobal) {
        drop = true;
      } else if (!k->project_path && !project) {
        drop = true;
      } else if (k->project_path && project) {
        drop = same_path(*k->project_path, *project);
      }
    }
    if (drop) {
      it = values_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

Status CapabilityState::save() const {
  if (save_refusal_) return fail_text("enable state " + file_.string() + " " + *save_refusal_);
  if (file_.has_parent_path()) {
    if (auto s = ensure_folder(file_.parent_path()); !s) return s;
  }
  nlohmann::json values = nlohmann::json::object();
  for (const auto& [k, v] : values_) values[k] = v;
  const std::string text = json::to_pretty(nlohmann::json{{"values", std::move(values)}});
  return platform::save_file(file_, text, 0600);
}

}  // namespace agent_capabilities
