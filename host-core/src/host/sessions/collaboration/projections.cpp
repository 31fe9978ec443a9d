#include "sessions/collaboration/projections.h"

#include <algorithm>

#include "sessions/collaboration/params.h"
#include "timestamps.h"

namespace session_collaboration::projections {

namespace {

std::string_view translate_turn(std::string_view s) {
  if (s == "running") return "running";
  if (s == "completed") return "completed";
  if (s == "error") return "failed";
  if (s == "aborted") return "cancelled";
  return "idle";
}

}  // namespace

nlohmann::json to_json(const SessionRef& ref) {
  nlohmann::json o = nlohmann::json::object();
  o["available"] = ref.available;
  o["sessionId"] = ref.session_id;
  o["title"] = ref.title;
  return o;
}

ModelFields model_rule(const std::optional<std::string>& provider_id,
                       const std::optional<std::string>& model_id,
                       const std::optional<std::string>& provider_name,
                       const std::optional<std::string>& display_name) {
  ModelFields f;
  if (provider_id && model_id && !provider_id->empty() && !model_id->empty()) {
    f.model_key = *provider_id + "/" + *model_id;
  }
  f.provider_name = provider_name;
  f.model_name = display_name ? display_name : model_id;
  return f;
}

Result<std::vector<SessionRef>> created_sessions(db::model::Database& db,
                                                 std::string_view session_id) {
  auto st = db.conn.prepare_cached(
      "SELECT s.id,COALESCE(NULLIF(s.title,''),s.id)\n"
      "        FROM session_collaboration_links l JOIN sessions s ON s.id=l.session_id\n"
      "        WHERE l.created_by_session_id=?1 AND s.deleted_at IS NULL\n"
      "        ORDER BY l.created_at DESC,l.session_id DESC LIMIT ?2");
  if (!st) return fail(std::move(st.error()));
  if (auto b = st->bind_all(session_id, kCreatedSessionsLimit); !b) {
    return fail(std::move(b.error()));
  }
  std::vector<SessionRef> out;
  for (;;) {
    auto r = st->step();
    if (!r) return fail(std::move(r.error()));
    if (!*r) break;
    SessionRef ref;
    db::RowReader reader(*st);
    ref.session_id = reader.text(0);
    ref.title = reader.text(1);
    TRY(reader.status());
    ref.available = true;
    out.push_back(std::move(ref));
  }
  return out;
}

Result<std::set<std::string>> available_sessions(db::model::Database& db,
                                                 const std::vector<std::string>& ids) {
  std::vector<std::string> distinct;
  for (const auto& id : ids) {
    if (!id.empty()) distinct.push_back(id);
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::set<std::string> live;
  if (distinct.empty()) return live;
  std::string sql = "SELECT id FROM sessions WHERE id IN (";
  for (size_t i = 0; i < distinct.size(); ++i) {
    if (i) sql += ",";
    sql += "?" + std::to_string(i + 1);
  }
  sql += ") AND deleted_at IS NULL";
  auto st = db.conn.prepare_cached(sql);
  if (!st) return fail(std::move(st.error()));
  for (size_t i = 0; i < distinct.size(); ++i) {
    if (auto b = st->bind(static_cast<int>(i + 1), distinct[i]); !b) {
      return fail(std::move(b.error()));
    }
  }
  for (;;) {
    auto r = st->step();
    if (!r) return fail(std::move(r.error()));
    if (!*r) break;
    auto id = st->get_text(0);
    if (!id) return fail(std::move(id.error()));
    live.insert(std::move(*id));
  }
  return live;
}

Result<std::optional<SessionRef>> creator(db::model::Database& db, std::string_view session_id) {
  auto st = db.conn.prepare(
      "SELECT l.created_by_session_id,COALESCE(NULLIF(s.title,''),l.created_by_session_id),\n"
      "        (s.id IS NOT NULL AND s.deleted_at IS NULL)\n"
      "        FROM session_collaboration_links l LEFT JOIN sessions s ON "
      "s.id=l.created_by_session_id\n"
      "        WHERE l.session_id=?1");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(session_id));
  auto r = st->step();
  if (!r) return fail(std::move(r.error()));
  if (!*r) return std::optional<SessionRef>();
  SessionRef ref;
  db::RowReader reader(*st);
  ref.session_id = reader.text(0);
  ref.title = reader.text(1);
  ref.available = reader.boolean(2);
  TRY(reader.status());
  return std::optional<SessionRef>(std::move(ref));
}

Result<std::optional<LatestTurn>> latest_turn(db::model::Database& db,
                                              std::string_view session_id) {
  auto st = db.conn.prepare(
      "SELECT id,status FROM turns WHERE session_id=?1 ORDER BY started_at DESC,rowid DESC "
      "LIMIT 1");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(session_id));
  auto r = st->step();
  if (!r) return fail(std::move(r.error()));
  if (!*r) return std::optional<LatestTurn>();
  LatestTurn t;
  db::RowReader reader(*st);
  t.id = reader.text(0);
  t.status = reader.text(1);
  TRY(reader.status());
  return std::optional<LatestTurn>(std::move(t));
}

