#include "plugins/sessions/input.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "db/projects.h"
#include "sessions/message_index.h"
#include "text/chars.h"
#include "text/uuid.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace plugin_sessions {

namespace {

std::string compact(const json::Value& v) {
  return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

bool reserved_key(std::string_view key) {
  return key.starts_with("__tarn") || key.starts_with("tarnDesktop.");
}

// projectPath, modelId, providerId: a value that is not a string counts as absent.
std::optional<std::string> string_or_none(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Result<std::optional<int64_t>> project_id_of(db::model::Database& db, const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<int64_t>();
  std::optional<int64_t> id;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u >= 1 && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      id = static_cast<int64_t>(u);
    }
  } else if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i >= 1) id = i;
  }
  if (!id) return fail(invalid("projectId must be a positive integer"));
  auto path = db::repositories::project_path(db, *id);
  if (!path) return fail(std::move(path.error()));
  if (!*path) return fail(not_found("project not found"));
  return id;
}

}  // namespace

Error invalid(std::string_view message) { return err("INVALID_PARAMS", message); }
Error limit(std::string_view message) { return err("LIMIT_EXCEEDED", message); }
Error not_found(std::string_view message) { return err("NOT_FOUND", message); }
Error code_error(std::string_view message) { return err("CONFLICT", message); }

const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

size_t json_depth(const json::Value& v) {
  if (!v.is_structured()) return 1;
  size_t deepest = 0;
  for (const auto& m : v) deepest = std::max(deepest, json_depth(m));
  return 1 + deepest;
}

Status validate_payload(const json::Value& v) {
  if (compact(v).size() > kMaxPayloadBytes) return fail(limit("payload exceeds 32 MiB"));
  if (json_depth(v) > kMaxDepth) return fail(limit("JSON depth exceeds 8"));
  return {};
}

size_t chars(std::string_view s) { return text::char_count(s); }

Result<std::string> required_text(const std::optional<std::string>& value, std::string_view field,
                                  size_t max) {
  std::string trimmed(text::trim(value ? std::string_view(*value) : std::string_view()));
  if (trimmed.empty()) return fail(invalid(std::string(field) + " must not be empty"));
  if (chars(trimmed) > max) {
    return fail(limit(std::string(field) + " exceeds " + std::to_string(max) + " characters"));
  }
  return trimmed;
}

Result<std::string> required_text(const json::Value* value, std::string_view field, size_t max) {
  return required_text(string_or_none(value), field, max);
}

Result<std::optional<std::string>> optional_text(std::optional<std::string> value,
                                                 std::string_view field, size_t max) {
  if (value && chars(*value) > max) {
    return fail(limit(std::string(field) + " exceeds " + std::to_string(max) + " characters"));
  }
  return value;
}

Result<Timestamp> strict_timestamp(std::string_view text, std::string_view field) {
  auto bad = [&] { return fail(invalid(std::string(field) + " must be RFC3339")); };
  if (text.empty() || text::trim(text).size() != text.size()) return bad();
  auto instant = db::parse_rfc3339(text);
  if (!instant) return bad();
  return Timestamp{std::string(text), instant->to_ms()};
}

Result<std::optional<std::string>> parse_source_label(const json::Value& params) {
  const json::Value* v = member(params, "sourceLabel");
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return fail(invalid("sourceLabel must be a string"));
  std::string label = v->get<std::string>();
  if (chars(label) > 200) return fail(limit("sourceLabel exceeds 200 characters"));
  return std::optional<std::string>(std::move(label));
}

void scrub_host_reserved(json::Value& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      if (reserved_key(it.key())) {
        it = v.erase(it);
      } else {
        scrub_host_reserved(*it);
        ++it;
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) scrub_host_reserved(e);
  }
}

Result<json::Value> validate_json_value(const json::Value& v, std::string_view field) {
  json::Value copy = v;
  scrub_host_reserved(copy);
  if (compact(copy).size() > kMaxToolValueBytes) {
    return fail(limit(std::string(field) + " exceeds 256 KiB"));
  }
  return copy;
}

const json::RecordFields<PluginMessageInput>& json_record_fields(const PluginMessageInput*) {
  using M = PluginMessageInput;
  static const json::RecordFields<M> fields("PluginMessageInput",
                                            {
                                                json::required("role", &M::role),
                                                json::required("content", &M::content),
                                                json::required("createdAt", &M::created_at),
                                                json::optional("modelId", &M::model_id),
                                                json::optional("providerId", &M::provider_id),
                                                json::optional("toolName", &M::tool_name),
                                                json::optional("toolCallId", &M::tool_call_id),
                                                json::optional("toolStatus", &M::tool_status),
                                                json::optional("toolArgs", &M::tool_args),
                                                json::optional("toolResult", &M::tool_result),
                                            },
                                            {.allow_array = true});
  return fields;
}

