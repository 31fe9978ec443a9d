#include "scheduled/runs.h"

#include <algorithm>

#include "db/statement.h"
#include "text/uuid.h"
#include "timestamps.h"

namespace scheduled {

namespace {

constexpr std::string_view kRunColumns =
    "SELECT id, task_id, session_id, status, error_code, started_at, ended_at\n";

Result<std::vector<TaskRun>> collect_runs(db::Statement& st) {
  std::vector<TaskRun> out;
  for (;;) {
    auto more = st.step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return out;
    auto run = run_from_row(st);
    if (!run) return fail(std::move(run.error()));
    out.push_back(std::move(*run));
  }
}

// The first column of every row, as text.
Result<std::vector<std::string>> texts(db::Statement& st) {
  std::vector<std::string> out;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    auto text = st.get_text(0);
    if (!text) return fail(std::move(text.error()));
    out.push_back(std::move(*text));
  }
}

// The first column of the first row, as text; none without a row.
Result<std::optional<std::string>> first_text(db::Statement& st) {
  auto all = texts(st);
  if (!all) return fail(std::move(all.error()));
  if (all->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(all->front()));
}

// The stored refused hosts of a run; a value that does not read counts as none.
Result<std::vector<json::Value>> refused_hosts_of(db::model::Database& db, std::string_view id) {
  auto text = db.kv_get_text(kRunRefusedHostsNs, id);
  if (!text) {
    if (text.error().code == db::model::kUnreadableValue) return std::vector<json::Value>{};
    return fail(std::move(text.error()));
  }
  std::vector<json::Value> out;
  if (!*text) return out;
  const json::Value stored = json::Value::parse(**text, nullptr, false);
  if (stored.is_array())
    for (const json::Value& e : stored)
      if (e.is_object()) out.push_back(e);
  return out;
}

Result<std::vector<TaskRun>> with_refused_hosts(db::model::Database& db,
                                                Result<std::vector<TaskRun>> runs) {
  if (!runs) return runs;
  for (TaskRun& r : *runs) {
    auto hosts = refused_hosts_of(db, r.id);
    if (!hosts) return fail(std::move(hosts.error()));
    r.refused_hosts = std::move(*hosts);
  }
  return runs;
}

json::Value opt(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

}  // namespace

json::Value to_json_value(const TaskRun& r) {
  json::Value v = json::Value::object();
  v["id"] = r.id;
  v["taskId"] = r.task_id;
  v["sessionId"] = opt(r.session_id);
  v["status"] = r.status;
  v["errorCode"] = opt(r.error_code);
  v["startedAt"] = r.started_at;
  v["endedAt"] = opt(r.ended_at);
  if (!r.refused_hosts.empty()) v["refusedHosts"] = r.refused_hosts;
  return v;
}

Result<TaskRun> run_from_row(const db::Statement& st) {
  db::RowReader row(st);
  TaskRun r;
  r.id = row.text(0);
  r.task_id = row.text(1);
  r.session_id = row.opt_text(2);
  r.status = row.text(3);
  r.error_code = row.opt_text(4);
  int64_t started = row.i64(5);
  std::optional<int64_t> ended = row.opt_i64(6);
  TRY(row.status());
  r.started_at = db::ms_to_ts(started);
  if (ended) r.ended_at = db::ms_to_ts(*ended);
  return r;
}

Result<std::string> begin_run(db::model::Database& db, std::string_view task_id,
                              std::optional<std::string_view> session_id) {
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  const int64_t now = db::now_ms();
  auto touched = db.conn.execute_cached(
      "UPDATE scheduled_tasks SET last_run_at = ?1, updated_at = ?1 WHERE id = ?2", now, task_id);
  if (!touched) return fail(std::move(touched.error()));
  std::string id = text::new_uuid_v4();
  auto inserted = db.conn.execute_cached(
      "INSERT INTO task_runs (id, task_id, session_id, started_at) VALUES (?1, ?2, ?3, ?4)", id,
      task_id, session_id, now);
  if (!inserted) return fail(std::move(inserted.error()));
  TRY(tx->commit());
  return id;
}

Result<bool> finish_run(db::model::Database& db, std::string_view run_id, std::string_view status,
                        std::optional<std::string_view> error_code) {
  const std::string_view stored =
      status == "error" || status == "aborted" || status == "completed" ? status : "completed";
  auto changed = db.conn.execute_cached(
      "UPDATE task_runs SET status = ?1, error_code = ?2, ended_at = ?3\n             WHERE id = "
      "?4 AND status = 'running'",
      stored, error_code, db::now_ms(), run_id);
  if (!changed) return fail(std::move(changed.error()));
  return *changed > 0;
}

Result<std::vector<TaskRun>> list_runs(db::model::Database& db,
                                       std::optional<std::string_view> task_id, int64_t limit) {
  const int64_t n = std::clamp<int64_t>(limit, 1, kMaxRunsListed);
  static const std::string kListOfTask =
      std::string(kRunColumns) +
      "             FROM task_runs WHERE task_id = ?1 ORDER BY started_at DESC LIMIT ?2";
  static const std::string kListAll =
      std::string(kRunColumns) + "             FROM task_runs ORDER BY started_at DESC LIMIT ?1";
  auto st = db.conn.prepare_cached(task_id ? kListOfTask : kListAll);
  if (!st) return fail(std::move(st.error()));
  auto bound = task_id ? st->bind_all(*task_id, n) : st->bind_all(n);
  if (!bound) return fail(std::move(bound.error()));
  return with_refused_hosts(db, collect_runs(*st));
}

Result<std::vector<TaskRun>> latest_run_per_task(db::model::Database& db) {
  auto st = db.conn.prepare_cached(
      "SELECT id, task_id, session_id, status, error_code, started_at, ended_at\n"
      "         FROM task_runs\n         WHERE rowid = (\n"
      "             SELECT rowid FROM task_runs AS newer\n"
      "             WHERE newer.task_id = task_runs.task_id\n"
      "             ORDER BY newer.started_at DESC, newer.id DESC\n             LIMIT 1\n"
      "         )\n         ORDER BY started_at DESC");
  if (!st) return fail(std::move(st.error()));
  return with_refused_hosts(db, collect_runs(*st));
}

Result<std::optional<std::string>> running_run_of_session(db::model::Database& db,
                                                          std::string_view session_id) {
  auto st = db.conn.prepare_cached(
      "SELECT id FROM task_runs WHERE session_id = ?1 AND status = 'running'\n"
      "             ORDER BY started_at DESC, id DESC LIMIT 1");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(session_id));
  return first_text(*st);
}

