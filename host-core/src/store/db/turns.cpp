#include "db/turns.h"

namespace db::turns {
namespace {

Result<std::optional<std::string>> one_text(db::Statement& stmt) {
  auto row = stmt.step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto v = stmt.get_opt_text(0);
  if (!v) return fail(std::move(v.error()));
  return std::move(*v);
}

}  // namespace

Result<bool> insert_running(db::Connection& conn, std::string_view id, std::string_view session_id,
                            const std::optional<std::string>& provider_id,
                            const std::optional<std::string>& model_id, int64_t started_at) {
  auto n = conn.execute_cached(
      "INSERT INTO turns (id, session_id, provider_id, model_id, started_at)\n"
      "             SELECT ?1, ?2, ?3, ?4, ?5\n"
      "             WHERE EXISTS (SELECT 1 FROM sessions WHERE id = ?2)\n"
      "               AND NOT EXISTS (\n"
      "                 SELECT 1 FROM turns WHERE session_id = ?2 AND status = 'running'\n"
      "               )",
      id, session_id, provider_id, model_id, started_at);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Result<bool> session_row_exists(db::Connection& conn, std::string_view session_id) {
  auto v = conn.query_i64("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)", session_id);
  if (!v) return fail(std::move(v.error()));
  return *v != 0;
}

Result<std::optional<std::string>> usage_json(db::Connection& conn, std::string_view turn_id) {
  auto stmt = conn.prepare("SELECT usage_json FROM turns WHERE id = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind(1, turn_id));
  return one_text(*stmt);
}

Result<std::optional<std::string>> session_of(db::Connection& conn, std::string_view turn_id) {
  auto stmt = conn.prepare_cached("SELECT session_id FROM turns WHERE id = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind(1, turn_id));
  return one_text(*stmt);
}

Result<std::optional<std::string>> status_of(db::Connection& conn, std::string_view turn_id) {
  auto stmt = conn.prepare_cached("SELECT status FROM turns WHERE id = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind(1, turn_id));
  return one_text(*stmt);
}

Result<bool> end_running(db::Connection& conn, std::string_view turn_id, const EndValues& v) {
  auto n = conn.execute_cached(
      "UPDATE turns SET status = ?1, error_code = ?2, ended_at = ?3,\n"
      "                input_tokens = COALESCE(?4, input_tokens),\n"
      "                output_tokens = COALESCE(?5, output_tokens),\n"
      "                usage_json = COALESCE(?6, usage_json)\n"
      "             WHERE id = ?7 AND status = 'running'",
      v.status, v.error_code, v.ended_at, v.input_tokens, v.output_tokens, v.usage_json, turn_id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Status store_usage(db::Connection& conn, std::string_view turn_id,
                   std::optional<int64_t> input_tokens, std::optional<int64_t> output_tokens,
                   std::string_view usage_json) {
  auto n = conn.execute(
      "UPDATE turns SET input_tokens = ?1, output_tokens = ?2, usage_json = ?3 WHERE id = ?4",
      input_tokens, output_tokens, usage_json, turn_id);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<std::optional<std::string>> running_turn(db::Connection& conn,
                                                std::string_view session_id) {
  auto stmt =
      conn.prepare_cached("SELECT id FROM turns WHERE session_id = ?1 AND status = 'running'");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind(1, session_id));
  return one_text(*stmt);
}

Result<bool> running_in_session(db::Connection& conn, std::string_view turn_id,
                                std::string_view session_id) {
  auto stmt = conn.prepare_cached(
      "SELECT EXISTS(SELECT 1 FROM turns WHERE id = ?1 AND session_id = ?2 AND status = "
      "'running')");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind_all(turn_id, session_id));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail_text("Query returned no rows");
  return stmt->get_bool(0);
}

Result<bool> has_running(db::Connection& conn, std::string_view session_id) {
  auto v = conn.query_i64(
      "SELECT EXISTS(\n"
      "            SELECT 1 FROM turns WHERE session_id = ?1 AND status = 'running'\n"
      "         )",
      session_id);
  if (!v) return fail(std::move(v.error()));
  return *v != 0;
}

Result<std::map<std::string, std::string>> index_turn_links(db::Connection& conn,
                                                            std::string_view session_id) {
  auto stmt = conn.prepare_cached(
      "SELECT id, turn_id FROM messages\n"
      "         WHERE session_id = ?1 AND turn_id IS NOT NULL");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind(1, session_id));
  std::map<std::string, std::string> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    db::RowReader r(*stmt);
    std::string id = r.text(0);
    std::string turn = r.text(1);
    TRY(r.status());
    out.emplace(std::move(id), std::move(turn));
  }
}

Result<std::optional<Outcome>> outcome(db::Connection& conn, std::string_view turn_id) {
  auto stmt = conn.prepare_cached("SELECT status,error_code FROM turns WHERE id=?1");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind(1, turn_id));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<Outcome>();
  db::RowReader r(*stmt);
  Outcome o{.status = r.text(0), .error_code = r.opt_text(1)};
  TRY(r.status());
  return std::optional<Outcome>(std::move(o));
}

}  // namespace db::turns
