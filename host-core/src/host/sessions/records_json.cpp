// Writers of the session and message records (records.h).
#include <nlohmann/json.hpp>

#include "sessions/records.h"

namespace sessions {
namespace {

template <class T>
void put(json::Value& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

}  // namespace

json::Value to_json(const SkillMention& m) {
  return json::Value{{"start", m.start}, {"end", m.end}, {"id", m.id}};
}

json::Value skill_mentions_to_json(const std::vector<SkillMention>& list) {
  json::Value out = json::Value::array();
  for (const auto& m : list) out.push_back(to_json(m));
  return out;
}

json::Value to_json(const MessageAttachment& a) {
  json::Value j = {{"kind", a.kind}, {"name", a.name}, {"ref", a.ref}};
  put(j, "mimeType", a.mime_type);
  put(j, "size", a.size);
  put(j, "text", a.text);
  put(j, "inlinePath", a.inline_path);
  return j;
}

json::Value to_json(const MessageUsage& u) {
  json::Value j = json::Value::object();
  // The further keys first, so a known count is never shadowed by a key of the same name.
  for (const auto& [k, v] : u.extra) j[k] = v;
  j["inputTokens"] = u.input_tokens;
  j["outputTokens"] = u.output_tokens;
  put(j, "cacheReadTokens", u.cache_read_tokens);
  put(j, "cacheWriteTokens", u.cache_write_tokens);
  put(j, "reasoningTokens", u.reasoning_tokens);
  j["totalTokens"] = u.total_tokens;
  return j;
}

json::Value to_json(const UiMessage& m) {
  json::Value j = {
      {"id", m.id}, {"role", m.role}, {"content", m.content}, {"createdAt", m.created_at}};
  put(j, "command", m.command);
  if (m.skill_mentions) j["skillMentions"] = skill_mentions_to_json(*m.skill_mentions);
  put(j, "sessionMessage", m.session_message);
  put(j, "voiceOrigin", m.voice_origin);
  if (m.attachments) {
    json::Value list = json::Value::array();
    for (const auto& a : *m.attachments) list.push_back(to_json(a));
    j["attachments"] = std::move(list);
  }
  put(j, "steering", m.steering);
  put(j, "thinking", m.thinking);
  put(j, "status", m.status);
  put(j, "modelId", m.model_id);
  put(j, "providerId", m.provider_id);
  if (m.usage) j["usage"] = to_json(*m.usage);
  put(j, "responseDurationMs", m.response_duration_ms);
  put(j, "responseOutputTokens", m.response_output_tokens);
  put(j, "error", m.error);
  put(j, "revisionRootId", m.revision_root_id);
  put(j, "revisionCount", m.revision_count);
  put(j, "activeRevision", m.active_revision);
  put(j, "toolName", m.tool_name);
  put(j, "toolCallId", m.tool_call_id);
  put(j, "toolStatus", m.tool_status);
  put(j, "toolArgs", m.tool_args);
  put(j, "toolResult", m.tool_result);
  put(j, "toolCompletedAt", m.tool_completed_at);
  put(j, "toolDurationMs", m.tool_duration_ms);
  put(j, "isError", m.is_error);
  put(j, "parentToolCallId", m.parent_tool_call_id);
  put(j, "nestedParentToolCallId", m.nested_parent_tool_call_id);
  put(j, "agentName", m.agent_name);
  put(j, "hostedSearch", m.hosted_search);
  put(j, "modelSystem", m.model_system);
  return j;
}

json::Value to_json(const SessionDetail& d) {
  json::Value j = summary_to_json(d.summary);
  json::Value messages = json::Value::array();
  for (const auto& m : d.messages) messages.push_back(to_json(m));
  j["messages"] = std::move(messages);
  if (!d.plan_history.empty()) {
    json::Value history = json::Value::array();
    for (const auto& e : d.plan_history) history.push_back(plans::model::to_json(e));
    j["planHistory"] = std::move(history);
  }
  if (d.navigation_parent) j["navigationParent"] = to_json(*d.navigation_parent);
  put(j, "messageStart", d.message_start);
  put(j, "messageEnd", d.message_end);
  put(j, "hasMoreAfter", d.has_more_after);
  put(j, "hasMoreBefore", d.has_more_before);
  if (d.compaction) j["compaction"] = transcripts::compaction_to_json(*d.compaction);
  if (!d.compactions.empty()) j["compactions"] = transcripts::compactions_to_json(d.compactions);
  return j;
}

}  // namespace sessions