Result<std::optional<repository::Message>> relevant_incoming(db::model::Database& db,
                                                             std::string_view session_id) {
  std::string sql(repository::kMessageColumns);
  sql +=
      " WHERE target_session_id=?1\n"
      "        ORDER BY CASE status WHEN 'running' THEN 0 WHEN 'queued' THEN 1 ELSE 2 END,\n"
      "        created_at DESC,rowid DESC LIMIT 1";
  auto st = db.conn.prepare_cached(sql);
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(session_id));
  auto r = st->step();
  if (!r) return fail(std::move(r.error()));
  if (!*r) return std::optional<repository::Message>();
  auto m = repository::row(*st);
  if (!m) return fail(std::move(m.error()));
  return std::optional<repository::Message>(std::move(*m));
}

std::string status_word(const std::optional<LatestTurn>& turn,
                        const std::optional<repository::Message>& message) {
  if (turn && turn->status == "running") return "running";
  if (!turn && !message) return "idle";
  if (!turn) return message->status;
  if (!message) return std::string(translate_turn(turn->status));
  if (message->status == "queued") return "queued";
  if (message->turn_id && *message->turn_id == turn->id) return message->status;
  return std::string(translate_turn(turn->status));
}

Result<std::string> status(db::model::Database& db, std::string_view session_id) {
  auto turn = latest_turn(db, session_id);
  if (!turn) return fail(std::move(turn.error()));
  auto message = relevant_incoming(db, session_id);
  if (!message) return fail(std::move(message.error()));
  return status_word(*turn, *message);
}

Result<ModelFields> model_fields(db::model::Database& db, std::string_view session_id) {
  auto st = db.conn.prepare(
      "SELECT s.provider_id,s.model_id,p.name,m.display_name\n"
      "        FROM sessions s\n"
      "        LEFT JOIN providers p ON p.id=s.provider_id\n"
      "        LEFT JOIN models m ON m.provider_id=s.provider_id AND m.model_id=s.model_id\n"
      "        WHERE s.id=?1");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(session_id));
  auto r = st->step();
  if (!r) return fail(std::move(r.error()));
  if (!*r) return fail_text("Query returned no rows");
  db::RowReader reader(*st);
  std::optional<std::string> cols[4];
  for (int i = 0; i < 4; ++i) cols[i] = reader.opt_text(i);
  TRY(reader.status());
  return model_rule(cols[0], cols[1], cols[2], cols[3]);
}

namespace {

void put_model(nlohmann::json& o, const ModelFields& f) {
  if (f.model_key) o["modelKey"] = *f.model_key;
  if (f.provider_name) o["providerName"] = *f.provider_name;
  if (f.model_name) o["modelName"] = *f.model_name;
}

struct ListRow {
  std::string id, title;
  std::optional<std::string> provider_id, model_id, provider_name, display_name;
  int64_t updated_at = 0;
};

}  // namespace

