#include "sessions/rows.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>

#include "db/messages.h"
#include "db/projects.h"
#include "db/sessions.h"
#include "runtime/handoff.h"
#include "sessions/deletions.h"
#include "sessions/vocabulary.h"
#include "text/uuid.h"
#include "text/whitespace.h"
#include "timestamps.h"
#include "transcripts/files.h"
#include "transcripts/session_layout.h"

namespace sessions {

Result<SessionSummary> create_session_with_options(db::model::Database& db,
                                                   const SessionCreateOptions& options) {
  const int64_t now = db::now_ms();
  db::sessions::NewSessionRow row;
  row.id = text::new_uuid_v4();
  row.now = now;
  row.title = options.title.value_or(std::string(kNewSessionTitle));
  row.mode = normalize_mode(options.mode);
  row.thinking_level = options.thinking_level.value_or(default_thinking_level());
  TRY(validate_thinking_level(row.thinking_level));
  row.permission_mode = options.permission_mode.value_or(default_permission_mode());
  if (auto s = validate_permission_mode(row.permission_mode); !s) {
    return fail(std::move(s.error()));
  }
  row.provider_id = options.provider_id;
  row.model_id = options.model_id;

  std::optional<std::string> project_path;
  if (options.project_path) {
    std::string_view trimmed = text::trim(*options.project_path);
    if (!trimmed.empty()) {
      auto project = db::repositories::upsert_project_row(db.conn, trimmed, false);
      if (!project) return fail(std::move(project.error()));
      if (!*project) return fail_text("project path must not be blank");
      row.project_id = **project;
      auto path = db::repositories::project_path(db, **project);
      if (!path) return fail(std::move(path.error()));
      project_path = std::move(*path);
    }
  }
  TRY(db::sessions::insert(db.conn, row));

  SessionSummary out;
  out.id = std::move(row.id);
  out.title = std::move(row.title);
  out.message_count = 0;
  out.project_path = std::move(project_path);
  out.model_id = std::move(row.model_id);
  out.provider_id = std::move(row.provider_id);
  out.mode = std::move(row.mode);
  out.thinking_level = std::move(row.thinking_level);
  out.permission_mode = std::move(row.permission_mode);
  out.created_at = db::ms_to_ts(now);
  out.updated_at = out.created_at;
  out.scheduled_run = false;
  return out;
}

Result<SessionPage> read_session_page(db::Connection& conn, int64_t offset,
                                      std::optional<int64_t> limit) {
  SessionPage page;
  if (limit && *limit < 0) limit = 0;
  // One row past the page tells whether another page follows.
  const std::optional<int64_t> rows =
      limit ? std::optional<int64_t>(*limit == INT64_MAX ? *limit : *limit + 1) : std::nullopt;
  auto s = db::sessions::for_each_summary_row(
      conn, offset, rows, [&page](const db::Statement& row) -> Status {
        auto summary = summary_from_row(row);
        if (!summary) return fail(std::move(summary.error()));
        page.sessions.push_back(std::move(*summary));
        return {};
      });
  if (!s) return fail(std::move(s.error()));
  if (limit && static_cast<int64_t>(page.sessions.size()) > *limit) {
    page.sessions.resize(static_cast<size_t>(*limit));
    page.more = true;
  }
  // Titles are derived after the listing statement is done, so no other statement runs while
  // it is open.
  for (auto& summary : page.sessions) {
    if (!is_default_title(summary.title)) continue;
    auto first = db::messages::first_user_text(conn, summary.id);
    if (!first) return fail(std::move(first.error()));
    if (!*first) continue;
    std::string derived = derive_title((*first)->text);
    if (derived.empty()) continue;
    page.titles.push_back(
        {summary.id, summary.title, derived, (*first)->mid, std::move((*first)->text)});
    summary.title = std::move(derived);
  }
  return page;
}

void store_derived_titles(db::model::Database& db, const std::vector<DerivedTitle>& titles) {
  for (const DerivedTitle& t : titles) {
    auto normalized = normalize_session_title(t.derived);
    if (!normalized) continue;
    (void)db::sessions::set_derived_title(db.conn, t.id, t.stored, *normalized, t.source_mid,
                                          t.source_text);
  }
}

Result<std::vector<SessionSummary>> list_sessions(db::model::Database& db) {
  auto page = read_session_page(db.conn, 0, std::nullopt);
  if (!page) return fail(std::move(page.error()));
  store_derived_titles(db, page->titles);
  return std::move(page->sessions);
}

Result<std::optional<SessionSummary>> session_summary(db::model::Database& db,
                                                      std::string_view id) {
  std::optional<SessionSummary> out;
  auto found = db::sessions::summary_row(db.conn, id, [&out](const db::Statement& row) -> Status {
    auto summary = summary_from_row(row);
    if (!summary) return fail(std::move(summary.error()));
    out = std::move(*summary);
    return {};
  });
  if (!found) return fail(std::move(found.error()));
  return out;
}

Result<int64_t> session_count(db::model::Database& db) { return db::sessions::count_all(db.conn); }

Result<bool> delete_session(db::model::Database& db, std::string_view id) {
  auto deleted = delete_sessions(db, {std::string(id)});
  if (!deleted) return fail(std::move(deleted.error()));
  return deleted->front();
}

Result<std::vector<bool>> delete_sessions(db::model::Database& db,
                                          const std::vector<std::string>& ids) {
  // The rows go with notes naming their transcripts, and all are on the device before the
  // files go: a power loss then leaves each session either whole or its row gone, and files the
  // next start removes (sessions/deletions.h). The files' removal need not be forced then.
  std::vector<bool> deleted(ids.size(), false);
  {
    auto tx = db.conn.transaction();
    if (!tx) return fail(std::move(tx.error()));
    for (size_t i = 0; i < ids.size(); ++i) {
      auto removed = db::sessions::remove(db.conn, ids[i]);
      if (!removed) return fail(std::move(removed.error()));
      if (!*removed) continue;
      TRY(note_session_deleted(db, ids[i]));
      deleted[i] = true;
    }
    if (std::find(deleted.begin(), deleted.end(), true) == deleted.end()) return deleted;
    TRY(tx->commit());
  }
  {
    runtime::HandoffScope sleeping;  // the device works; let queued work run
    TRY(db.force_log());
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!deleted[i]) continue;
    invalidate_transcript_layout(ids[i]);
    transcripts::remove_session_files(db.root, ids[i]);
  }
  return deleted;
}

Result<bool> rename_session(db::model::Database& db, std::string_view id, std::string_view title) {
  auto normalized = normalize_session_title(title);
  if (!normalized) return fail(std::move(normalized.error()));
  return db::sessions::set_title(db.conn, id, *normalized);
}

Result<std::optional<std::string>> session_mode(db::model::Database& db, std::string_view id) {
  auto stored = db::sessions::mode(db.conn, id);
  if (!stored) return stored;
  if (!*stored) return std::optional<std::string>();
  return std::optional<std::string>(normalize_mode(**stored));
}

Result<std::optional<std::string>> session_permission_mode(db::model::Database& db,
                                                           std::string_view id) {
  return db::sessions::permission_mode(db.conn, id);
}

Result<std::string> session_created_at(db::model::Database& db, std::string_view id) {
  auto created = db::sessions::created_at(db.conn, id);
  if (!created) return fail(std::move(created.error()));
  if (!*created)
    return fail(err_coded("SESSION_NOT_FOUND", "session not found: " + std::string(id)));
  return db::ms_to_ts(**created);
}

Result<std::optional<std::string>> message_owner(db::model::Database& db,
                                                 std::string_view message_id) {
  return db::messages::owner(db.conn, message_id);
}

}  // namespace sessions
