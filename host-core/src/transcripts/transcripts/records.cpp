#include "transcripts/records.h"

#include "json/writer.h"

namespace transcripts {
namespace {

// Readers accept at most this many levels of arrays and objects, the record's own object being
// level 1. Writers refuse anything deeper, or it would be stored and then dropped by every read.
constexpr int kMaxLevels = json::kDepthLimit - 1;

// True when `v` holds containers nested more than `budget` deep (a scalar has depth 0).
bool nests_deeper_than(const json::Value& v, int budget) {
  if (!v.is_structured()) return false;
  if (budget <= 0) return true;
  for (const auto& child : v) {
    if (nests_deeper_than(child, budget - 1)) return true;
  }
  return false;
}

// A JSON value field whose container sits at `level` (one below its record's object).
Status check_value(const json::Value& v, int level) {
  if (nests_deeper_than(v, kMaxLevels - level + 1)) {
    return fail_text("record nests deeper than " + std::to_string(kMaxLevels) + " levels");
  }
  return {};
}

// `level` is the nesting level of the message's own object.
Status write_message(json::Writer& w, const MessageRecord& r, int level) {
  if (auto s = check_value(r.blocks, level + 1); !s) return s;
  if (r.meta) {
    if (auto s = check_value(*r.meta, level + 1); !s) return s;
  }
  w.begin_object();
  w.field("id", r.id).field("role", r.role);
  if (r.tool_name) w.field("toolName", *r.tool_name);
  if (r.is_error) w.field("isError", true);
  w.key("blocks").value(r.blocks);
  if (r.meta) w.key("meta").value(*r.meta);
  w.field("createdAt", r.created_at);
  w.end_object();
  return {};
}

Status write_compaction(json::Writer& w, const CompactionRecord& r) {
  for (const auto* v : {&r.usage, &r.retained_tail, &r.details}) {
    if (*v) {
      if (auto s = check_value(**v, 2); !s) return s;
    }
  }
  w.begin_object();
  w.field("id", r.id).field("summary", r.summary);
  if (r.first_kept_message_id) w.field("firstKeptMessageId", *r.first_kept_message_id);
  w.field("throughMessageId", r.through_message_id);
  w.field("tokensBefore", r.tokens_before);
  if (r.usage) w.key("usage").value(*r.usage);
  if (r.retained_tail) w.key("retainedTail").value(*r.retained_tail);
  if (r.details) w.key("details").value(*r.details);
  if (r.provider_id) w.field("providerId", *r.provider_id);
  if (r.model_id) w.field("modelId", *r.model_id);
  w.field("createdAt", r.created_at);
  w.end_object();
  return {};
}

Status write_revision(json::Writer& w, const RevisionRecord& r) {
  w.begin_object();
  w.field("rootUserId", r.root_user_id).field("revisionIndex", r.revision_index);
  w.field("createdAt", r.created_at);
  w.key("messages").begin_array();
  for (const auto& m : r.messages) {
    if (auto s = write_message(w, m, 3); !s) return s;
  }
  w.end_array();
  if (!r.turns.empty()) {
    w.key("turns").begin_object();
    for (const auto& [k, v] : r.turns) w.field(k, v);
    w.end_object();
  }
  w.end_object();
  return {};
}

void write_live_revision(json::Writer& w, const LiveRevisionRecord& r) {
  w.begin_object();
  w.field("rootUserId", r.root_user_id).field("revisionIndex", r.revision_index);
  w.field("createdAt", r.created_at);
  w.end_object();
}

Status write_inflight(json::Writer& w, const InflightRecord& r) {
  w.begin_object();
  w.field("schema", r.schema).field("sessionId", r.session_id);
  if (r.turn_id) w.field("turnId", *r.turn_id);
  w.field("savedAt", r.saved_at);
  w.key("message");
  if (auto s = write_message(w, r.message, 2); !s) return s;
  w.end_object();
  return {};
}

template <class F>
Result<std::string> serialise(F&& body) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  TRY(body(w));
  return out;
}

template <class R>
Result<std::string> tag(std::string_view kind, const R& r) {
  auto body = to_json_text(r);
  if (!body) return body;
  return tag_body(kind, *body);
}

}  // namespace

const json::RecordFields<MessageRecord>& json_record_fields(const MessageRecord*) {
  static const json::RecordFields<MessageRecord> record_fields(
      "MessageRecord",
      {json::required("id", &MessageRecord::id), json::required("role", &MessageRecord::role),
       json::optional("toolName", &MessageRecord::tool_name),
       json::defaulted("isError", &MessageRecord::is_error),
       json::required("blocks", &MessageRecord::blocks),
       json::optional("meta", &MessageRecord::meta),
       json::required("createdAt", &MessageRecord::created_at)});
  return record_fields;
}

const json::RecordFields<CompactionRecord>& json_record_fields(const CompactionRecord*) {
  using C = CompactionRecord;
  static const json::RecordFields<C> record_fields(
      "CompactionRecord",
      {json::required("id", &C::id), json::required("summary", &C::summary),
       json::optional("firstKeptMessageId", &C::first_kept_message_id),
       json::required("throughMessageId", &C::through_message_id),
       json::required("tokensBefore", &C::tokens_before), json::optional("usage", &C::usage),
       json::optional("retainedTail", &C::retained_tail), json::optional("details", &C::details),
       json::optional("providerId", &C::provider_id), json::optional("modelId", &C::model_id),
       json::required("createdAt", &C::created_at)});
  return record_fields;
}

