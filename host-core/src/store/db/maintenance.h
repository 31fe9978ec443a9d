// Boot maintenance: constants and the statements that `Database::boot_maintenance` runs.
//
// The statements are exposed so that tests can check their query plans; the operation itself
// is `db::model::Database::boot_maintenance` (db/model.h).
//
// Thread safety: constants only.
#pragma once

#include <cstdint>
#include <string_view>

namespace db::maintenance {

inline constexpr int64_t kAuditRetentionMs = 7'776'000'000;  // 90 days
inline constexpr int64_t kRunsKeptPerTask = 100;
inline constexpr int64_t kNotificationsKept = 200;

inline constexpr std::string_view kAuditRetentionSql = "DELETE FROM audit_log WHERE ts < ?1";
inline constexpr std::string_view kTaskRunRetentionSql =
    "DELETE FROM task_runs WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER "
    "(PARTITION BY task_id ORDER BY started_at DESC) AS rn FROM task_runs) WHERE rn > ?1)";
inline constexpr std::string_view kNotificationRetentionSql =
    "DELETE FROM notifications WHERE id IN (SELECT id FROM notifications ORDER BY created_at "
    "DESC, id DESC LIMIT -1 OFFSET ?1)";

}  // namespace db::maintenance
