// Key-value table operations and the application setting accessors of `Database`.
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <ctime>
#include <functional>

#include "db/model.h"
#include "json/reader.h"
#include "platform/file.h"
#include "timestamps.h"

namespace db::model {

namespace {

constexpr std::string_view kAppNs = "app";
constexpr std::string_view kAppKey = "app";
constexpr std::string_view kRetiredMember = "planApprovalPermissionMode";

// A stored text as a value. The strict reader's descriptions name the damage and its place,
// never the text itself (the settings may hold a proxy password, say), unlike the JSON library's
// own, which quotes the last token it read.
Result<nlohmann::json> parse_stored(std::string_view text) {
  auto value = ::json::parse(text);
  if (!value) return fail_text("parse error: " + value.error().message);
  return std::move(*value);
}

void drop_retired_member(std::string_view key, std::optional<nlohmann::json>& value) {
  if (key == kAppKey && value && value->is_object()) value->erase(std::string(kRetiredMember));
}

}  // namespace

Result<std::optional<std::string>> Database::kv_get_text(std::string_view ns,
                                                        std::string_view key) {
  auto st = conn.prepare_cached("SELECT value_json FROM kv WHERE ns = ?1 AND key = ?2");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(ns, key));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  const int type = st->column_type(0);
  if (type != SQLITE_TEXT) {
    // A flipped bit in a record's header is enough to turn the text into another type.
    return fail(kUnreadableValue, fmt::format("stored value {}/{} is {}, not text", ns, key,
                                              type == SQLITE_BLOB      ? "a BLOB"
                                              : type == SQLITE_INTEGER ? "an integer"
                                              : type == SQLITE_FLOAT   ? "a real number"
                                                                       : "NULL"));
  }
  return std::optional<std::string>(std::string(st->column_text(0)));
}

Result<std::optional<nlohmann::json>> Database::kv_get(std::string_view ns, std::string_view key) {
  auto text = kv_get_text(ns, key);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return std::optional<nlohmann::json>();
  auto value = parse_stored(**text);
  if (!value) return fail(std::move(value.error()));
  return std::optional<nlohmann::json>(std::move(*value));
}

Status Database::kv_set(std::string_view ns, std::string_view key, const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump(-1, ' ', false);
  } catch (const nlohmann::json::exception& e) {  // invalid UTF-8 in a string
    return fail_text(e.what());
  }
  auto n = conn.execute_cached(
      "INSERT INTO kv (ns, key, value_json, updated_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(ns, key) DO UPDATE SET value_json = excluded.value_json, "
      "updated_at = excluded.updated_at",
      ns, key, text, db::now_ms());
  if (!n) return fail(std::move(n.error()));
  return {};
}

Status Database::kv_delete(std::string_view ns, std::string_view key) {
  auto n = conn.execute_cached("DELETE FROM kv WHERE ns = ?1 AND key = ?2", ns, key);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<std::vector<std::string>> Database::kv_keys(std::string_view ns) {
  auto st = conn.prepare_cached("SELECT key FROM kv WHERE ns = ?1 ORDER BY key");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(ns));
  return st->texts();
}

Result<std::string> Database::kv_set_aside(std::string_view ns, std::string_view key,
                                          std::string_view label) {
  const std::time_t now = std::time(nullptr);
  for (int n = 1; n <= platform::kAsideTries; ++n) {
    const std::string to = platform::aside_name(key, label, now, n);
    auto taken = kv_get_text(ns, to);
    if (!taken) return fail(std::move(taken.error()));
    if (*taken) continue;
    auto moved = conn.execute_cached("UPDATE kv SET key = ?3 WHERE ns = ?1 AND key = ?2", ns,
                                     key, to);
    if (!moved) return fail(std::move(moved.error()));
    if (*moved == 0) return fail_text("no row " + std::string(ns) + "/" + std::string(key));
    return to;
  }
  return fail_text("no free key to set " + std::string(ns) + "/" + std::string(key) + " aside");
}

Result<std::optional<nlohmann::json>> Database::get_setting(std::string_view key) {
  auto v = kv_get(kAppNs, key);
  if (v) drop_retired_member(key, *v);
  return v;
}

Result<std::optional<nlohmann::json>> Database::read_app_settings() {
  std::optional<std::string> unreadable;
  return read_app_settings(unreadable);
}

Result<std::optional<nlohmann::json>> Database::read_app_settings(
    std::optional<std::string>& unreadable) {
  unreadable.reset();
  auto damaged = [&](size_t damage, const std::string& reason, std::string_view description) {
    if (warned_settings_damage_ != damage) {
      warned_settings_damage_ = damage;
      spdlog::warn(
          "stored settings cannot be read; answering the defaults until new settings are stored "
          "reason={}",
          reason);
    }
    unreadable = std::string(description);
    return std::optional<nlohmann::json>();
  };
  auto text = kv_get_text(kAppNs, kAppKey);
  if (!text) {
    if (text.error().code != kUnreadableValue) return fail(std::move(text.error()));
    return damaged(std::hash<std::string>{}(text.error().message), text.error().message,
                   text.error().description());
  }
  if (!*text) return std::optional<nlohmann::json>();
  auto parsed = parse_stored(**text);
  if (!parsed)
    return damaged(std::hash<std::string>{}(**text), parsed.error().message,
                   parsed.error().message);
  std::optional<nlohmann::json> value(std::move(*parsed));
  drop_retired_member(kAppKey, value);
  return value;
}

Status Database::set_setting(std::string_view key, const nlohmann::json& value) {
  if (key == kAppKey) {
    // Stored settings that cannot be read are kept aside, never written over: what the user had
    // may still be read out of them by hand.
    auto text = kv_get_text(kAppNs, kAppKey);
    std::optional<std::string> why;
    if (!text) {
      if (text.error().code != kUnreadableValue) return fail(std::move(text.error()));
      why = text.error().message;
    } else if (*text) {
      if (auto parsed = parse_stored(**text); !parsed) why = parsed.error().message;
    }
    if (why) {
      auto kept = kv_set_aside(kAppNs, kAppKey, "unreadable");
      if (!kept) return fail(std::move(kept.error()).context("keep the unreadable settings aside"));
      spdlog::warn("stored settings cannot be read; kept aside before new settings are stored "
                   "ns={} kept_as={} reason={}",
                   kAppNs, *kept, *why);
    }
  }
  if (key == kAppKey && value.is_object() && value.contains(kRetiredMember)) {
    nlohmann::json copy = value;
    copy.erase(std::string(kRetiredMember));
    return kv_set(kAppNs, kAppKey, copy);
  }
  return kv_set(kAppNs, key, value);
}

}  // namespace db::model
