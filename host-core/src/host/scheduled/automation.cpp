#include "scheduled/automation.h"

#include <optional>

#include "db/projects.h"
#include "json/writer.h"
#include "scheduled/tasks.h"
#include "scheduled/timing.h"
#include "sessions/vocabulary.h"
#include "text/chars.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace scheduled::automation {

namespace {

constexpr size_t kMaxIdChars = 256;

const json::Value* member(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool is_text_in(const json::Value& v, std::initializer_list<std::string_view> allowed) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  for (std::string_view a : allowed)
    if (s == a) return true;
  return false;
}

bool good_id(const json::Value* v) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  return !text::is_blank(s) && text::char_count(s) <= kMaxIdChars;
}

// Null removes the key, anything else is copied.
void copy_or_remove(json::Value& config, const json::Value& params, std::string_view key) {
  const json::Value* v = member(params, key);
  if (!v) return;
  if (v->is_null()) {
    config.erase(std::string(key));
  } else {
    config[std::string(key)] = *v;
  }
}

std::optional<timing::Schedule> stored_schedule(const json::Value& config) {
  const json::Value* s = member(config, "schedule");
  if (!s || s->is_null()) return std::nullopt;
  auto read = json::read_record<timing::Schedule>(*s);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

Status validate_execution_input(const json::Value& params) {
  if (const json::Value* v = member(params, "thinkingLevel");
      v && !v->is_null() &&
      !(v->is_string() && sessions::is_valid_thinking_level(v->get_ref<const std::string&>())))
    return fail_text("thinkingLevel must be a supported session thinking level or null");
  if (const json::Value* v = member(params, "permissionMode");
      v && !v->is_null() && !is_text_in(*v, {"ask", "accept-edits", "auto"}))
    return fail_text("permissionMode must be ask, accept-edits, auto, or null");
  const json::Value* provider = member(params, "providerId");
  const json::Value* model = member(params, "modelId");
  const bool both_missing = !provider && !model;
  const bool both_null = provider && model && provider->is_null() && model->is_null();
  if (!both_missing && !both_null && !(good_id(provider) && good_id(model)))
    return fail_text("providerId and modelId must be nonempty strings together, or both null");
  if (const json::Value* v = member(params, "sessionMode");
      v && !v->is_null() && !is_text_in(*v, {"perRun", "reuse"}))
    return fail_text("sessionMode must be perRun, reuse, or null");
  return {};
}

void configure_execution(json::Value& config, const json::Value& params) {
  copy_or_remove(config, params, "thinkingLevel");
  copy_or_remove(config, params, "permissionMode");
  const json::Value* provider = member(params, "providerId");
  const json::Value* model = member(params, "modelId");
  if (provider || model) {
    if (!provider || !provider->is_null()) {
      config["providerId"] = provider ? *provider : json::Value(nullptr);
      config["modelId"] = model ? *model : json::Value(nullptr);
    } else {
      config.erase("providerId");
      config.erase("modelId");
    }
  }
  copy_or_remove(config, params, "sessionMode");
}

Status configure(json::Value& config, const json::Value& params, std::string_view cadence,
                 int64_t now) {
  if (auto s = validate_execution_input(params); !s) return s;
  configure_execution(config, params);

  if (const json::Value* sched = member(params, "schedule")) {
    const json::Value* before = member(config, "schedule");
    const json::Value remembered = before ? *before : json::Value();
    const bool had = before != nullptr;
    if (sched->is_null()) {
      config["schedule"] = nullptr;
      config["calendarConfigured"] = false;
    } else {
      auto read = json::read_record<timing::Schedule>(*sched);
      if (!read) return fail(std::move(read.error()));
      if (auto v = read->validate(); !v) return v;
      json::Value written = timing::to_json_value(*read);
      if (cadence == "daily" || cadence == "weekly") {
        config["calendarConfigured"] = true;
      } else if (!(had && remembered == written)) {
        config["calendarConfigured"] = false;
      }
      config["schedule"] = std::move(written);
    }
  }

  if (const json::Value* w = member(params, "workspacePath")) {
    if (w->is_null()) {
      config["workspacePath"] = nullptr;
    } else if (w->is_string()) {
      auto canonical = db::repositories::canonical_project_path(w->get_ref<const std::string&>());
      config["workspacePath"] = canonical ? json::Value(*canonical) : json::Value(nullptr);
    } else {
      return fail_text("workspacePath must be a string or null");
    }
  }

  if (!member(params, "schedule") && !member(params, "cadence") && !member(params, "enabled"))
    return {};
  const std::optional<timing::Schedule> schedule = stored_schedule(config);
  if (cadence == "interval" && (!schedule || !schedule->interval_minutes))
    return fail_text("an interval schedule requires intervalMinutes");
  std::optional<int64_t> next;
  if (schedule) next = schedule->next(cadence, now);
  config["nextRunAt"] = next ? json::Value(*next) : json::Value(nullptr);
  return {};
}

Result<bool> running(db::model::Database& db, std::string_view task_id) {
  auto st = db.conn.prepare_cached(
      "SELECT EXISTS(SELECT 1 FROM task_runs WHERE task_id = ?1 AND status = 'running')");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(task_id));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail_text("Query returned no rows");
  auto v = st->get_i64(0);
  if (!v) return fail(std::move(v.error()));
  return *v != 0;
}