Result<nlohmann::json> list(db::model::Database& db) {
  std::vector<ListRow> rows;
  {
    auto st = db.conn.prepare_cached(
        "SELECT s.id,COALESCE(NULLIF(s.title,''),s.id),s.provider_id,s.model_id,\n"
        "            p.name,m.display_name,s.updated_at\n"
        "        FROM sessions s\n"
        "        LEFT JOIN providers p ON p.id=s.provider_id\n"
        "        LEFT JOIN models m ON m.provider_id=s.provider_id AND m.model_id=s.model_id\n"
        "        WHERE s.deleted_at IS NULL AND s.mode='agent'\n"
        "        ORDER BY s.updated_at DESC,s.id DESC LIMIT ?1");
    if (!st) return fail(std::move(st.error()));
    TRY(st->bind_all(kListLimit));
    for (;;) {
      auto r = st->step();
      if (!r) return fail(std::move(r.error()));
      if (!*r) break;
      ListRow row;
      db::RowReader reader(*st);
      row.id = reader.text(0);
      row.title = reader.text(1);
      row.provider_id = reader.opt_text(2);
      row.model_id = reader.opt_text(3);
      row.provider_name = reader.opt_text(4);
      row.display_name = reader.opt_text(5);
      row.updated_at = reader.i64(6);
      TRY(reader.status());
      rows.push_back(std::move(row));
    }
  }
  nlohmann::json sessions = nlohmann::json::array();
  for (const auto& row : rows) {
    nlohmann::json e = nlohmann::json::object();
    e["sessionId"] = row.id;
    e["title"] = row.title;
    auto word = status(db, row.id);
    if (!word) return fail(std::move(word.error()));
    e["status"] = *word;
    e["updatedAt"] = db::ms_to_ts(row.updated_at);
    put_model(e, model_rule(row.provider_id, row.model_id, row.provider_name, row.display_name));
    auto by = creator(db, row.id);
    if (!by) return fail(std::move(by.error()));
    if (*by) e["createdBySession"] = to_json(**by);
    auto created = created_sessions(db, row.id);
    if (!created) return fail(std::move(created.error()));
    if (!created->empty()) {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& ref : *created) arr.push_back(to_json(ref));
      e["createdSessions"] = std::move(arr);
    }
    sessions.push_back(std::move(e));
  }
  nlohmann::json out = nlohmann::json::object();
  out["sessions"] = std::move(sessions);
  return out;
}

Result<nlohmann::json> result(db::model::Database& db, const nlohmann::json& params) {
  auto session_id = session_collaboration::string(params, "sessionId", kSessionIdMax);
  if (!session_id) return fail(std::move(session_id.error()));
  TRY(repository::title(db, *session_id));

  auto text_param = [&](const char* key) -> std::optional<std::string> {
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<repository::Message> candidate;
  if (auto message_id = text_param("messageId")) {
    auto m = repository::get(db, *message_id);
    if (!m) return fail(std::move(m.error()));
    candidate = std::move(*m);
  } else {
    auto turn_id = text_param("turnId");
    std::optional<std::string_view> turn;
    if (turn_id) turn = *turn_id;
    auto m = repository::latest_incoming(db, *session_id, turn);
    if (!m) return fail(std::move(m.error()));
    candidate = std::move(*m);
  }
  if (!candidate && params.contains("messageId")) {
    return fail("NOT_FOUND", "session message");
  }
  if (candidate && candidate->target_session_id != *session_id) {
    return fail("NOT_FOUND", "message for session");
  }
  nlohmann::json out = nlohmann::json::object();
  out["message"] = candidate ? repository::to_json(*candidate) : nlohmann::json(nullptr);
  out["ready"] = candidate && candidate->status != "running" && candidate->status != "queued";
  return out;
}

}  // namespace session_collaboration::projections
