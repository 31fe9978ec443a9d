#include "sessions/collaboration/provenance.h"

#include <map>

#include "db/collaboration_messages.h"
#include "sessions/convert.h"
#include "transcripts/read.h"

namespace session_collaboration::provenance {
namespace {

bool bears_provenance(const transcripts::MessageRecord& r) {
  return r.meta && r.meta->is_object() && r.meta->contains("sessionMessage");
}

}  // namespace

Result<sessions::UiMessage> prepare_append(db::model::Database& db, std::string_view session_id,
                                           const sessions::UiMessage& message,
                                           const std::optional<std::string>& turn_id) {
  std::optional<repository::Message> delivery;
  if (turn_id) {
    auto found = repository::by_turn(db, *turn_id);
    if (!found) return fail(std::move(found.error()));
    delivery = std::move(*found);
  }
  sessions::UiMessage out = message;
  const bool candidate = message.role == "user" && !message.parent_tool_call_id && delivery;
  if (!candidate) {
    if (message.session_message) {
      return fail("PERMISSION_DENIED", "session message provenance requires its owning turn");
    }
    return out;
  }
  if (message.steering.value_or(false)) {
    if (delivery->target_session_id != session_id) {
      return fail("PERMISSION_DENIED", "steering input does not target its delivery session");
    }
    out.session_message.reset();
    return out;
  }
  const bool no_attachments = !message.attachments || message.attachments->empty();
  if (delivery->target_session_id != session_id || message.content != delivery->content ||
      !no_attachments) {
    return fail("PERMISSION_DENIED", "transcript input does not match its session delivery");
  }
  out.session_message = repository::origin(*delivery);
  return out;
}

Status validate_replacement(db::model::Database& db, std::string_view session_id,
                            const std::vector<sessions::UiMessage>& replacement) {
  auto records = transcripts::read_transcript(db.root, session_id);
  if (!records) return fail(std::move(records.error()));
  std::map<std::string, sessions::UiMessage, std::less<>> bearing;
  for (auto& r : *records) {
    if (!bears_provenance(r)) continue;
    std::string id = r.id;
    bearing.insert_or_assign(std::move(id), sessions::record_to_ui(std::move(r)));
  }
  for (const auto& m : replacement) {
    auto it = bearing.find(m.id);
    if (it == bearing.end()) {
      if (m.session_message) {
        return fail("PERMISSION_DENIED",
                    "cannot forge a session message during transcript rewrite");
      }
      continue;
    }
    const auto& kept = it->second;
    // nlohmann's objects are ordered maps, so == ignores the order the members came in.
    if (m.role != kept.role || m.content != kept.content ||
        m.session_message != kept.session_message) {
      return fail("PERMISSION_DENIED", "session message provenance is immutable");
    }
  }
  return {};
}

}  // namespace session_collaboration::provenance
