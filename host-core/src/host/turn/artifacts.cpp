#include "turn/artifacts.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "timestamps.h"

namespace artifacts {

namespace {

constexpr std::string_view kUpsertSql =
    "INSERT INTO artifacts (session_id, path, op, turn_id, updated_at) VALUES (?1, ?2, ?3, ?4, "
    "?5) ON CONFLICT(session_id, path) DO UPDATE SET op = excluded.op, turn_id = "
    "COALESCE(excluded.turn_id, artifacts.turn_id), updated_at = excluded.updated_at";

constexpr std::string_view kListSessionSql =
    "SELECT a.session_id, s.title, a.path, a.op, a.updated_at FROM artifacts a JOIN sessions s ON "
    "s.id = a.session_id WHERE a.session_id = ?1 ORDER BY a.updated_at DESC LIMIT ?2";

constexpr std::string_view kListAllSql =
    "SELECT a.session_id, s.title, a.path, a.op, a.updated_at FROM artifacts a JOIN sessions s ON "
    "s.id = a.session_id ORDER BY a.updated_at DESC LIMIT ?1";

}  // namespace

nlohmann::json Artifact::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["sessionId"] = session_id;
  j["sessionTitle"] = session_title ? nlohmann::json(*session_title) : nlohmann::json();
  j["path"] = path;
  j["op"] = op;
  j["updatedAt"] = updated_at;
  return j;
}

Status record_on(db::Connection& conn, std::string_view session_id, std::string_view path,
                 std::string_view op, const std::optional<std::string>& turn_id) {
  auto n = conn.execute_cached(kUpsertSql, session_id, path, op, turn_id, db::now_ms());
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<std::vector<Artifact>> list(db::Connection& conn,
                                   const std::optional<std::string>& session_id, int64_t limit) {
  limit = std::clamp<int64_t>(limit, 1, kMaxListed);
  auto st = conn.prepare_cached(session_id ? kListSessionSql : kListAllSql);
  if (!st) return fail(std::move(st.error()));
  Status bound = session_id ? st->bind_all(*session_id, limit) : st->bind_all(limit);
  if (!bound) return fail(std::move(bound.error()));
  std::vector<Artifact> out;
  while (true) {
    auto more = st->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    db::RowReader row(*st);
    Artifact a{.session_id = row.text(0),
               .session_title = row.opt_text(1),
               .path = row.text(2),
               .op = row.text(3)};
    const int64_t at = row.i64(4);
    TRY(row.status());
    a.updated_at = db::ms_to_ts(at);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace artifacts
