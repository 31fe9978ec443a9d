#include "scheduled/tasks.h"

#include "db/projects.h"
#include "db/statement.h"
#include "json/params.h"
#include "json/writer.h"
#include "scheduled/automation.h"
#include "sessions/vocabulary.h"
#include "text/chars.h"
#include "text/uuid.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace scheduled {

namespace {

constexpr std::string_view kTaskColumns =
    "SELECT id, title, prompt, cadence, config_json, enabled, created_at, updated_at, "
    "last_run_at\n     FROM scheduled_tasks";

const json::Value* member(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* text_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The first present of the three spellings of the configuration parameter.
const json::Value* config_param(const json::Value& params) {
  for (std::string_view key : {"configJson", "config_json", "config"}) {
    if (const json::Value* v = member(params, key)) return v;
  }
  return nullptr;
}

std::string mode_of(const json::Value* v) {
  if (v && v->is_string()) return sessions::normalize_mode(v->get_ref<const std::string&>());
  return sessions::normalize_mode(std::nullopt);
}

const json::Value* mode_param(const json::Value& obj) {
  if (const json::Value* v = member(obj, "mode")) return v;
  return member(obj, "operatingMode");
}

using json::as_i64;

bool filled(const std::string* s) { return s && !text::is_blank(*s); }

Result<std::vector<ScheduledTask>> collect_tasks(db::Statement& st) {
  std::vector<ScheduledTask> out;
  for (;;) {
    auto more = st.step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return out;
    auto task = task_from_row(st);
    if (!task) return fail(std::move(task.error()));
    out.push_back(std::move(*task));
  }
}

}  // namespace

json::Value config_value(const json::Value* value) {
  if (value && value->is_object()) return *value;
  if (value && value->is_string()) {
    auto parsed = json::parse(value->get_ref<const std::string&>());
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  return json::Value::object();
}

json::Value config_json_value(std::string_view text) {
  json::Value v = std::string(text);
  return config_value(&v);
}

std::string config_with_mode(json::Value config, std::string_view mode) {
  if (!config.is_object()) config = json::Value::object();
  config["mode"] = std::string(mode);
  return json::to_compact(config);
}

std::string mode_from_config(const json::Value& config) { return mode_of(mode_param(config)); }

std::string task_mode(const json::Value& params) {
  if (const json::Value* v = mode_param(params)) return mode_of(v);
  return mode_from_config(config_value(config_param(params)));
}

std::string normalize_cadence(std::optional<std::string_view> cadence) {
  if (cadence && (*cadence == "daily" || *cadence == "interval" || *cadence == "manual" ||
                  *cadence == "hourly" || *cadence == "weekly"))
    return std::string(*cadence);
  return "manual";
}

Result<ScheduledTask> task_from_row(const db::Statement& st) {
  db::RowReader row(st);
  ScheduledTask t;
  t.id = row.text(0);
  t.title = row.text(1);
  t.prompt = row.text(2);
  t.cadence = row.text(3);
  std::string config_text = row.text(4);
  t.enabled = row.boolean(5);
  int64_t created = row.i64(6);
  int64_t updated = row.i64(7);
  std::optional<int64_t> last_run = row.opt_i64(8);
  TRY(row.status());
  t.created_at = db::ms_to_ts(created);
  t.updated_at = db::ms_to_ts(updated);
  if (last_run) t.last_run_at = db::ms_to_ts(*last_run);

  const json::Value config = config_json_value(config_text);
  t.mode = mode_from_config(config);
  if (const json::Value* s = member(config, "schedule"); s && !s->is_null()) {
    if (auto read = json::read_record<timing::Schedule>(*s)) t.schedule = std::move(*read);
  }
  if (const json::Value* n = member(config, "nextRunAt")) {
    if (auto ms = as_i64(*n)) t.next_run_at = db::ms_to_ts(*ms);
  }
  t.workspace_path_set = member(config, "workspacePath") != nullptr;
  if (const std::string* w = text_member(config, "workspacePath"))
    t.workspace_path = db::repositories::canonical_project_path(*w);
  if (const std::string* p = text_member(config, "permissionMode");
      p && (*p == "ask" || *p == "accept-edits" || *p == "auto"))
    t.permission_mode = *p;
  const std::string* provider = text_member(config, "providerId");
  const std::string* model = text_member(config, "modelId");
  if (filled(provider) && filled(model)) {
    t.provider_id = *provider;
    t.model_id = *model;
  }
  if (const std::string* l = text_member(config, "thinkingLevel");
      l && sessions::is_valid_thinking_level(*l))
    t.thinking_level = *l;
  if (const std::string* m = text_member(config, "sessionMode"); m && *m == "reuse")
    t.session_mode = "reuse";
  const json::Value* cal = member(config, "calendarConfigured");
  t.calendar_configured =
      cal && cal->is_boolean() ? cal->get<bool>() : (t.cadence == "daily" || t.cadence == "weekly");
  return t;
}

json::Value to_json_value(const ScheduledTask& t) {
  json::Value v = json::Value::object();
  v["id"] = t.id;
  v["title"] = t.title;
  v["prompt"] = t.prompt;
  v["cadence"] = t.cadence;
  v["mode"] = t.mode;
  v["enabled"] = t.enabled;
  v["createdAt"] = t.created_at;
  v["updatedAt"] = t.updated_at;
  if (t.last_run_at) v["lastRunAt"] = *t.last_run_at;
  if (t.schedule) v["schedule"] = timing::to_json_value(*t.schedule);
  if (t.next_run_at) v["nextRunAt"] = *t.next_run_at;
  if (t.workspace_path) v["workspacePath"] = *t.workspace_path;
  if (t.permission_mode) v["permissionMode"] = *t.permission_mode;
  if (t.provider_id) v["providerId"] = *t.provider_id;
  if (t.model_id) v["modelId"] = *t.model_id;
  if (t.thinking_level) v["thinkingLevel"] = *t.thinking_level;
  v["sessionMode"] = t.session_mode;
  return v;
}

Result<std::vector<ScheduledTask>> list_tasks(db::model::Database& db) {
  static const std::string kListTasks = std::string(kTaskColumns) + " ORDER BY created_at DESC";
  auto st = db.conn.prepare_cached(kListTasks);
  if (!st) return fail(std::move(st.error()));
  return collect_tasks(*st);
}

Result<std::optional<ScheduledTask>> get_task(db::model::Database& db, std::string_view id) {
  static const std::string kGetTask = std::string(kTaskColumns) + " WHERE id = ?1";
  auto st = db.conn.prepare_cached(kGetTask);
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(id));
  auto tasks = collect_tasks(*st);
  if (!tasks) return fail(std::move(tasks.error()));
  if (tasks->empty()) return std::optional<ScheduledTask>();
  return std::optional<ScheduledTask>(std::move(tasks->front()));
}

Result<ScheduledTask> create_task(db::model::Database& db, const json::Value& params) {
  const std::string* prompt_param = text_member(params, "prompt");
  const std::string prompt = prompt_param ? *prompt_param : std::string();
  std::string_view title = "Scheduled task";
  if (const std::string* t = text_member(params, "title"); filled(t)) {
    title = *t;
  } else if (!prompt.empty()) {
    title = prompt;
  }
  const std::string cut_title(text::clip_chars(title, kMaxTitleChars));
  const std::string* cadence_param = text_member(params, "cadence");
  const std::string cadence =
      normalize_cadence(cadence_param ? std::optional<std::string_view>(*cadence_param)
                                      : std::nullopt);
  const std::string mode = task_mode(params);
  json::Value config = config_value(config_param(params));
  const int64_t now = db::now_ms();
  if (auto s = automation::configure(config, params, cadence, now); !s)
    return fail(std::move(s.error()));
  const std::string text = config_with_mode(std::move(config), mode);
  const std::string id = text::new_uuid_v4();
  const json::Value* enabled_param = member(params, "enabled");
  const bool enabled = enabled_param && enabled_param->is_boolean() ? enabled_param->get<bool>()
                                                                    : true;
  auto done = db.conn.execute_cached(
      "INSERT INTO scheduled_tasks\n                (id, title, prompt, cadence, config_json, "
      "enabled, created_at, updated_at)\n             VALUES (?1, ?2, ?3, ?4, ?5, ?7, ?6, ?6)",
      id, cut_title, prompt, cadence, text, now, enabled);
  if (!done) return fail(std::move(done.error()));
  auto task = get_task(db, id);
  if (!task) return fail(std::move(task.error()));
  if (!*task) return fail("INTERNAL", "scheduled task vanished after insert");
  return std::move(**task);
}

Result<std::optional<ScheduledTask>> update_task(db::model::Database& db,
                                                 const json::Value& params) {
  using Out = std::optional<ScheduledTask>;
  const std::string* id_param = text_member(params, "id");
  if (!id_param) return Out();
  const std::string id = *id_param;
  std::optional<std::string> new_cadence;
  if (const std::string* c = text_member(params, "cadence")) new_cadence = normalize_cadence(*c);

  auto st = db.conn.prepare_cached("SELECT config_json FROM scheduled_tasks WHERE id = ?1");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(id));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return Out();
  auto stored = st->get_text(0);
  if (!stored) return fail(std::move(stored.error()));
  std::string text = std::move(*stored);
  *st = db::Statement();  // hand the statement back before the next reads

