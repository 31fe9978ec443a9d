// Readers of the session and message records (records.h).
#include <array>
#include <string_view>

#include "sessions/records.h"

namespace sessions {

const json::RecordFields<SkillMention>& json_record_fields(const SkillMention*) {
  using S = SkillMention;
  static const json::RecordFields<S> record_fields(
      "SkillMention",
      {json::required("start", &S::start), json::required("end", &S::end),
       json::required("id", &S::id)},
      {.allow_array = true});
  return record_fields;
}

const json::RecordFields<MessageAttachment>& json_record_fields(const MessageAttachment*) {
  using A = MessageAttachment;
  static const json::RecordFields<A> record_fields(
      "MessageAttachment",
      {json::required("kind", &A::kind), json::required("name", &A::name),
       json::required("ref", &A::ref), json::optional("mimeType", &A::mime_type),
       json::optional("size", &A::size), json::optional("text", &A::text),
       json::optional("inlinePath", &A::inline_path)},
      {.allow_array = true});
  return record_fields;
}

const json::RecordFields<UiMessage>& json_record_fields(const UiMessage*) {
  using M = UiMessage;
  using json::array_default;
  using json::optional;
  using json::required;
  static const json::RecordFields<M> record_fields(
      "UiMessage",
      {required("id", &M::id),
       required("role", &M::role),
       required("content", &M::content),
       array_default(optional("command", &M::command)),
       array_default(optional("skillMentions", &M::skill_mentions)),
       array_default(optional("sessionMessage", &M::session_message)),
       array_default(optional("voiceOrigin", &M::voice_origin)),
       array_default(optional("attachments", &M::attachments)),
       array_default(optional("steering", &M::steering)),
       required("createdAt", &M::created_at),
       optional("thinking", &M::thinking),
       optional("status", &M::status),
       optional("modelId", &M::model_id),
       optional("providerId", &M::provider_id),
       optional("usage", &M::usage),
       optional("responseDurationMs", &M::response_duration_ms),
       optional("responseOutputTokens", &M::response_output_tokens),
       optional("error", &M::error),
       optional("revisionRootId", &M::revision_root_id),
       optional("revisionCount", &M::revision_count),
       optional("activeRevision", &M::active_revision),
       optional("toolName", &M::tool_name),
       optional("toolCallId", &M::tool_call_id),
       optional("toolStatus", &M::tool_status),
       optional("toolArgs", &M::tool_args),
       optional("toolResult", &M::tool_result),
       optional("toolCompletedAt", &M::tool_completed_at),
       optional("toolDurationMs", &M::tool_duration_ms),
       optional("isError", &M::is_error),
       optional("parentToolCallId", &M::parent_tool_call_id),
       array_default(optional("nestedParentToolCallId", &M::nested_parent_tool_call_id)),
       optional("agentName", &M::agent_name),
       array_default(optional("hostedSearch", &M::hosted_search)),
       array_default(optional("modelSystem", &M::model_system))},
      {.allow_array = true});
  return record_fields;
}

Result<UiMessage> read_ui_message(const json::Value& v) { return json::read_record<UiMessage>(v); }

Result<std::vector<UiMessage>> read_ui_messages(const json::Value& v) {
  return json::read_as<std::vector<UiMessage>>(v);
}

Result<SessionSummary> read_session_summary(const json::Value& v) {
  return json::read_record<SessionSummary>(v);
}

Result<MessageUsage> read_message_usage(const json::Value& v) {
  return json::read_as<MessageUsage>(v);
}

Result<std::vector<SkillMention>> read_skill_mentions(const json::Value& v) {
  return json::read_as<std::vector<SkillMention>>(v);
}

}  // namespace sessions

namespace json {

Status ValueReader<sessions::MessageUsage>::read(Input& in, sessions::MessageUsage& v) {
  using U = sessions::MessageUsage;
  // The known keys in declared order; inputTokens, outputTokens and totalTokens are required.
  static constexpr std::array<std::string_view, 6> kKeys = {"inputTokens",     "outputTokens",
                                                            "cacheReadTokens", "cacheWriteTokens",
                                                            "reasoningTokens", "totalTokens"};
  if (auto s = in.begin_object("struct MessageUsage"); !s) return s;
  v = U{};
  std::array<bool, 6> seen{};
  std::string key;
  for (;;) {
    auto more = in.next_key(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    size_t i = 0;
    while (i < kKeys.size() && kKeys[i] != key) ++i;
    if (i == kKeys.size()) {
      Value x;
      if (auto s = in.read_value(x); !s) return s;
      v.extra.insert_or_assign(key, std::move(x));
      continue;
    }
    if (seen[i]) return std::unexpected(in.error("duplicate field `" + key + "`"));
    seen[i] = true;
    Status s;
    switch (i) {
      case 0:
        s = ValueReader<int64_t>::read(in, v.input_tokens);
        break;
      case 1:
        s = ValueReader<int64_t>::read(in, v.output_tokens);
        break;
      case 2:
        s = ValueReader<std::optional<int64_t>>::read(in, v.cache_read_tokens);
        break;
      case 3:
        s = ValueReader<std::optional<int64_t>>::read(in, v.cache_write_tokens);
        break;
      case 4:
        s = ValueReader<std::optional<int64_t>>::read(in, v.reasoning_tokens);
        break;
      default:
        s = ValueReader<int64_t>::read(in, v.total_tokens);
        break;
    }
    if (!s) return s;
  }
  for (size_t i : {size_t{0}, size_t{1}, size_t{5}}) {
    if (!seen[i]) {
      return std::unexpected(in.error("missing field `" + std::string(kKeys[i]) + "`"));
    }
  }
  return {};
}

}  // namespace json
