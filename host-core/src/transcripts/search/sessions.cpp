// Session records needed by search (declared in transcripts/session_summary.h); compiled into
// the transcripts layer so that search can link without the session subsystem.
#include "timestamps.h"
#include "transcripts/session_summary.h"

namespace sessions {

Result<SessionSummary> summary_from_row(const db::Statement& row) {
  SessionSummary s;
  auto id = row.get_text(0);
  if (!id) return fail(std::move(id.error()));
  s.id = std::move(*id);
  auto title = row.get_text(1);
  if (!title) return fail(std::move(title.error()));
  s.title = std::move(*title);
  auto count = row.get_i64(2);
  if (!count) return fail(std::move(count.error()));
  s.message_count = *count;
  auto path = row.get_opt_text(3);
  if (!path) return fail(std::move(path.error()));
  s.project_path = std::move(*path);
  auto model = row.get_opt_text(4);
  if (!model) return fail(std::move(model.error()));
  s.model_id = std::move(*model);
  auto provider = row.get_opt_text(5);
  if (!provider) return fail(std::move(provider.error()));
  s.provider_id = std::move(*provider);
  auto mode = row.get_text(6);
  if (!mode) return fail(std::move(mode.error()));
  s.mode = std::move(*mode);
  auto thinking = row.get_text(7);
  if (!thinking) return fail(std::move(thinking.error()));
  s.thinking_level = std::move(*thinking);
  auto permission = row.get_text(8);
  if (!permission) return fail(std::move(permission.error()));
  s.permission_mode = std::move(*permission);
  auto updated = row.get_i64(9);
  if (!updated) return fail(std::move(updated.error()));
  s.updated_at = db::ms_to_ts(*updated);
  auto created = row.get_i64(10);
  if (!created) return fail(std::move(created.error()));
  s.created_at = db::ms_to_ts(*created);
  // The summary query has it at position 11; queries that add columns may move it.
  auto scheduled = row.column_count() > 11 && row.column_name(11) == "scheduled_run"
                       ? row.get_bool(11)
                       : row.get_bool("scheduled_run");
  if (!scheduled) return fail(std::move(scheduled.error()));
  s.scheduled_run = *scheduled;
  return s;
}

nlohmann::json summary_to_json(const SessionSummary& s) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  return nlohmann::json{{"id", s.id},
                        {"title", s.title},
                        {"messageCount", s.message_count},
                        {"projectPath", opt(s.project_path)},
                        {"modelId", opt(s.model_id)},
                        {"providerId", opt(s.provider_id)},
                        {"mode", s.mode},
                        {"thinkingLevel", s.thinking_level},
                        {"permissionMode", s.permission_mode},
                        {"updatedAt", s.updated_at},
                        {"createdAt", s.created_at},
                        {"scheduledRun", s.scheduled_run}};
}

const json::RecordFields<SessionSummary>& json_record_fields(const SessionSummary*) {
  using S = SessionSummary;
  static const json::RecordFields<S> record_fields(
      "SessionSummary",
      {json::required("id", &S::id), json::required("title", &S::title),
       json::array_default(json::defaulted("messageCount", &S::message_count)),
       json::optional("projectPath", &S::project_path), json::optional("modelId", &S::model_id),
       json::optional("providerId", &S::provider_id), json::required("mode", &S::mode),
       json::array_default(json::defaulted("thinkingLevel", &S::thinking_level)),
       json::array_default(json::defaulted("permissionMode", &S::permission_mode)),
       json::required("updatedAt", &S::updated_at), json::required("createdAt", &S::created_at),
       json::array_default(json::defaulted("scheduledRun", &S::scheduled_run))},
      {.allow_array = true});
  return record_fields;
}

std::optional<std::string> record_index_text(const transcripts::MessageRecord& record) {
  if (record.role == "tool") return std::nullopt;
  if (!record.blocks.is_array()) return std::nullopt;
  std::string out;
  for (const auto& block : record.blocks) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string() || type->get_ref<const std::string&>() != "text")
      continue;
    auto text = block.find("text");
    if (text == block.end() || !text->is_string()) continue;
    out += text->get_ref<const std::string&>();
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace sessions
