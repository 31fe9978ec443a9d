// The summary of one session answered to `session.collaboration.status`.
#include "sessions/collaboration/projections.h"
#include "text/chars.h"
#include "timestamps.h"

namespace session_collaboration::projections {

namespace {

constexpr int64_t kRecentExchanges = 4;
constexpr size_t kPreviewChars = 240;
constexpr size_t kTaskTextChars = 512;

// The message the session is working on: a queued one always; otherwise only the one its latest
// turn claimed (or, with no turn yet, one that no turn claimed).
bool claimed_by_latest(const std::optional<LatestTurn>& turn, const repository::Message& m) {
  if (!turn) return !m.turn_id;
  return m.turn_id && *m.turn_id == turn->id;
}

}  // namespace

Result<nlohmann::json> summary(db::model::Database& db, std::string_view session_id) {
  auto title = repository::title(db, session_id);
  if (!title) return fail(std::move(title.error()));
  auto created_by = creator(db, session_id);
  if (!created_by) return fail(std::move(created_by.error()));
  auto turn = latest_turn(db, session_id);
  if (!turn) return fail(std::move(turn.error()));
  auto incoming = relevant_incoming(db, session_id);
  if (!incoming) return fail(std::move(incoming.error()));
  std::string word = status_word(*turn, *incoming);
  auto model = model_fields(db, session_id);
  if (!model) return fail(std::move(model.error()));

  const repository::Message* task = nullptr;
  if (*incoming && ((*incoming)->status == "queued" || claimed_by_latest(*turn, **incoming))) {
    task = &**incoming;
  }
  auto recent = repository::recent(db, session_id, kRecentExchanges);
  if (!recent) return fail(std::move(recent.error()));

  auto peer_of = [&](const repository::Message& m) -> const std::string& {
    return m.target_session_id == session_id ? m.source_session_id : m.target_session_id;
  };
  std::vector<std::string> peers;
  for (const auto& m : *recent) peers.push_back(peer_of(m));
  if (task) peers.push_back(task->source_session_id);
  auto live = available_sessions(db, peers);
  if (!live) return fail(std::move(live.error()));

  nlohmann::json exchanges = nlohmann::json::array();
  for (const auto& m : *recent) {
    bool incoming_dir = m.target_session_id == session_id;
    SessionRef peer{peer_of(m), incoming_dir ? m.source_title : m.target_title,
                    live->contains(peer_of(m))};
    nlohmann::json e = nlohmann::json::object();
    e["createdAt"] = m.created_at;
    e["direction"] = incoming_dir ? "incoming" : "outgoing";
    e["kind"] = m.kind;
    e["messageId"] = m.id;
    e["peer"] = to_json(peer);
    e["preview"] = std::string(text::clip_chars(m.content, kPreviewChars));
    e["status"] = m.status;
    exchanges.push_back(std::move(e));
  }

  nlohmann::json out = nlohmann::json::object();
  out["sessionId"] = std::string(session_id);
  out["title"] = *title;
  out["status"] = word;
  out["observedAt"] = db::ms_to_ts(db::now_ms());
  out["recentExchanges"] = std::move(exchanges);
  if (model->model_key) out["modelKey"] = *model->model_key;
  if (model->provider_name) out["providerName"] = *model->provider_name;
  if (model->model_name) out["modelName"] = *model->model_name;
  if (*created_by) out["createdBySession"] = to_json(**created_by);

  auto created = created_sessions(db, session_id);
  if (!created) return fail(std::move(created.error()));
  if (!created->empty()) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& ref : *created) arr.push_back(to_json(ref));
    out["createdSessions"] = std::move(arr);
  }

  if (task) {
    nlohmann::json current = nlohmann::json::object();
    current["createdAt"] = task->created_at;
    current["messageId"] = task->id;
    current["senderSession"] = to_json(SessionRef{task->source_session_id, task->source_title,
                                                  live->contains(task->source_session_id)});
    current["status"] = task->status;
    current["text"] = std::string(text::clip_chars(task->content, kTaskTextChars));
    if (task->turn_id) current["turnId"] = *task->turn_id;
    out["currentTask"] = std::move(current);
    if (task->status != "running" && task->status != "queued" && claimed_by_latest(*turn, *task)) {
      nlohmann::json res = nlohmann::json::object();
      if (task->error) res["error"] = *task->error;
      res["messageId"] = task->id;
      res["status"] = task->status;
      if (task->result) res["text"] = *task->result;
      if (task->turn_id) res["turnId"] = *task->turn_id;
      out["result"] = std::move(res);
    }
  }
  return out;
}

}  // namespace session_collaboration::projections