  const json::Value* patch = config_param(params);
  if (patch || mode_param(params)) {
    json::Value merged = config_json_value(text);
    if (patch) {
      const json::Value overlay = config_value(patch);
      for (auto it = overlay.begin(); it != overlay.end(); ++it) merged[it.key()] = it.value();
    }
    const json::Value* m = mode_param(params);
    const std::string mode = m ? mode_of(m) : mode_from_config(merged);
    text = config_with_mode(std::move(merged), mode);
  }

  json::Value config = config_json_value(text);
  auto existing = get_task(db, id);
  if (!existing) return fail(std::move(existing.error()));
  if (!config.contains("calendarConfigured"))
    config["calendarConfigured"] = *existing ? (*existing)->calendar_configured : false;
  const std::string cadence =
      new_cadence ? *new_cadence : (*existing ? (*existing)->cadence : std::string("manual"));
  if (auto s = automation::configure(config, params, cadence, db::now_ms()); !s)
    return fail(std::move(s.error()));

  const json::Value* enabled = member(params, "enabled");
  const std::string* title = text_member(params, "title");
  const std::string* prompt = text_member(params, "prompt");
  auto changed = db.conn.execute_cached(
      "UPDATE scheduled_tasks SET\n                title = COALESCE(?1, title),\n"
      "                prompt = COALESCE(?2, prompt),\n"
      "                cadence = COALESCE(?3, cadence),\n                config_json = ?4,\n"
      "                enabled = COALESCE(?5, enabled),\n                updated_at = ?6\n"
      "             WHERE id = ?7",
      title ? std::optional<std::string>(*title) : std::nullopt,
      prompt ? std::optional<std::string>(*prompt) : std::nullopt, new_cadence,
      json::to_compact(config),
      enabled && enabled->is_boolean() ? std::optional<bool>(enabled->get<bool>()) : std::nullopt,
      db::now_ms(), id);
  if (!changed) return fail(std::move(changed.error()));
  if (*changed == 0) return Out();
  return get_task(db, id);
}