const json::RecordFields<RevisionRecord>& json_record_fields(const RevisionRecord*) {
  using R = RevisionRecord;
  static const json::RecordFields<R> record_fields(
      "RevisionRecord",
      {json::required("rootUserId", &R::root_user_id),
       json::required("revisionIndex", &R::revision_index),
       json::required("createdAt", &R::created_at), json::required("messages", &R::messages),
       json::defaulted("turns", &R::turns)});
  return record_fields;
}

const json::RecordFields<LiveRevisionRecord>& json_record_fields(const LiveRevisionRecord*) {
  using R = LiveRevisionRecord;
  static const json::RecordFields<R> record_fields(
      "LiveRevisionRecord", {json::required("rootUserId", &R::root_user_id),
                             json::required("revisionIndex", &R::revision_index),
                             json::required("createdAt", &R::created_at)});
  return record_fields;
}

const json::RecordFields<InflightRecord>& json_record_fields(const InflightRecord*) {
  using R = InflightRecord;
  static const json::RecordFields<R> record_fields(
      "InflightRecord",
      {json::required("schema", &R::schema), json::required("sessionId", &R::session_id),
       json::optional("turnId", &R::turn_id), json::required("savedAt", &R::saved_at),
       json::required("message", &R::message)});
  return record_fields;
}

Result<std::string> to_json_text(const MessageRecord& r) {
  return serialise([&](json::Writer& w) { return write_message(w, r, 1); });
}
Result<std::string> to_json_text(const CompactionRecord& r) {
  return serialise([&](json::Writer& w) { return write_compaction(w, r); });
}
Result<std::string> to_json_text(const RevisionRecord& r) {
  return serialise([&](json::Writer& w) { return write_revision(w, r); });
}
Result<std::string> to_json_text(const LiveRevisionRecord& r) {
  return serialise([&](json::Writer& w) -> Status {
    write_live_revision(w, r);
    return {};
  });
}
Result<std::string> to_json_text(const InflightRecord& r) {
  return serialise([&](json::Writer& w) { return write_inflight(w, r); });
}

Result<std::string> tag_body(std::string_view kind, std::string_view body) {
  if (body.size() < 2 || body.front() != '{' || body.back() != '}') {
    return fail_text("line body must be an object");
  }
  std::string_view inner = body.substr(1, body.size() - 2);
  std::string line;
  line.reserve(body.size() + kind.size() + 12);
  line += "{\"type\":";
  json::append_string(line, kind);
  if (!inner.empty()) {
    line += ',';
    line += inner;
  }
  line += '}';
  return line;
}

Result<std::string> tagged(std::string_view kind, const MessageRecord& r) { return tag(kind, r); }
Result<std::string> tagged(std::string_view kind, const CompactionRecord& r) {
  return tag(kind, r);
}
Result<std::string> tagged(std::string_view kind, const RevisionRecord& r) { return tag(kind, r); }
Result<std::string> tagged(std::string_view kind, const LiveRevisionRecord& r) {
  return tag(kind, r);
}

Result<std::string> header_line(std::string_view session_id, std::string_view created_at) {
  std::string body;
  json::Writer w(body);
  w.begin_object().field("schema", int64_t{1}).field("sessionId", session_id);
  w.field("createdAt", created_at).end_object();
  return tag_body("session", body);
}

Result<MessageRecord> read_message_record(std::string_view text) {
  return json::read_record<MessageRecord>(text);
}
Result<CompactionRecord> read_compaction_record(std::string_view text) {
  return json::read_record<CompactionRecord>(text);
}
Result<RevisionRecord> read_revision_record(std::string_view text) {
  return json::read_record<RevisionRecord>(text);
}
Result<LiveRevisionRecord> read_live_revision_record(std::string_view text) {
  return json::read_record<LiveRevisionRecord>(text);
}
Result<InflightRecord> read_inflight_record(std::string_view text) {
  return json::read_record<InflightRecord>(text);
}

Result<CompactionRecord> compaction_from_json(const json::Value& v) {
  return json::read_record<CompactionRecord>(v);
}

json::Value compaction_to_json(const CompactionRecord& r) {
  json::Value o = json::Value::object();
  o["id"] = r.id;
  o["summary"] = r.summary;
  if (r.first_kept_message_id) o["firstKeptMessageId"] = *r.first_kept_message_id;
  o["throughMessageId"] = r.through_message_id;
  o["tokensBefore"] = r.tokens_before;
  if (r.usage) o["usage"] = *r.usage;
  if (r.retained_tail) o["retainedTail"] = *r.retained_tail;
  if (r.details) o["details"] = *r.details;
  if (r.provider_id) o["providerId"] = *r.provider_id;
  if (r.model_id) o["modelId"] = *r.model_id;
  o["createdAt"] = r.created_at;
  return o;
}

json::Value compactions_to_json(const std::vector<CompactionRecord>& list) {
  json::Value a = json::Value::array();
  for (const auto& c : list) a.push_back(compaction_to_json(c));
  return a;
}

}  // namespace transcripts