Status record_refused_host(db::model::Database& db, std::string_view run_id,
                           const json::Value& entry) {
  auto hosts = refused_hosts_of(db, run_id);
  if (!hosts) return fail(std::move(hosts.error()));
  for (const json::Value& e : *hosts)
    if (e.value("host", json::Value()) == entry.value("host", json::Value()) &&
        e.value("port", json::Value()) == entry.value("port", json::Value()))
      return {};
  hosts->push_back(entry);
  return db.kv_set(kRunRefusedHostsNs, run_id, json::Value(*hosts));
}

Status forget_refused_hosts(db::model::Database& db, std::string_view task_id) {
  auto st = db.conn.prepare_cached("SELECT id FROM task_runs WHERE task_id = ?1");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(task_id));
  auto ids = texts(*st);
  if (!ids) return fail(std::move(ids.error()));
  for (const std::string& id : *ids) TRY(db.kv_delete(kRunRefusedHostsNs, id));
  return {};
}

Result<std::optional<std::string>> reusable_session(
    db::model::Database& db, std::string_view task_id,
    std::optional<std::string_view> workspace_path) {
  auto st = db.conn.prepare_cached(
      "SELECT r.session_id FROM task_runs r\n             JOIN sessions s ON s.id = r.session_id\n"
      "             LEFT JOIN projects p ON p.id = s.project_id\n"
      "             WHERE r.task_id = ?1 AND r.session_id IS NOT NULL AND s.deleted_at IS NULL\n"
      "               AND ((?2 IS NULL AND s.project_id IS NULL) OR p.path = ?2)\n"
      "             ORDER BY r.started_at DESC LIMIT 1");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(task_id, workspace_path));
  return first_text(*st);
}

}  // namespace scheduled
