#include "sessions/convert.h"

#include <utility>

#include "json/params.h"

namespace sessions {
namespace {

// The string member `key` of the object `v`, if it is one.
const std::string* string_member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool has_type(const json::Value& block, std::string_view type) {
  const std::string* t = string_member(block, "type");
  return t && *t == type;
}

using json::as_i64;

// Typed lookups into an object that may be absent (every key then counts as missing).
class Members {
 public:
  explicit Members(const json::Value* object) : object_(object) {}

  const json::Value* find(const char* key) const {
    if (!object_) return nullptr;
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
  }
  std::optional<std::string> text(const char* key) const {
    const json::Value* v = find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  }
  std::optional<bool> boolean(const char* key) const {
    const json::Value* v = find(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
  }
  std::optional<int64_t> integer(const char* key) const {
    const json::Value* v = find(key);
    if (!v) return std::nullopt;
    return as_i64(*v);
  }
  // Any value, null included.
  std::optional<json::Value> any(const char* key) const {
    const json::Value* v = find(key);
    if (!v) return std::nullopt;
    return *v;
  }

 private:
  const json::Value* object_;
};

std::optional<MessageUsage> usage_from_meta(const json::Value* v) {
  if (!v || !v->is_object()) return std::nullopt;
  Members m(v);
  auto input = m.integer("inputTokens");
  auto output = m.integer("outputTokens");
  if (!input || !output) return std::nullopt;
  MessageUsage u;
  u.input_tokens = *input;
  u.output_tokens = *output;
  // Wrapping sum, as a count this large is garbage either way and must not be undefined.
  u.total_tokens = m.integer("totalTokens")
                       .value_or(static_cast<int64_t>(static_cast<uint64_t>(*input) +
                                                      static_cast<uint64_t>(*output)));
  u.cache_read_tokens = m.integer("cacheReadTokens");
  u.cache_write_tokens = m.integer("cacheWriteTokens");
  u.reasoning_tokens = m.integer("reasoningTokens");
  for (const auto& [key, value] : v->items()) {
    if (key == "inputTokens" || key == "outputTokens" || key == "totalTokens" ||
        key == "cacheReadTokens" || key == "cacheWriteTokens" || key == "reasoningTokens")
      continue;
    u.extra.emplace(key, value);
  }
  return u;
}

void read_meta(const json::Value* meta_value, UiMessage& m) {
  Members meta(meta_value);
  m.command = meta.text("command");
  if (const json::Value* v = meta.find("skillMentions"); v && v->is_array()) {
    if (auto list = read_skill_mentions(*v)) m.skill_mentions = std::move(*list);
  }
  m.session_message = meta.any("sessionMessage");
  m.voice_origin = meta.any("voiceOrigin");
  m.steering = meta.boolean("steering");
  m.status = meta.text("status");
  m.model_id = meta.text("modelId");
  m.provider_id = meta.text("providerId");
  m.usage = usage_from_meta(meta.find("usage"));
  m.response_duration_ms = meta.integer("responseDurationMs");
  m.response_output_tokens = meta.integer("responseOutputTokens");
  m.error = meta.any("error");
  m.revision_root_id = meta.text("revisionRootId");
  m.revision_count = meta.integer("revisionCount");
  m.active_revision = meta.integer("activeRevision");
  m.parent_tool_call_id = meta.text("parentToolCallId");
  m.nested_parent_tool_call_id = meta.text("nestedParentToolCallId");
  m.agent_name = meta.text("agentName");
}

std::optional<MessageAttachment> attachment_from_block(const json::Value& block) {
  Members b(&block);
  auto kind = b.text("kind");
  auto name = b.text("name");
  auto ref = b.text("ref");
  if (!kind || !name || !ref) return std::nullopt;
  MessageAttachment a;
  a.kind = std::move(*kind);
  a.name = std::move(*name);
  a.ref = std::move(*ref);
  a.mime_type = b.text("mimeType");
  a.size = b.integer("size");
  a.text = b.text("text");
  a.inline_path = b.text("inlinePath");
  return a;
}

json::Value meta_of(const UiMessage& m) {
  json::Value meta = json::Value::object();
  auto put = [&meta](const char* key, const auto& v) {
    if (v) meta[key] = *v;
  };
  put("modelSystem", m.model_system);
  put("command", m.command);
  if (m.skill_mentions) meta["skillMentions"] = skill_mentions_to_json(*m.skill_mentions);
  put("sessionMessage", m.session_message);
  put("voiceOrigin", m.voice_origin);
  put("steering", m.steering);
  put("status", m.status);
  put("modelId", m.model_id);
  put("providerId", m.provider_id);
  if (m.usage) meta["usage"] = to_json(*m.usage);
  put("responseDurationMs", m.response_duration_ms);
  put("responseOutputTokens", m.response_output_tokens);
  put("error", m.error);
  put("revisionRootId", m.revision_root_id);
  put("revisionCount", m.revision_count);
  put("activeRevision", m.active_revision);
  put("parentToolCallId", m.parent_tool_call_id);
  put("nestedParentToolCallId", m.nested_parent_tool_call_id);
  put("agentName", m.agent_name);
  return meta;
}

}  // namespace

UiMessage record_to_ui(transcripts::MessageRecord record) {
  static const json::Value kNoBlocks = json::Value::array();
  const json::Value& blocks = record.blocks.is_array() ? record.blocks : kNoBlocks;
  const json::Value* meta = record.meta && record.meta->is_object() ? &*record.meta : nullptr;

  UiMessage m;
  m.id = std::move(record.id);
  m.role = std::move(record.role);
  m.created_at = std::move(record.created_at);

  for (const auto& block : blocks) {
    if (!has_type(block, "thinking")) continue;
    if (const std::string* t = string_member(block, "text")) {
      if (!m.thinking) m.thinking.emplace();
      *m.thinking += *t;
    }
  }
  for (const auto& block : blocks) {
    if (!has_type(block, "hostedSearch")) continue;
    json::Value copy = block;
    copy.erase("type");
    m.hosted_search = std::move(copy);
    break;
  }
  if (record.is_error) m.is_error = true;
  read_meta(meta, m);

  if (m.role == "tool") {
    static const json::Value kNoCall = json::Value::object();
    const json::Value* call = &kNoCall;
    for (const auto& block : blocks) {
      if (has_type(block, "tool_call")) {
        call = &block;
        break;
      }
    }
    Members c(call);
    m.content = c.text("text").value_or(std::string());
    m.tool_call_id = c.text("callId");
    m.tool_status = c.text("status");
    m.tool_completed_at = c.text("completedAt");
    m.tool_args = c.any("args");
    m.tool_result = c.any("result");
    m.tool_duration_ms = c.integer("durationMs");
    m.tool_name = std::move(record.tool_name);
  } else {
    std::vector<MessageAttachment> attachments;
    for (const auto& block : blocks) {
      if (has_type(block, "text")) {
        if (const std::string* t = string_member(block, "text")) m.content += *t;
      } else if (has_type(block, "attachment")) {
        if (auto a = attachment_from_block(block)) attachments.push_back(std::move(*a));
      }
    }
    if (!attachments.empty()) m.attachments = std::move(attachments);
    if (meta) m.model_system = Members(meta).any("modelSystem");
  }
  return m;
}

RecordAndText ui_to_record(const UiMessage& m) {
  RecordAndText out;
  transcripts::MessageRecord& r = out.record;
  r.id = m.id;
  r.role = m.role;
  r.created_at = m.created_at;
  r.tool_name = m.tool_name;
  r.is_error = m.is_error.value_or(false);

  json::Value blocks = json::Value::array();
  if (m.thinking) blocks.push_back(json::Value{{"type", "thinking"}, {"text", *m.thinking}});
  if (m.hosted_search) {
    json::Value block = m.hosted_search->is_object() ? *m.hosted_search : json::Value::object();
    block["type"] = "hostedSearch";
    blocks.push_back(std::move(block));
  }
  const bool tool = m.role == "tool";
  if (tool) {
    json::Value call = {{"type", "tool_call"}};
    if (m.tool_call_id) call["callId"] = *m.tool_call_id;
    if (m.tool_name) call["name"] = *m.tool_name;
    if (m.tool_args) call["args"] = *m.tool_args;
    if (m.tool_result) call["result"] = *m.tool_result;
    if (m.tool_completed_at) call["completedAt"] = *m.tool_completed_at;
    if (m.tool_duration_ms) call["durationMs"] = *m.tool_duration_ms;
    if (m.tool_status) call["status"] = *m.tool_status;
    if (m.is_error.value_or(false)) call["isError"] = true;
    if (!m.content.empty()) call["text"] = m.content;
    blocks.push_back(std::move(call));
  } else {
    blocks.push_back(json::Value{{"type", "text"}, {"text", m.content}});
    if (m.attachments) {
      for (const auto& a : *m.attachments) {
        json::Value block = to_json(a);
        block["type"] = "attachment";
        blocks.push_back(std::move(block));
      }
    }
  }
  r.blocks = std::move(blocks);

  json::Value meta = meta_of(m);
  if (!meta.empty()) r.meta = std::move(meta);
  if (!tool) out.index_text = m.content;
  return out;
}

}  // namespace sessions
