#include "rpc/methods_search.h"

#include <chrono>
#include <set>
#include <string>

#include "json/params.h"
#include "runtime/cancel.h"
#include "search/search.h"
#include "sessions/message_search.h"
#include "sessions/transcript_follow.h"
#include "text/chars.h"

namespace rpc::methods {

using nlohmann::json;

namespace {

std::string text_param(const json& params, std::string_view key) {
  return ::json::get_string(params, key).value_or("");
}

// How long a search may spend settling the sessions of its hits before it hands the rest over.
constexpr auto kSettleBudget = std::chrono::milliseconds(50);

JsonRpcError invalid_argument(std::string message) {
  return rpc_err(1001, std::move(message), "INVALID_ARGUMENT");
}

}  // namespace

HandlerResult search_sessions(const state::SharedStateHandle& state, Outgoing&, json& params) {
  const std::string query = text_param(params, "query");
  if (text::char_count(query) > kMaxSearchChars)
    return std::unexpected(invalid_argument("query exceeds 500 characters"));
  const int64_t offset = ::json::get_i64(params, "offset").value_or(0);
  const int64_t limit = ::json::get_i64(params, "limit").value_or(30);
  // Reads only the database: on a snapshot, without holding up other requests while it scans.
  auto page = state->read_snapshot([&](db::Connection& conn) {
    return session_search::search(conn, query, offset, limit);
  });
  if (!page) return std::unexpected(internal(page.error()));
  return session_search::to_json(*page);
}

HandlerResult search_query(const state::SharedStateHandle& state, Outgoing& out, json& params) {
  // A `query` of the wrong type still wins over `q`: only its absence lets `q` speak.
  const std::string query = ::json::member(params, "query") ? text_param(params, "query")
                                                            : text_param(params, "q");
  const int64_t limit = ::json::get_i64(params, "limit").value_or(20);
  auto search = [&] {
    return state->read_snapshot(
        [&](db::Connection& conn) { return sessions::search_messages(conn, query, limit); });
  };
  auto hits = search();
  if (!hits) return std::unexpected(internal(hits.error()));
  // Every hit must open: a session whose transcript lost lines on its disk still has index rows
  // of messages no read shows. Such sessions get their lost messages' stand-ins written back,
  // then are searched again. This read never waits for the state's lock, and holds it for one session at a time,
  // within a budget: once another request holds or waits for the lock, or the budget is spent,
  // the hits of the sessions left are answered as the index has them, and those sessions are
  // handed to the background transcript check, which settles them as soon as the lock is free.
  // A request thus waits behind this search for one session's settling at most.
  if (!hits->empty()) {
    bool settled_any = false;
    std::set<std::string> seen;
    for (const auto& h : *hits) seen.insert(h.session_id);
    const auto budget_ends = runtime::Clock::now() + kSettleBudget;
    auto next = seen.begin();
    for (; next != seen.end() && runtime::Clock::now() < budget_ends; ++next) {
      auto st = state->try_lock();
      if (!st) break;
      auto settled = sessions::follow_transcript((*st)->db, out, *next, false);
      if (!settled) return std::unexpected(internal(settled.error()));
      settled_any = settled_any || settled->changed;
    }
    for (; next != seen.end(); ++next) state->transcript_checks().post(*next);
    if (settled_any) {
      hits = search();
      if (!hits) return std::unexpected(internal(hits.error()));
    }
  }
  json answer = json::array();
  for (const auto& h : *hits) answer.push_back(sessions::to_json(h));
  return json{{"hits", std::move(answer)}};
}

HandlerResult search_context(const state::SharedStateHandle& state, Outgoing& out, json& params) {
  const std::string session_id = text_param(params, "sessionId");
  const std::string message_id = text_param(params, "messageId");
  const std::string query = text_param(params, "query");
  const auto direction =
      session_search::parse_direction(::json::get_string(params, "direction").value_or("around"));
  if (session_id.empty() || message_id.empty() || text::char_count(query) > kMaxSearchChars ||
      !direction)
    return std::unexpected(invalid_argument("invalid search context"));
  auto st = state->lock();
  if (auto settled = sessions::follow_transcript(st->db, out, session_id, false); !settled)
    return std::unexpected(internal(settled.error()));
  auto ctx = session_search::context(st->db, session_id, message_id, query, *direction);
  if (!ctx) return std::unexpected(internal(ctx.error()));
  if (!*ctx) return std::unexpected(rpc_err(1007, "message not found", "NOT_FOUND"));
  return session_search::to_json(**ctx);
}

}  // namespace rpc::methods
