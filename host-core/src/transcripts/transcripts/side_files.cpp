#include "transcripts/side_files.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/dir.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "text/utf8.h"
#include "text/whitespace.h"
#include "transcripts/damaged_lines.h"
#include "transcripts/durability.h"
#include "transcripts/files.h"
#include "transcripts/line_reader.h"
#include "transcripts/list_sessions.h"
#include "transcripts/sniff.h"

namespace fs = std::filesystem;

namespace transcripts {
namespace {

struct RevisionKeys {
  std::string_view kind;
  std::string_view root;
  int64_t index = 0;
};

// Walks the line's top-level object the way sniff_line_kind does and collects `type`,
// `rootUserId` (raw) and `revisionIndex`, without building any JSON value.
std::optional<RevisionKeys> scan_revision_keys(std::string_view line) {
  size_t i = skip_line_space(line, 0);
  if (i >= line.size() || line[i] != '{') return std::nullopt;
  ++i;
  int depth = 1;
  bool have_kind = false, have_root = false, have_index = false;
  RevisionKeys keys;
  while (i < line.size()) {
    char c = line[i];
    if (c == '"') {
      auto s = scan_json_string(line, i);
      if (!s) return std::nullopt;
      i = s->second;
      if (depth != 1) continue;
      size_t j = skip_line_space(line, i);
      if (j >= line.size() || line[j] != ':') continue;  // a value, not a key
      std::string_view key = s->first;
      const bool want_kind = key == "type" && !have_kind;
      const bool want_root = key == "rootUserId" && !have_root;
      const bool want_index = key == "revisionIndex" && !have_index;
      if (!want_kind && !want_root && !want_index) continue;
      j = skip_line_space(line, j + 1);
      if (want_index) {
        size_t k = j;
        while (k < line.size() && (line[k] == '-' || (line[k] >= '0' && line[k] <= '9'))) ++k;
        std::string_view run = line.substr(j, k - j);
        auto [p, ec] = std::from_chars(run.data(), run.data() + run.size(), keys.index);
        if (run.empty() || ec != std::errc() || p != run.data() + run.size()) return std::nullopt;
        have_index = true;
        i = k;
      } else {
        if (j >= line.size() || line[j] != '"') return std::nullopt;
        auto v = scan_json_string(line, j);
        if (!v) return std::nullopt;
        if (want_kind) {
          if (v->first != "revision" && v->first != "revision_live") return std::nullopt;
          keys.kind = v->first;
          have_kind = true;
        } else {
          keys.root = v->first;
          have_root = true;
        }
        i = v->second;
      }
      if (have_kind && have_root && have_index) return keys;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 1) return std::nullopt;
      --depth;
    }
    ++i;
  }
  return std::nullopt;
}

template <class R>
Result<AppendedLine> append_revision_line(const fs::path& data_root, std::string_view id,
                                          std::string_view kind, const R& record) {
  auto path = path_for(data_root, id, ".revisions.jsonl");
  if (!path) return fail(std::move(path.error()));
  auto line = tagged(kind, record);
  if (!line) return fail(std::move(line.error()));
  auto appended = append_line(*path, std::nullopt, *line);
  if (!appended)
    return fail(std::move(appended.error()).context("append revisions " + path->string()));
  return appended;
}

}  // namespace

const std::map<std::string, std::string>& RevisionPayload::turns() const {
  static const std::map<std::string, std::string> kNone;
  if (auto* r = std::get_if<RevisionRecord>(&record)) return r->turns;
  return kNone;
}

Status write_inflight(const fs::path& data_root, std::string_view id,
                      const InflightRecord& record) {
  auto path = path_for(data_root, id, ".inflight.json");
  if (!path) return fail(std::move(path.error()));
  // The folder's own name is owed with it: a checkpoint is on disk before the answer.
  auto made = platform::make_dirs(path->parent_path(), 0777);
  if (!made && made.error().os_errno != 0) return fail(platform::os_error(made.error().os_errno));
  if (!made) return made;
  return durability::owe_checkpoint(*path, record);
}

Result<std::optional<InflightRecord>> read_inflight(const fs::path& data_root,
                                                    std::string_view id) {
  using None = std::optional<InflightRecord>;
  auto path = path_for(data_root, id, ".inflight.json");
  if (!path) return fail(std::move(path.error()));
  auto content = platform::read_file_if_exists(*path);
  if (!content) return fail(std::move(content.error()).context("read " + path->string()));
  if (!*content) return None();
  if (!text::is_valid_utf8(**content)) {
    return fail(invalid_utf8_error().context("read " + path->string()));
  }
  auto record = read_inflight_record(text::trim(**content));
  if (!record) {
    spdlog::warn("skipping invalid inflight checkpoint path={} error={}", path->string(),
                 record.error().message);
    return None();
  }
  if (record->schema != 1) return None();
  return None(std::move(*record));
}

Status remove_inflight(const fs::path& data_root, std::string_view id) {
  auto path = path_for(data_root, id, ".inflight.json");
  if (!path) return fail(std::move(path.error()));
  return durability::remove_checkpoint(*path);
}

Result<std::vector<std::string>> list_inflight_sessions(const fs::path& data_root) {
  return list_session_files(data_root, ".inflight.json", std::nullopt);
}

Result<AppendedLine> append_revision(const fs::path& data_root, std::string_view id,
                                     const RevisionRecord& record) {
  return append_revision_line(data_root, id, "revision", record);
}

Result<AppendedLine> append_live_revision(const fs::path& data_root, std::string_view id,
                                          const LiveRevisionRecord& record) {
  return append_revision_line(data_root, id, "revision_live", record);
}

Result<std::optional<RevisionPayload>> read_revision(const fs::path& data_root, std::string_view id,
                                                     std::string_view root_user_id,
                                                     int64_t revision_index) {
  using None = std::optional<RevisionPayload>;
  auto path = path_for(data_root, id, ".revisions.jsonl");
  if (!path) return fail(std::move(path.error()));
  auto opened = platform::open_if_exists(*path, O_RDONLY);
  if (!opened) return fail(std::move(opened.error()).context("read " + path->string()));
  if (!*opened) return None();
  platform::UniqueFd fd = std::move(**opened);

  struct Noted {
    uint64_t offset;
    bool live;
  };
  std::vector<Noted> noted;
  LineReader reader(fd.get());
  std::string line;
  uint64_t offset = 0;
  uint64_t number = 0;
  for (;;) {
    release_if_huge(line);
    auto n = reader.read_line(line);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    ++number;
    if (reader.last_line_invalid()) {
      warn_damaged_line("skipping unreadable line", *path, offset, number, line,
                        invalid_utf8_error().message);
      offset += *n;
      continue;
    }
    if (line.back() != '\n') break;
    if (auto keys = scan_revision_keys(text::trim(line))) {
      if (keys->root == root_user_id && keys->index == revision_index) {
        noted.push_back({offset, keys->kind == "revision_live"});
      }
    }
    offset += *n;
  }

  for (auto it = noted.rbegin(); it != noted.rend(); ++it) {
    line.clear();
    TRY(reader.seek(it->offset));
    auto n = reader.read_line(line);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0 || reader.last_line_invalid()) continue;
    std::string_view t = text::trim(line);
    if (it->live) {
      if (auto r = read_live_revision_record(t)) return None(RevisionPayload{std::move(*r)});
    } else {
      if (auto r = read_revision_record(t)) return None(RevisionPayload{std::move(*r)});
    }
  }
  return None();
}

}  // namespace transcripts
