#include "sessions/import.h"

#include "db/projects.h"
#include "db/sessions.h"
#include "sessions/message_index.h"
#include "sessions/rows.h"
#include "sessions/streaming_notes.h"
#include "sessions/vocabulary.h"
#include "text/whitespace.h"
#include "timestamps.h"
#include "transcripts/files.h"
#include "transcripts/session_layout.h"

namespace sessions {

std::optional<std::string> import_source(std::string_view session_id) {
  constexpr std::string_view kPrefix = "import-";
  if (!session_id.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = session_id.substr(kPrefix.size());
  for (std::string_view source : {"claude-code", "opencode", "codex", "tarn"}) {
    if (rest.starts_with(source) && rest.substr(source.size()).starts_with('-')) {
      return std::string(source);
    }
  }
  return std::string("external");
}

Result<bool> import_session(db::model::Database& db, const SessionSummary& summary,
                            const std::vector<UiMessage>& messages) {
  if (auto s = validate_thinking_level(summary.thinking_level); !s)
    return fail(std::move(s.error()));
  const std::string mode = normalize_mode(summary.mode);
  auto existing = db::sessions::count_with_id(db.conn, summary.id);
  if (!existing) return fail(std::move(existing.error()));
  if (*existing >= 1) return false;

  auto converted = records_and_texts(messages);
  // Conversations made by other agents reuse ids such as "m1": an id that another session
  // already holds is kept under this session's name, as an append keeps it.
  for (auto& record : converted.records) {
    auto owner = message_owner(db, record.id);
    if (!owner) return fail(std::move(owner.error()));
    if (*owner) record.id = namespaced_message_id(summary.id, record.id);
  }
  TRY(write_whole_transcript(db, summary.id, summary.created_at, converted.records, {}));

  auto stored = [&]() -> Status {
    auto tx = db.conn.transaction();
    if (!tx) return fail(std::move(tx.error()));
    db::sessions::ImportedRow row;
    if (summary.project_path && !text::trim(*summary.project_path).empty()) {
      auto project = db::repositories::upsert_project_row(db.conn, *summary.project_path, false);
      if (!project) return fail(std::move(project.error()));
      if (!*project) return fail_text("project path must not be blank");
      row.project_id = **project;
    }
    row.id = summary.id;
    row.title = summary.title;
    row.provider_id = summary.provider_id;
    row.model_id = summary.model_id;
    row.mode = mode;
    row.thinking_level = summary.thinking_level;
    row.source = import_source(summary.id);
    row.last_seq = static_cast<int64_t>(converted.records.size());
    row.created_at = db::ts_to_ms(summary.created_at);
    row.updated_at = db::ts_to_ms(summary.updated_at);
    if (auto s = db::sessions::insert_imported(db.conn, row); !s) return s;
    for (size_t i = 0; i < converted.records.size(); ++i) {
      if (auto s = insert_index_row(db.conn, summary.id, static_cast<int64_t>(i), std::nullopt,
                                    converted.records[i], converted.texts[i]);
          !s) {
        return s;
      }
    }
    return tx->commit();
  }();
  if (!stored) {
    invalidate_transcript_layout(summary.id);
    transcripts::remove_session_files(db.root, summary.id);
    return fail(std::move(stored.error()));
  }
  return true;
}

}  // namespace sessions
