#include "plugins/sessions/import.h"

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "db/statement.h"
#include "plugins/sessions/input.h"
#include "sessions/message_index.h"
#include "sessions/streaming_notes.h"
#include "text/uuid.h"
#include "transcripts/files.h"
#include "transcripts/session_layout.h"

namespace plugin_sessions {

namespace {

constexpr std::string_view kFindOriginSql =
    "SELECT session_id FROM session_import_origins WHERE plugin_id = ?1 AND source_id = ?2 AND "
    "external_id = ?3";
constexpr std::string_view kInsertSessionSql =
    "INSERT INTO sessions (id, title, project_id, provider_id, model_id, mode, thinking_level, "
    "permission_mode, source, last_seq, created_at, updated_at) VALUES (?1, ?2, ?3, NULL, NULL, "
    "'agent', 'off', 'inherit', ?4, ?5, ?6, ?7)";
constexpr std::string_view kInsertOriginSql =
    "INSERT INTO session_import_origins (plugin_id, source_id, external_id, session_id, "
    "source_label, origin_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr size_t kMaxSource = 128;
constexpr size_t kMaxBatch = 100;

struct Header {
  std::string source;
  std::optional<std::string> label;
};

Result<Header> read_header(const json::Value& params) {
  TRY(validate_payload(params));
  auto source = required_text(member(params, "source"), "source", kMaxSource);
  if (!source) return fail(std::move(source.error()));
  auto label = parse_source_label(params);
  if (!label) return fail(std::move(label.error()));
  return Header{std::move(*source), std::move(*label)};
}

json::Value import_answer(bool imported, const std::string& session_id) {
  return json::Value{{"imported", imported}, {"sessionId", session_id}, {"skipped", !imported}};
}

// The externalId of an element as sent, or "" when it is missing or not a string.
std::string external_id_as_sent(const json::Value& element) {
  const json::Value* v = member(element, "externalId");
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

Status write_transcript(db::model::Database& db, const PreparedImport& p) {
  return sessions::write_whole_transcript(db, p.session_id, p.created_at, p.records, {});
}

void remove_transcript(db::model::Database& db, const std::string& session_id) {
  sessions::invalidate_transcript_layout(session_id);
  transcripts::remove_session_files(db.root, session_id);
}

// The session row, its index rows and its origin row; the caller holds the transaction.
Status insert_rows(db::Connection& conn, std::string_view plugin_id, const Header& header,
                   const PreparedImport& p) {
  auto row = conn.execute_cached(kInsertSessionSql, p.session_id, p.title, p.project_id,
                                 header.source, static_cast<int64_t>(p.records.size()),
                                 p.created_ms, p.updated_ms);
  if (!row) return fail(std::move(row.error()));
  for (size_t i = 0; i < p.records.size(); ++i) {
    if (auto s = sessions::insert_index_row(conn, p.session_id, static_cast<int64_t>(i),
                                            std::nullopt, p.records[i], p.index_texts[i]);
        !s) {
      return s;
    }
  }
  auto origin = conn.execute_cached(kInsertOriginSql, plugin_id, header.source, p.external_id,
                                    p.session_id, header.label, p.origin_json, p.created_ms);
  if (!origin) return fail(std::move(origin.error()));
  return {};
}

// `payload_checked`: the session is the params, whose size and depth were just checked (the
// check writes the whole value, which is worth doing once for a large session).
Result<json::Value> import_one(db::model::Database& db, std::string_view plugin_id,
                               const Header& header, const json::Value& session,
                               bool payload_checked = false) {
  if (!payload_checked) {
    TRY(validate_payload(session));
  }
  auto prepared = prepare_import(db, session, text::new_uuid_v4());
  if (!prepared) return fail(std::move(prepared.error()));
  auto found = find_origin(db.conn, plugin_id, header.source, prepared->external_id);
  if (!found) return fail(std::move(found.error()));
  if (*found) return import_answer(false, **found);

  Status written = write_transcript(db, *prepared);
  if (written) {
    written = [&]() -> Status {
      auto tx = db.conn.transaction();
      if (!tx) return fail(std::move(tx.error()));
      if (auto s = insert_rows(db.conn, plugin_id, header, *prepared); !s) return s;
      return tx->commit();
    }();
    if (written) return import_answer(true, prepared->session_id);
    remove_transcript(db, prepared->session_id);
  }
  Error first = std::move(written.error());
  if (!db::is_unique_violation(first)) return fail(std::move(first));
  // Another import of the same key got there first: answer as if this one had been skipped.
  auto again = find_origin(db.conn, plugin_id, header.source, prepared->external_id);
  if (!again) return fail(std::move(again.error()));
  if (*again) return import_answer(false, **again);
  return fail(std::move(first));
}

json::Value batch_answer(int64_t failed, int64_t imported, json::Value results, int64_t skipped) {
  return json::Value{{"failed", failed},
                     {"imported", imported},
                     {"results", std::move(results)},
                     {"skipped", skipped}};
}

json::Value entry(std::string_view external_id, const std::string& session_id,
                  std::string_view status) {
  return json::Value{
      {"externalId", external_id}, {"sessionId", session_id}, {"status", status}};
}

Result<json::Value> batch_skip(db::model::Database& db, std::string_view plugin_id,
                               const Header& header, const json::Value& sessions,
                               NameFailure name_failure) {
  int64_t failed = 0, imported = 0, skipped = 0;
  json::Value results = json::Value::array();
  for (const auto& element : sessions) {
    auto one = import_one(db, plugin_id, header, element);
    if (!one) {
      results.push_back(failure_result(external_id_as_sent(element), name_failure(one.error())));
      ++failed;
    } else if ((*one)["imported"].get<bool>()) {
      results.push_back(
          entry(external_id_as_sent(element), (*one)["sessionId"].get<std::string>(), "imported"));
      ++imported;
    } else {
      results.push_back(
          entry(external_id_as_sent(element), (*one)["sessionId"].get<std::string>(), "skipped"));
      ++skipped;
    }
  }
  return batch_answer(failed, imported, std::move(results), skipped);
}

Result<json::Value> batch_fail(db::model::Database& db, std::string_view plugin_id,
                               const Header& header, const json::Value& sessions,
                               NameFailure name_failure) {
  struct Recorded {
    std::string external_id;  // as sent
    Error error;
  };
  std::vector<Recorded> failures;
  std::vector<PreparedImport> prepared;
  std::set<std::string, std::less<>> seen;
  for (const auto& element : sessions) {
    auto p = prepare_import(db, element, text::new_uuid_v4());
    if (!p) {
      failures.push_back({external_id_as_sent(element), std::move(p.error())});
      continue;
    }
    if (!seen.insert(p->external_id).second) {
      failures.push_back(
          {external_id_as_sent(element), code_error("duplicate externalId in batch")});
      continue;
    }
    auto found = find_origin(db.conn, plugin_id, header.source, p->external_id);
    if (!found) return fail(std::move(found.error()));
    if (*found) {
      failures.push_back({external_id_as_sent(element), code_error("externalId already exists")});
      continue;
    }
    prepared.push_back(std::move(*p));
  }

  if (!failures.empty()) {
    json::Value results = json::Value::array();
    for (const auto& element : sessions) {
      std::string sent = external_id_as_sent(element);
      const Recorded* carried = &failures.front();
      for (const auto& f : failures) {
        if (f.external_id == sent) carried = &f;  // the later one wins
      }
      results.push_back(failure_result(sent, name_failure(carried->error)));
    }
    return batch_answer(static_cast<int64_t>(sessions.size()), 0, std::move(results), 0);
  }

  for (size_t i = 0; i < prepared.size(); ++i) {
    if (auto s = write_transcript(db, prepared[i]); !s) {
      for (size_t j = 0; j <= i; ++j) remove_transcript(db, prepared[j].session_id);
      return fail(std::move(s.error()));
    }
  }
  Status stored = [&]() -> Status {
    auto tx = db.conn.transaction();
    if (!tx) return fail(std::move(tx.error()));
    for (const auto& p : prepared) {
      if (auto s = insert_rows(db.conn, plugin_id, header, p); !s) return s;
    }
    return tx->commit();
  }();
  if (!stored) {
    for (const auto& p : prepared) remove_transcript(db, p.session_id);
    return fail(std::move(stored.error()));
  }
  json::Value results = json::Value::array();
  for (const auto& p : prepared) results.push_back(entry(p.external_id, p.session_id, "imported"));
  return batch_answer(0, static_cast<int64_t>(prepared.size()), std::move(results), 0);
}

}  // namespace

Result<std::optional<std::string>> find_origin(db::Connection& conn, std::string_view plugin_id,
                                               std::string_view source_id,
                                               std::string_view external_id) {
  auto st = conn.prepare_cached(kFindOriginSql);
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(plugin_id, source_id, external_id));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto id = st->get_text(0);
  if (!id) return fail(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

json::Value failure_result(std::string_view external_id, const FailureWords& failure) {
  return json::Value{{"errorCode", failure.code},
                     {"errorMessage", failure.message},
                     {"externalId", external_id},
                     {"sessionId", nullptr},
                     {"status", "failed"}};
}

Result<json::Value> import(db::model::Database& db, std::string_view plugin_id,
                           const json::Value& params) {
  auto header = read_header(params);
  if (!header) return fail(std::move(header.error()));
  return import_one(db, plugin_id, *header, params, /*payload_checked=*/true);
}

Result<json::Value> import_batch(db::model::Database& db, std::string_view plugin_id,
                                 const json::Value& params, NameFailure name_failure) {
  auto header = read_header(params);
  if (!header) return fail(std::move(header.error()));
  const json::Value* sessions = member(params, "sessions");
  if (sessions == nullptr || !sessions->is_array()) {
    return fail(invalid("sessions must be an array"));
  }
  if (sessions->size() > kMaxBatch) return fail(limit("batch exceeds 100 sessions"));
  bool fail_mode = false;
  if (const json::Value* mode = member(params, "mode"); mode != nullptr && mode->is_string()) {
    const auto& m = mode->get_ref<const std::string&>();
    if (m == "fail") {
      fail_mode = true;
    } else if (m != "skip") {
      return fail(invalid("mode must be skip or fail"));
    }
  }
  return fail_mode ? batch_fail(db, plugin_id, *header, *sessions, name_failure)
                   : batch_skip(db, plugin_id, *header, *sessions, name_failure);
}

}  // namespace plugin_sessions