Status reschedule(db::model::Database& db, std::string_view task_id, int64_t now) {
  auto task = get_task(db, task_id);
  if (!task) return fail(std::move(task.error()));
  if (!*task) return {};
  std::string text;
  {
    auto st = db.conn.prepare_cached("SELECT config_json FROM scheduled_tasks WHERE id = ?1");
    if (!st) return fail(std::move(st.error()));
    TRY(st->bind_all(task_id));
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    auto got = st->get_text(0);
    if (!got) return fail(std::move(got.error()));
    text = std::move(*got);
  }
  auto config = json::parse(text);
  if (!config) return fail(std::move(config.error()));
  if (!config->is_object())
    return fail_text("scheduled task configuration is not a JSON object");
  std::optional<int64_t> next;
  if ((*task)->schedule) next = (*task)->schedule->next((*task)->cadence, now);
  (*config)["nextRunAt"] = next ? json::Value(*next) : json::Value(nullptr);
  auto done = db.conn.execute_cached("UPDATE scheduled_tasks SET config_json = ?1 WHERE id = ?2",
                                     json::to_compact(*config), task_id);
  if (!done) return fail(std::move(done.error()));
  return {};
}

Result<std::vector<std::string>> due(db::model::Database& db, int64_t now) {
  auto tasks = list_tasks(db);
  if (!tasks) return fail(std::move(tasks.error()));
  std::vector<std::string> ids;
  for (const ScheduledTask& t : *tasks) {
    if (!t.next_run_at || !t.enabled || !t.schedule || t.cadence == "manual") continue;
    const int64_t next = db::ts_to_ms(*t.next_run_at);
    if (now < next) continue;
    int64_t lateness;
    const bool late =
        __builtin_sub_overflow(now, next, &lateness) || lateness > kDueWindowMs;
    if (!late) {
      auto busy = running(db, t.id);
      if (!busy) return fail(std::move(busy.error()));
      if (!*busy) {
        ids.push_back(t.id);
        continue;
      }
    }
    TRY(reschedule(db, t.id, now));
  }
  return ids;
}

Status recover(db::model::Database& db) {
  // One transaction: a thousand single-row commits would each wait for the journal at start-up.
  // A failure ends start-up anyway, and the next start recomputes every slot.
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  auto tasks = list_tasks(db);
  if (!tasks) return fail(std::move(tasks.error()));
  for (const ScheduledTask& t : *tasks) {
    if (!t.schedule) continue;
    TRY(reschedule(db, t.id, db::now_ms()));
  }
  return tx->commit();
}

}  // namespace scheduled::automation
