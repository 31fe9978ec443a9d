#include "sessions/session_change.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "platform/fd.h"
#include "platform/file.h"
#include "runtime/handoff.h"
#include "transcripts/list_sessions.h"

namespace sessions {
namespace {

// Whether an entry is there (links not followed). Only a missing entry or a missing folder is an
// answer of "no": a look that fails otherwise (search permission refused on the folder, an I/O
// error) tells nothing, and taking it for "gone" would drop the marker that says which
// transcript a cut-short rewrite keeps.
Result<bool> entry_present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return fail(platform::os_error(ec.value()).context("look for " + path.string()));
  return std::filesystem::exists(st);
}

// A write killed between creating its temporary file and renaming it into place leaves the file
// for good: no later write of the session reuses it before it creates it anew.
void remove_temporary_leftovers(const std::filesystem::path& data_root) {
  for (std::string_view suffix :
       {std::string_view(".jsonl.tmp"), std::string_view(".jsonl.layout.tmp")}) {
    auto ids = transcripts::list_session_files(data_root, suffix, std::nullopt);
    if (!ids) {
      spdlog::warn("temporary transcript files not listed error={}", shown_text(ids.error()));
      continue;
    }
    for (const auto& id : *ids) {
      const auto path = data_root / "sessions" / (id + std::string(suffix));
      if (auto s = platform::remove_file(path); !s) {
        spdlog::warn("temporary transcript file not removed path={} error={}", path.string(),
                     shown_text(s.error()));
      } else {
        spdlog::info("temporary file of a write cut short removed path={}", path.string());
      }
    }
  }
}

}  // namespace

Status note_session_synced(db::model::Database& db, std::string_view ns,
                           std::string_view session_id) {
  auto noted = db.kv_get_text(ns, session_id);
  if (!noted) return fail(std::move(noted.error()));
  if (*noted) return {};
  TRY(db.kv_set(ns, session_id, nlohmann::json(true)));
  // Forced now rather than with the request's other commits at its end: the file step the note
  // announces may reach the device first (a file's own force takes the file system's journal,
  // and the names in it, along), and a power loss must never find the step without its note.
  runtime::HandoffScope sleeping;  // the device works; let queued work run
  return db.force_log();
}

Result<SessionChange> SessionChange::begin(db::model::Database& db, std::string_view session_id,
                                           ChangeKind kind) {
  TRY(settle_rewrite_leftover(db, session_id));
  const bool forced = kind == ChangeKind::kByRequest;
  if (forced) {
    TRY(note_session_synced(db, kRewriteNotesNs, session_id));
    // The one commit that forces the log inside itself rather than at the request's end: it
    // must be on the device before a second name is released (else a power loss could leave the
    // new transcript under the old index), and a force that fails must fail the commit itself,
    // so that the change is undone whole instead of standing unforced behind an error.
    // Only outside a transaction can the connection's safety level change.
    TRY(db.conn.execute_batch("PRAGMA synchronous = FULL;"));
  }
  auto tx = db.conn.transaction();
  if (!tx) {
    if (forced) (void)db.conn.execute_batch("PRAGMA synchronous = NORMAL;");
    return fail(std::move(tx.error()));
  }
  return SessionChange(db, std::move(*tx), forced);
}

SessionChange::SessionChange(SessionChange&& other) noexcept
    : db_(other.db_),
      tx_(std::move(other.tx_)),
      forced_(other.forced_),
      held_(std::move(other.held_)) {
  other.tx_.reset();
  other.forced_ = false;
  other.held_.clear();
}

SessionChange::~SessionChange() {
  if (!tx_) return;  // committed, or moved from
  tx_.reset();       // rolls back
  unforce();
  undo_all();
}

void SessionChange::unforce() {
  if (!forced_) return;
  forced_ = false;
  if (auto s = db_->conn.execute_batch("PRAGMA synchronous = NORMAL;"); !s) {
    spdlog::warn("database safety level not restored error={}", shown_text(s.error()));
  }
}

void SessionChange::hold(transcripts::AppendedLine line) {
  held_.push_back(Held{transcripts::TranscriptUndo(std::move(line)), std::nullopt});
}

Status SessionChange::hold(transcripts::TranscriptUndo undo) {
  auto earlier = undo.earlier();
  held_.push_back(Held{std::move(undo), std::nullopt});
  if (!earlier) return {};
  std::string mark = earlier->filename().string();
  // Committed with the index, it tells a settling after a crash that the new transcript stays.
  TRY(db_->kv_set(kRewriteMarksNs, mark, nlohmann::json(true)));
  held_.back().mark = std::move(mark);
  return {};
}

void SessionChange::undo_all() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    if (auto s = it->undo.undo(); !s) {
      spdlog::warn("session change not taken back error={}", shown_text(s.error()));
    }
  }
  held_.clear();
}

Status SessionChange::commit() {
  if (auto s = tx_->commit(); !s) {
    tx_.reset();
    unforce();
    undo_all();
    return s;
  }
  tx_.reset();
  unforce();
  for (auto& h : held_) {
    // A second name that could not be released keeps its marker, so that settling keeps the
    // committed transcript rather than putting the earlier one back.
    if (!h.undo.keep() || !h.mark) continue;
    if (auto s = db_->kv_delete(kRewriteMarksNs, *h.mark); !s) {
      spdlog::warn("rewrite marker not removed key={} error={}", *h.mark, shown_text(s.error()));
    }
  }
  held_.clear();
  return {};
}

Status settle_rewrite_leftover(db::model::Database& db, std::string_view session_id) {
  auto target = transcripts::path_for(db.root, session_id, ".jsonl");
  if (!target) return fail(std::move(target.error()));
  const auto earlier = transcripts::before_rewrite_path(*target);
  const std::string mark = earlier.filename().string();
  auto committed = db.kv_get(kRewriteMarksNs, mark);
  if (!committed) return fail(std::move(committed.error()));
  auto present = entry_present(earlier);
  if (!present) return fail(std::move(present.error()));
  if (!*present) {
    // A marker whose second name is gone would vouch for the next rewrite's.
    if (*committed) return db.kv_delete(kRewriteMarksNs, mark);
    return {};
  }
  TRY(transcripts::settle_leftover(*target, earlier, committed->has_value()));
  spdlog::warn("rewrite cut short settled path={} kept={}", earlier.string(),
               committed->has_value() ? "new transcript" : "earlier transcript");
  if (*committed) return db.kv_delete(kRewriteMarksNs, mark);
  return {};
}

Result<size_t> settle_rewrite_leftovers(db::model::Database& db) {
  auto ids = transcripts::list_session_files(db.root, transcripts::kBeforeRewriteSuffix,
                                             std::nullopt);
  if (!ids) return fail(std::move(ids.error()));
  size_t settled = 0;
  for (const auto& id : *ids) {
    if (auto s = settle_rewrite_leftover(db, id); !s) {
      spdlog::warn("rewrite leftover not settled session_id={} error={}", id,
                   shown_text(s.error()));
    } else {
      ++settled;
    }
  }
  remove_temporary_leftovers(db.root);
  auto marks = db.kv_keys(kRewriteMarksNs);
  if (!marks) return fail(std::move(marks.error()));
  for (const auto& mark : *marks) {
    auto present = entry_present(db.root / "sessions" / mark);
    if (!present) {
      spdlog::warn("rewrite marker kept key={} error={}", mark, shown_text(present.error()));
      continue;
    }
    if (*present) continue;
    if (auto s = db.kv_delete(kRewriteMarksNs, mark); !s) return fail(std::move(s.error()));
  }
  return settled;
}

}  // namespace sessions