Result<sessions::UiMessage> parse_message(const PluginMessageInput& input,
                                          std::optional<int64_t>& previous_ms,
                                          ToolCallMap& tool_calls) {
  std::string role(text::trim(input.role));
  if (role != "user" && role != "assistant" && role != "tool") {
    return fail(invalid("unknown message role " + compact(json::Value(role))));
  }
  if (input.content.size() > kMaxContentBytes) {
    return fail(limit("message content exceeds 512 KiB"));
  }
  auto created = strict_timestamp(input.created_at, "message.createdAt");
  if (!created) return fail(std::move(created.error()));
  if (previous_ms && created->ms < *previous_ms) {
    return fail(invalid("message timestamps must be monotonic"));
  }
  previous_ms = created->ms;
  auto model_id = optional_text(input.model_id, "message.modelId", 256);
  if (!model_id) return fail(std::move(model_id.error()));
  auto provider_id = optional_text(input.provider_id, "message.providerId", 256);
  if (!provider_id) return fail(std::move(provider_id.error()));

  sessions::UiMessage m;
  m.id = text::new_uuid_v4();
  m.role = role;
  m.content = input.content;
  m.created_at = input.created_at;
  m.model_id = std::move(*model_id);
  m.provider_id = std::move(*provider_id);
  if (role == "tool") {
    auto name = required_text(input.tool_name, "message.toolName", 256);
    if (!name) return fail(std::move(name.error()));
    auto call = required_text(input.tool_call_id, "message.toolCallId", 256);
    if (!call) return fail(std::move(call.error()));
    if (input.tool_status != "success" && input.tool_status != "error") {
      return fail(invalid("message.toolStatus must be success or error"));
    }
    auto found = tool_calls.find(*call);
    if (found == tool_calls.end()) found = tool_calls.emplace(*call, text::new_uuid_v4()).first;
    m.tool_name = std::move(*name);
    m.tool_call_id = found->second;
    m.tool_status = input.tool_status;
    if (input.tool_args) {
      auto args = validate_json_value(*input.tool_args, "message.toolArgs");
      if (!args) return fail(std::move(args.error()));
      m.tool_args = std::move(*args);
    }
    if (input.tool_result) {
      auto result = validate_json_value(*input.tool_result, "message.toolResult");
      if (!result) return fail(std::move(result.error()));
      m.tool_result = std::move(*result);
    }
  } else if (input.tool_name || input.tool_call_id || input.tool_status || input.tool_args ||
             input.tool_result) {
    return fail(invalid("tool fields are only valid for tool messages"));
  }
  return m;
}

Result<PreparedImport> prepare_import(db::model::Database& db, const json::Value& session,
                                      std::string session_id) {
  if (!session.is_object()) return fail(invalid("session must be an object"));
  auto external_id = required_text(member(session, "externalId"), "externalId", 256);
  if (!external_id) return fail(std::move(external_id.error()));
  auto title = required_text(member(session, "title"), "title", 200);
  if (!title) return fail(std::move(title.error()));

  auto time_of = [&](std::string_view key) -> Result<Timestamp> {
    const json::Value* v = member(session, key);
    if (v == nullptr || !v->is_string()) return fail(invalid(std::string(key) + " is required"));
    return strict_timestamp(v->get_ref<const std::string&>(), key);
  };
  auto created = time_of("createdAt");
  if (!created) return fail(std::move(created.error()));
  auto updated = time_of("updatedAt");
  if (!updated) return fail(std::move(updated.error()));
  if (updated->ms < created->ms) {
    return fail(invalid("createdAt must be at or before updatedAt"));
  }

  const json::Value* messages = member(session, "messages");
  if (messages == nullptr || !messages->is_array()) {
    return fail(invalid("messages must be an array"));
  }
  if (messages->size() > kMaxMessages) return fail(limit("messages exceed 2000"));
  std::vector<sessions::UiMessage> ui;
  ui.reserve(messages->size());
  std::optional<int64_t> previous_ms;
  ToolCallMap tool_calls;
  for (const auto& element : *messages) {
    auto input = json::read_record<PluginMessageInput>(element);
    if (!input) return fail(invalid(input.error().message));
    auto message = parse_message(*input, previous_ms, tool_calls);
    if (!message) return fail(std::move(message.error()));
    ui.push_back(std::move(*message));
  }
  auto converted = sessions::records_and_texts(ui);

  auto project_path = optional_text(string_or_none(member(session, "projectPath")),
                                    "projectPath", 4096);
  if (!project_path) return fail(std::move(project_path.error()));
  auto project_id = project_id_of(db, member(session, "projectId"));
  if (!project_id) return fail(std::move(project_id.error()));
  auto model_id = optional_text(string_or_none(member(session, "modelId")), "modelId", 256);
  if (!model_id) return fail(std::move(model_id.error()));
  auto provider_id =
      optional_text(string_or_none(member(session, "providerId")), "providerId", 256);
  if (!provider_id) return fail(std::move(provider_id.error()));

  auto or_null = [](const std::optional<std::string>& s) {
    return s ? json::Value(*s) : json::Value(nullptr);
  };
  json::Value origin = json::Value::object();
  origin["modelId"] = or_null(*model_id);
  origin["projectPath"] = or_null(*project_path);
  origin["providerId"] = or_null(*provider_id);

  PreparedImport out;
  out.project_id = *project_id;
  out.session_id = std::move(session_id);
  out.title = std::move(*title);
  out.external_id = std::move(*external_id);
  out.created_at = std::move(created->text);
  out.records = std::move(converted.records);
  out.index_texts = std::move(converted.texts);
  out.origin_json = compact(origin);
  out.created_ms = created->ms;
  out.updated_ms = updated->ms;
  return out;
}

}  // namespace plugin_sessions
