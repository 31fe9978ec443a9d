#include "sessions/message_search.h"

#include <algorithm>

#include "db/messages.h"
#include "text/chars.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace sessions {
namespace {

// One FTS5 phrase: every character of the query literal.
std::string fts_phrase(std::string_view query) {
  std::string out = "\"";
  for (char c : query) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Escapes for LIKE ... ESCAPE '\': the escape character itself first, then the wildcards.
std::string like_escape(std::string_view query) {
  std::string s(query);
  s = replace_all(std::move(s), "\\", "\\\\");
  s = replace_all(std::move(s), "%", "\\%");
  s = replace_all(std::move(s), "_", "\\_");
  return s;
}

// The query with its ASCII letters in lower case; none when it has any other character.
std::optional<std::string> ascii_lower(std::string_view query) {
  std::string out(query);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

json::Value to_json(const SearchHit& h) {
  return json::Value{{"sessionId", h.session_id}, {"sessionTitle", h.session_title},
                     {"messageId", h.message_id}, {"role", h.role},
                     {"snippet", h.snippet},      {"createdAt", h.created_at}};
}

Result<std::vector<SearchHit>> search_messages(db::Connection& conn, std::string_view query,
                                               int64_t limit) {
  std::string_view trimmed = text::trim(query);
  if (trimmed.empty()) return std::vector<SearchHit>{};
  const int64_t clamped = std::clamp<int64_t>(limit, 1, kMaxSearchHits);
  const bool long_query = text::clip_chars(trimmed, 2).size() < trimmed.size();
  auto rows = long_query ? db::messages::search_fts(conn, fts_phrase(trimmed), clamped,
                                                    ascii_lower(trimmed))
                         : db::messages::search_like(conn, like_escape(trimmed), clamped);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<SearchHit> hits;
  hits.reserve(rows->size());
  for (auto& r : *rows) {
    hits.push_back({std::move(r.session_id), std::move(r.session_title), std::move(r.message_id),
                    std::move(r.role), std::move(r.snippet), db::ms_to_ts(r.created_at)});
  }
  return hits;
}

}  // namespace sessions
