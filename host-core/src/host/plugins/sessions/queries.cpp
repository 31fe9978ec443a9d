#include "plugins/sessions/queries.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "db/projects.h"
#include "plugins/sessions/input.h"
#include "runtime/handoff.h"
#include "sessions/convert.h"
#include "sessions/deletions.h"
#include "text/chars.h"
#include "timestamps.h"
#include "transcripts/files.h"
#include "transcripts/read.h"
#include "transcripts/session_layout.h"

namespace plugin_sessions {

namespace {

constexpr size_t kMaxSessionId = 128;
constexpr std::string_view kNotFound = "session not found";

constexpr std::string_view kOwnRowSql =
    "SELECT s.title, s.source, oi.external_id, s.last_seq, s.created_at, s.updated_at, "
    "s.project_id, oi.origin_json FROM sessions s JOIN session_import_origins oi ON oi.session_id "
    "= s.id WHERE oi.plugin_id = ?1 AND s.id = ?2 AND s.deleted_at IS NULL";
constexpr std::string_view kListBaseSql =
    "SELECT s.id, s.title, s.source, oi.external_id, s.project_id, s.last_seq, s.created_at, "
    "s.updated_at FROM sessions s JOIN session_import_origins oi ON oi.session_id = s.id WHERE "
    "oi.plugin_id = ?1 AND s.deleted_at IS NULL";
constexpr std::string_view kRenameSql =
    "UPDATE sessions SET title = ?1 WHERE id = ?2 AND deleted_at IS NULL";
constexpr std::string_view kOwnsSql =
    "SELECT EXISTS(SELECT 1 FROM sessions s JOIN session_import_origins oi ON oi.session_id = "
    "s.id WHERE oi.plugin_id = ?1 AND s.id = ?2)";
constexpr std::string_view kPurgeSql =
    "DELETE FROM sessions WHERE id = ?1 AND EXISTS (SELECT 1 FROM session_import_origins WHERE "
    "session_id = ?1 AND plugin_id = ?2)";
constexpr std::string_view kTrashSql =
    "UPDATE sessions SET deleted_at = ?1 WHERE id = ?2 AND EXISTS (SELECT 1 FROM "
    "session_import_origins WHERE session_id = ?2 AND plugin_id = ?3)";

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// SQLite binds signed values; an offset past that range finds no row either way.
int64_t sql_offset(uint64_t offset) {
  return static_cast<int64_t>(
      std::min<uint64_t>(offset, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

// limit / contentLimit: a non-negative JSON integer in [1, max]; absent gives the default.
Result<uint64_t> integer_param(const json::Value& params, std::string_view key, uint64_t fallback,
                               uint64_t max, std::string_view range_message) {
  const json::Value* v = member(params, key);
  if (v == nullptr) return fallback;
  uint64_t n = 0;
  if (v->is_number_unsigned()) {
    n = v->get<uint64_t>();
  } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    n = static_cast<uint64_t>(v->get<int64_t>());
  } else {
    return fail(invalid(std::string(key) + " must be a number"));
  }
  if (n < 1 || n > max) return fail(limit(range_message));
  return n;
}

Result<std::string> session_id_of(const json::Value& params) {
  return required_text(member(params, "sessionId"), "sessionId", kMaxSessionId);
}

json::Value bound(const std::optional<int64_t>& project_id) {
  return json::Value{{"mode", false}, {"workspace", project_id.has_value()}};
}

json::Value opt_int(const std::optional<int64_t>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

json::Value opt_value(const std::optional<json::Value>& v) {
  return v ? *v : json::Value(nullptr);
}

json::Value opt_text(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

Result<std::optional<OwnedRow>> owned_or_not_found(db::Connection& conn,
                                                   std::string_view plugin_id,
                                                   std::string_view session_id) {
  auto row = own_session_row(conn, plugin_id, session_id);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(not_found(kNotFound));
  return row;
}

}  // namespace

Result<std::optional<OwnedRow>> own_session_row(db::Connection& conn, std::string_view plugin_id,
                                                std::string_view session_id) {
  auto st = conn.prepare_cached(kOwnRowSql);
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(plugin_id, session_id));
  auto step = st->step();
  if (!step) return fail(std::move(step.error()));
  if (!*step) return std::optional<OwnedRow>();
  db::RowReader r(*st);
  OwnedRow row{.title = r.text(0),
               .source = r.opt_text(1).value_or(""),
               .external_id = r.text(2),
               .message_count = r.i64(3),
               .created_at = r.i64(4),
               .updated_at = r.i64(5),
               .project_id = r.opt_i64(6),
               .origin_json = r.opt_text(7)};
  TRY(r.status());
  return std::optional<OwnedRow>(std::move(row));
}

Result<uint64_t> cursor_offset(const json::Value* cursor) {
  if (cursor == nullptr) return uint64_t{0};
  if (!cursor->is_string()) return fail(invalid("cursor must be a string"));
  std::string_view text = cursor->get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fail(invalid("cursor is invalid"));
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail(invalid("cursor is invalid"));
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      return fail(invalid("cursor is invalid"));
    }
    n = n * 10 + d;
  }
  return n;
}

json::Value plugin_message(transcripts::MessageRecord record, uint64_t content_limit) {
  sessions::UiMessage m = sessions::record_to_ui(std::move(record));
  json::Value item = json::Value::object();
  const size_t keep = static_cast<size_t>(
      std::min<uint64_t>(content_limit, std::numeric_limits<size_t>::max()));
  std::string_view content = m.content;
  std::string_view cut = text::clip_chars(content, keep);
  item["content"] = std::string(cut);
  if (cut.size() < content.size()) item["contentTruncated"] = true;
  item["createdAt"] = m.created_at;
  item["id"] = m.id;
  item["origin"] = "external";
  item["role"] = m.role;
  if (m.role == "tool") {
    item["tool"] = json::Value{{"args", opt_value(m.tool_args)},
                               {"callId", opt_text(m.tool_call_id)},
                               {"name", opt_text(m.tool_name)},
                               {"result", opt_value(m.tool_result)},
                               {"status", opt_text(m.tool_status)}};
  }
  return item;
}

Result<json::Value> list(db::model::Database& db, std::string_view plugin_id,
                         const json::Value& params) {
  TRY(validate_payload(params));
  auto page_limit = integer_param(params, "limit", 50, 200, "limit must be 1..200");
  if (!page_limit) return fail(std::move(page_limit.error()));
  auto offset = cursor_offset(member(params, "cursor"));
  if (!offset) return fail(std::move(offset.error()));
  std::optional<std::string> source;
  if (const json::Value* v = member(params, "source"); v != nullptr) {
    if (!v->is_string()) return fail(invalid("source must be a string"));
    auto text = required_text(v, "source", 128);
    if (!text) return fail(std::move(text.error()));
    source = std::move(*text);
  }
  std::optional<int64_t> after;
  if (const json::Value* v = member(params, "updatedAfter"); v != nullptr && v->is_string()) {
    auto t = strict_timestamp(v->get_ref<const std::string&>(), "updatedAfter");
    if (!t) return fail(std::move(t.error()));
    after = t->ms;
  }

  std::string sql(kListBaseSql);
  int next = 2;
  if (source) sql += " AND oi.source_id = ?" + std::to_string(next++);
  if (after) sql += " AND s.updated_at > ?" + std::to_string(next++);
  sql += " ORDER BY s.updated_at DESC, s.id DESC LIMIT ?" + std::to_string(next) + " OFFSET ?" +
         std::to_string(next + 1);
  auto st = db.conn.prepare_cached(sql);
  if (!st) return fail(std::move(st.error()));
  int index = 1;
  Status bound_all = st->bind(index++, plugin_id);
  if (bound_all && source) bound_all = st->bind(index++, *source);
  if (bound_all && after) bound_all = st->bind(index++, *after);
  if (bound_all) bound_all = st->bind(index++, static_cast<int64_t>(*page_limit));
  if (bound_all) bound_all = st->bind(index++, sql_offset(*offset));
  if (!bound_all) return fail(std::move(bound_all.error()));

  json::Value items = json::Value::array();
  for (;;) {
    auto step = st->step();
    if (!step) return fail(std::move(step.error()));
    if (!*step) break;
    db::RowReader r(*st);
    std::string id = r.text(0);
    std::string title = r.text(1);
    std::string src = r.opt_text(2).value_or("");
    std::string external_id = r.text(3);
    std::optional<int64_t> project_id = r.opt_i64(4);
    int64_t count = r.i64(5), created = r.i64(6), updated = r.i64(7);
    TRY(r.status());
    items.push_back(json::Value{{"bound", bound(project_id)},
                                {"createdAt", db::ms_to_ts(created)},
                                {"externalId", external_id},
                                {"messageCount", count},
                                {"originKind", "imported"},
                                {"projectId", opt_int(project_id)},
                                {"sessionId", id},
                                {"source", src},
                                {"title", title},
                                {"updatedAt", db::ms_to_ts(updated)}});
  }
  json::Value answer = json::Value::object();
  const bool full = items.size() == *page_limit;
  answer["items"] = std::move(items);
  if (full) answer["nextCursor"] = std::to_string(saturating_add(*offset, *page_limit));
  return answer;
}

Result<json::Value> get(db::model::Database& db, std::string_view plugin_id,
                        const json::Value& params) {
  TRY(validate_payload(params));
  auto session_id = session_id_of(params);
  if (!session_id) return fail(std::move(session_id.error()));
  auto row = owned_or_not_found(db.conn, plugin_id, *session_id);
  if (!row) return fail(std::move(row.error()));
  const OwnedRow& r = **row;
  json::Value project_path(nullptr);
  if (r.project_id) {
    auto path = db::repositories::project_path(db, *r.project_id);
    if (!path) return fail(std::move(path.error()));
    if (*path) project_path = **path;
  }
  json::Value history = json::Value::object();
  if (r.origin_json) history = json::Value::parse(*r.origin_json, nullptr, false);
  if (!r.origin_json || history.is_discarded()) {
    history = json::Value{{"modelId", nullptr}, {"projectPath", nullptr}, {"providerId", nullptr}};
  }
  return json::Value{{"bound", bound(r.project_id)},
                     {"createdAt", db::ms_to_ts(r.created_at)},
                     {"externalId", r.external_id},
                     {"history", std::move(history)},
                     {"messageCount", r.message_count},
                     {"modelId", nullptr},
                     {"originKind", "imported"},
                     {"projectId", opt_int(r.project_id)},
                     {"projectPath", std::move(project_path)},
                     {"providerId", nullptr},
                     {"sessionId", *session_id},
                     {"source", r.source},
                     {"title", r.title},
                     {"updatedAt", db::ms_to_ts(r.updated_at)}};
}

Result<json::Value> list_messages(db::model::Database& db, std::string_view plugin_id,
                                  const json::Value& params) {
  TRY(validate_payload(params));
  auto session_id = session_id_of(params);
  if (!session_id) return fail(std::move(session_id.error()));
  // Ownership is settled before the other parameters are looked at.
  auto row = owned_or_not_found(db.conn, plugin_id, *session_id);
  if (!row) return fail(std::move(row.error()));
  auto page_limit = integer_param(params, "limit", 100, 500, "limit must be 1..500");
  if (!page_limit) return fail(std::move(page_limit.error()));
  auto content_limit =
      integer_param(params, "contentLimit", 64000, 512000, "contentLimit must be 1..512000");
  if (!content_limit) return fail(std::move(content_limit.error()));
  bool desc = false;
  if (const json::Value* v = member(params, "order"); v != nullptr && v->is_string()) {
    const auto& order = v->get_ref<const std::string&>();
    if (order == "desc") {
      desc = true;
    } else if (order != "asc") {
      return fail(invalid("order must be asc or desc"));
    }
  }
  auto offset = cursor_offset(member(params, "cursor"));
  if (!offset) return fail(std::move(offset.error()));

  auto records = transcripts::read_transcript(db.root, *session_id);
  if (!records) return fail(std::move(records.error()));
  if (desc) std::reverse(records->begin(), records->end());
  const uint64_t n = records->size();
  const uint64_t stop = saturating_add(*offset, *page_limit);
  json::Value items = json::Value::array();
  for (uint64_t i = *offset; i < std::min(n, stop); ++i) {
    items.push_back(plugin_message(std::move((*records)[i]), *content_limit));
  }
  json::Value answer = json::Value::object();
  answer["items"] = std::move(items);
  if (stop < n) answer["nextCursor"] = std::to_string(stop);
  return answer;
}

Result<json::Value> rename(db::model::Database& db, std::string_view plugin_id,
                           const json::Value& params) {
  TRY(validate_payload(params));
  auto session_id = session_id_of(params);
  if (!session_id) return fail(std::move(session_id.error()));
  auto title = required_text(member(params, "title"), "title", 200);
  if (!title) return fail(std::move(title.error()));
  auto row = owned_or_not_found(db.conn, plugin_id, *session_id);
  if (!row) return fail(std::move(row.error()));
  auto n = db.conn.execute_cached(kRenameSql, *title, *session_id);
  if (!n) return fail(std::move(n.error()));
  return json::Value{{"updated", true}};
}

Result<json::Value> delete_session(db::model::Database& db, std::string_view plugin_id,
                                   const json::Value& params) {
  TRY(validate_payload(params));
  auto session_id = session_id_of(params);
  if (!session_id) return fail(std::move(session_id.error()));
  bool purge = false;
  if (const json::Value* v = member(params, "mode"); v != nullptr && v->is_string()) {
    const auto& mode = v->get_ref<const std::string&>();
    if (mode == "purge") {
      purge = true;
    } else if (mode != "trash") {
      return fail(invalid("mode must be trash or purge"));
    }
  }
  auto owns = db.conn.query_i64(kOwnsSql, plugin_id, *session_id);
  if (!owns) return fail(std::move(owns.error()));
  if (*owns == 0) return fail(not_found(kNotFound));
  if (purge) {
    // The row is gone for good, on the device, before the files go: a crash or a power loss in
    // between leaves files the next start removes, never a session without its transcript
    // (sessions/deletions.h).
    auto tx = db.conn.transaction();
    if (!tx) return fail(std::move(tx.error()));
    auto n = db.conn.execute_cached(kPurgeSql, *session_id, plugin_id);
    if (!n) return fail(std::move(n.error()));
    TRY(sessions::note_session_deleted(db, *session_id));
    TRY(tx->commit());
    {
      runtime::HandoffScope sleeping;  // the device works; let queued work run
      TRY(db.force_log());
    }
    sessions::invalidate_transcript_layout(*session_id);
    transcripts::remove_session_files(db.root, *session_id);
  } else {
    auto n = db.conn.execute_cached(kTrashSql, db::now_ms(), *session_id, plugin_id);
    if (!n) return fail(std::move(n.error()));
  }
  return json::Value{{"deleted", true}};
}

}  // namespace plugin_sessions