Result<bool> delete_task(db::model::Database& db, std::string_view id) {
  auto running = automation::running(db, id);
  if (!running) return fail(std::move(running.error()));
  if (*running) return fail_text("cannot delete a running task");
  TRY(forget_refused_hosts(db, id));
  auto deleted = db.conn.execute_cached("DELETE FROM scheduled_tasks WHERE id = ?1", id);
  if (!deleted) return fail(std::move(deleted.error()));
  return *deleted > 0;
}

Result<int64_t> import_tasks(db::model::Database& db, const std::vector<json::Value>& tasks) {
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  int64_t count = 0;
  for (const json::Value& entry : tasks) {
    const std::string* id = text_member(entry, "id");
    const std::string* prompt = text_member(entry, "prompt");
    if (!id || !prompt) continue;
    const std::string* title_param = text_member(entry, "title");
    const std::string title = title_param ? *title_param : std::string("Scheduled task");
    const std::string* cadence_param = text_member(entry, "cadence");
    const std::string cadence =
        normalize_cadence(cadence_param ? std::optional<std::string_view>(*cadence_param)
                                        : std::nullopt);
    json::Value config = config_value(config_param(entry));
    if (automation::validate_execution_input(entry)) automation::configure_execution(config, entry);
    const std::string text = config_with_mode(std::move(config), task_mode(entry));
    const json::Value* enabled_param = member(entry, "enabled");
    const bool enabled =
        enabled_param && enabled_param->is_boolean() ? enabled_param->get<bool>() : true;
    const std::string* created_text = text_member(entry, "createdAt");
    const int64_t created = created_text ? db::ts_to_ms(*created_text) : db::now_ms();
    const std::string* updated_text = text_member(entry, "updatedAt");
    const int64_t updated = updated_text ? db::ts_to_ms(*updated_text) : created;
    const std::string* last_text = text_member(entry, "lastRunAt");
    const std::optional<int64_t> last_run =
        last_text ? std::optional<int64_t>(db::ts_to_ms(*last_text)) : std::nullopt;
    auto inserted = db.conn.execute_cached(
        "INSERT OR IGNORE INTO scheduled_tasks\n                    (id, title, prompt, cadence, "
        "enabled, config_json, last_run_at, created_at, updated_at)\n                 VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        *id, title, *prompt, cadence, enabled, text, last_run, created, updated);
    if (!inserted) return fail(std::move(inserted.error()));
    count += *inserted;
  }
  TRY(tx->commit());
  return count;
}

}  // namespace scheduled
