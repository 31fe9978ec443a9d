#include "sessions/deletions.h"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "db/sessions.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "platform/owed_forces.h"
#include "text/sha256.h"
#include "transcripts/files.h"

namespace sessions {

namespace fs = std::filesystem;

namespace {

// How much of a transcript its note hashes: its first lines tell one session's file from
// another's, and the size the rest.
constexpr size_t kNotedHeadBytes = 64 * 1024;

// The transcript's size and the SHA-256 of its first bytes; none when there is no file.
Result<std::optional<nlohmann::json>> transcript_identity(const fs::path& path) {
  if (int e = platform::injected_fault(platform::FileOp::kRead, path))
    return fail(platform::os_error("read " + path.string(), e));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<nlohmann::json>();
    return fail(platform::os_error("read " + path.string(), errno));
  }
  platform::UniqueFd owned(fd);
  std::string head(kNotedHeadBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(platform::os_error("read " + path.string(), errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) return fail(platform::os_error("read " + path.string(), errno));
  return std::optional<nlohmann::json>(
      nlohmann::json{{"size", static_cast<int64_t>(size)}, {"head", text::sha256_hex(head)}});
}

}  // namespace

Status note_session_deleted(db::model::Database& db, std::string_view id) {
  auto path = transcripts::path_for(db.root, id, ".jsonl");
  std::optional<nlohmann::json> identity;
  if (path) {
    auto read = transcript_identity(*path);
    if (read) {
      identity = std::move(*read);
    } else {
      // A transcript that cannot be read can still be removed; its removal is then forced with
      // its folder instead (the note names no file, and the start leaves any it finds).
      spdlog::warn("deleted session's transcript not named; its folder is forced session={} "
                   "error={}",
                   id, shown_text(read.error()));
      TRY(platform::owe_dir_sync(db.root / "sessions"));
    }
  }
  return db.kv_set(kDeletedSessionsNs, id, identity ? *identity : nlohmann::json(nullptr));
}

Result<size_t> finish_session_deletions(db::model::Database& db) {
  auto noted = db.kv_keys(kDeletedSessionsNs);
  if (!noted) return fail(std::move(noted.error()).context("list deleted sessions"));
  if (noted->empty()) return size_t{0};
  auto rows = db::sessions::all_ids(db.conn);
  if (!rows) return fail(std::move(rows.error()).context("list deleted sessions"));
  std::sort(rows->begin(), rows->end());
  size_t removed = 0;
  for (const std::string& id : *noted) {
    // A row of that id is a session made again since: nothing of it is the deleted one's.
    if (std::binary_search(rows->begin(), rows->end(), id)) continue;
    auto path = transcripts::path_for(db.root, id, ".jsonl");
    if (!path) continue;  // no file can have such an id
    auto now = transcript_identity(*path);
    if (!now) {
      spdlog::warn("deleted session's transcript not checked session={} error={}", id,
                   shown_text(now.error()));
      continue;
    }
    if (*now) {
      auto was = db.kv_get(kDeletedSessionsNs, id);
      if (!was || !*was || **was != **now) continue;  // another transcript: the sweep's
    }
    transcripts::remove_session_files(db.root, id);
    ++removed;
  }
  std::error_code ec;
  if (fs::is_directory(db.root / "sessions", ec)) {
    if (auto s = platform::sync_dir(db.root / "sessions"); !s)
      return fail(std::move(s.error()).context("sync folder " + (db.root / "sessions").string()));
  }
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  for (const std::string& id : *noted) TRY(db.kv_delete(kDeletedSessionsNs, id));
  TRY(tx->commit());
  if (removed != 0)
    spdlog::info("removed files of deleted sessions that a power loss left count={}", removed);
  return removed;
}

}  // namespace sessions
