#include "db/audit_log.h"

#include <nlohmann/json.hpp>

#include "audit/redact.h"
#include "timestamps.h"

namespace audit {
namespace {

// Compact JSON; text that is not UTF-8 cannot reach here (redaction repairs it), but writing
// must never throw in any case.
std::string compact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Status append_to(db::Connection& conn, std::string_view kind,
                 const std::optional<std::string>& session_id, nlohmann::json payload) {
  const nlohmann::json redacted = redact_value_internal(std::move(payload), 0);
  std::string text = compact(redacted);
  if (text.size() > kMaxPayloadBytes) text = compact(summary_record(redacted, text.size()));
  auto st = conn.execute_cached(
      "INSERT INTO audit_log (ts, kind, session_id, payload_json) VALUES (?1, ?2, ?3, ?4)",
      db::now_ms(), kind, session_id, text);
  if (!st) return fail(std::move(st.error()));
  return {};
}

}  // namespace audit
