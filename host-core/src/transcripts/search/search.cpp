#include "search/search.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "db/messages.h"
#include "db/search_contains.h"
#include "db/time_budget.h"
#include "text/whitespace.h"
#include "timestamps.h"
#include "transcripts/files.h"
#include "transcripts/lookups.h"
#include "transcripts/read.h"
#include "transcripts/session_layout.h"

namespace session_search {
namespace {

// A message line written back from the index for a message its transcript lost: meta.status
// "unreadable", like the stand-in of a damaged line.
bool is_stand_in(const transcripts::MessageRecord& r) {
  if (!r.meta || !r.meta->is_object()) return false;
  auto it = r.meta->find("status");
  return it != r.meta->end() && it->is_string() &&
         it->get_ref<const std::string&>() == "unreadable";
}

constexpr int64_t kMaxLimit = 500;
constexpr size_t kSnippetChars = 180;
constexpr size_t kContextChars = 65536;

// The page of sessions, in page order, found by walking the sessions newest first and stopping
// once the page and one more row are found. A session is shown when its title or its project's
// name or path contains the needle, or when one of its user or assistant messages does; which
// of its messages match is counted afterwards, for the sessions shown only. The message test is
// one of two fragments with the same answer: `kWalkMessages` looks through the session's own
// messages until one matches (cheap while matches are common), `kIndexedMessages` takes the
// sessions of the trigram index's candidates once per statement (cheap while they are few),
// `kScannedMessages` takes them from one pass over every message.
constexpr std::string_view kWalkMessages =
    "EXISTS (SELECT 1 FROM messages m WHERE m.session_id = s.id\n"
    "    AND m.role IN ('user', 'assistant') AND tarn_search_contains(m.text, ?1))";
constexpr std::string_view kIndexedMessages =
    "s.id IN (SELECT m.session_id FROM messages m\n"
    "    WHERE m.mid IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?2)\n"
    "    AND m.role IN ('user', 'assistant') AND tarn_search_contains(m.text, ?1))";

// The same set by one pass over every message, for a needle the index cannot serve once the
// walk has run past its budget (a text that matches little or nothing).
constexpr std::string_view kScannedMessages =
    "s.id IN (SELECT m.session_id FROM messages m\n"
    "    WHERE m.role IN ('user', 'assistant') AND tarn_search_contains(m.text, ?1))";

std::string session_sql(std::string_view message_test) {
  std::string sql;
  sql += "SELECT s.id, s.title, s.last_seq, p.path, s.model_id, s.provider_id, s.mode,\n";
  sql += "  s.thinking_level, s.permission_mode, s.updated_at, s.created_at,\n";
  sql += "  p.name,\n";
  sql += "  (tarn_search_contains(s.title, ?1) OR tarn_search_contains(p.name, ?1)\n";
  sql += "    OR tarn_search_contains(p.path, ?1)) AS metadata_match,\n";
  sql += "  EXISTS (SELECT 1 FROM task_runs r WHERE r.session_id = s.id) AS scheduled_run\n";
  sql += "FROM sessions s LEFT JOIN projects p ON p.id = s.project_id\n";
  sql += "WHERE s.deleted_at IS NULL AND (metadata_match OR ";
  sql += message_test;
  sql += ")\nORDER BY s.updated_at DESC, s.id ASC LIMIT ?4 OFFSET ?3";
  return sql;
}

// Every matching message of one session, newest first: the count is the number of rows, the
// snippets come from the first two.
constexpr std::string_view kMessageSql =
    "SELECT id, role, created_at, text FROM messages\n"
    "WHERE session_id = ?1 AND role IN ('user', 'assistant') AND tarn_search_contains(text, ?2)\n"
    "ORDER BY created_at DESC, seq DESC, id ASC";

constexpr std::string_view kPairSql =
    "SELECT 1 FROM sessions s JOIN messages m ON m.session_id = s.id\n"
    "WHERE s.id = ?1 AND m.id = ?2 AND s.deleted_at IS NULL";

constexpr std::string_view kPreviousSql =
    "SELECT id FROM messages WHERE session_id = ?1\n"
    "AND role IN ('user', 'assistant') AND tarn_search_contains(text, ?2)\n"
    "AND seq < (SELECT seq FROM messages WHERE id = ?3)\n"
    "ORDER BY seq DESC LIMIT 1";

constexpr std::string_view kNextSql =
    "SELECT id FROM messages WHERE session_id = ?1\n"
    "AND role IN ('user', 'assistant') AND tarn_search_contains(text, ?2)\n"
    "AND seq > (SELECT seq FROM messages WHERE id = ?3)\n"
    "ORDER BY seq ASC LIMIT 1";

// How long the walk may look for a page before one pass over every message answers instead. A
// needle found nowhere pays for both, so the walk gets about a tenth of what the pass costs
// (roughly half a microsecond a message): 1 ms per 20,000 messages, from 2 ms up to the
// database's page-walk budget.
std::chrono::milliseconds walk_budget(int64_t messages) {
  return std::clamp(std::chrono::milliseconds(messages / 20'000), std::chrono::milliseconds(2),
                    db::messages::kPageWalkBudget);
}

// One FTS5 string: the needle with its quotation marks doubled, so every character of the
// query is literal to the index.
std::string fts_phrase(std::string_view needle) {
  std::string out = "\"";
  for (char c : needle) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Result<SessionMatch> hit_from_row(const db::Statement& row) {
  SessionMatch hit;
  auto summary = sessions::summary_from_row(row);
  if (!summary) return fail(std::move(summary.error()));
  hit.session = std::move(*summary);
  auto name = row.get_opt_text(11);
  if (!name) return fail(std::move(name.error()));
  hit.project_name = std::move(*name);
  auto meta = row.get_bool(12);
  if (!meta) return fail(std::move(meta.error()));
  hit.metadata_match = *meta;
  return hit;
}

// The sessions of one page (and the one row past it) by the statement `sql`.
Result<std::vector<SessionMatch>> session_rows(db::Connection& conn, const std::string& sql,
                                               std::string_view needle, const std::string& phrase,
                                               int64_t offset, int64_t limit) {
  auto st = conn.prepare_cached(sql);
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(needle, phrase, offset, limit + 1));
  std::vector<SessionMatch> hits;
  while (true) {
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return hits;
    auto hit = hit_from_row(*st);
    if (!hit) return fail(std::move(hit.error()));
    hits.push_back(std::move(*hit));
  }
}

// Fills the hit's message count and its two newest matches.
Status count_matches(db::Connection& conn, SessionMatch& hit, std::string_view needle) {
  auto st = conn.prepare_cached(kMessageSql);
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(hit.session.id, needle));
  while (true) {
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    if (++hit.message_count > 2) continue;
    MessageMatch m;
    auto id = st->get_text(0);
    if (!id) return fail(std::move(id.error()));
    m.message_id = std::move(*id);
    auto role = st->get_text(1);
    if (!role) return fail(std::move(role.error()));
    m.role = std::move(*role);
    auto created = st->get_i64(2);
    if (!created) return fail(std::move(created.error()));
    m.created_at = db::ms_to_ts(*created);
    auto body = st->get_opt_text(3);
    if (!body) return fail(std::move(body.error()));
    m.snippet = sentence_excerpt(body->value_or(std::string()), needle, kSnippetChars);
    hit.matches.push_back(std::move(m));
  }
  return {};
}

Result<std::optional<std::string>> neighbour(db::Connection& conn, std::string_view sql,
                                             std::string_view session_id, std::string_view needle,
                                             std::string_view message_id) {
  auto st = conn.prepare(sql);
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(session_id, needle, message_id));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto id = st->get_text(0);
  if (!id) return fail(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

nlohmann::json opt_json(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

std::optional<Direction> parse_direction(std::string_view word) {
  if (word == "before") return Direction::kBefore;
  if (word == "after") return Direction::kAfter;
  if (word == "around") return Direction::kAround;
  return std::nullopt;
}

Status register_contains(db::Connection& conn) { return db::register_search_contains(conn); }

Result<SearchPage> search(db::Connection& conn, std::string_view query, int64_t offset,
                          int64_t limit, bool allow_prefilter) {
  const std::string_view needle = text::trim(query);
  SearchPage page;
  if (needle.empty()) return page;
  offset = std::max<int64_t>(offset, 0);
  limit = std::clamp<int64_t>(limit, 1, kMaxLimit);
  const std::string phrase = fts_phrase(needle);
  bool indexed = false;
  const bool can_index = allow_prefilter && can_prefilter(needle);
  if (can_index) {
    auto candidates = db::messages::count_fts_rows(conn, phrase, db::messages::kDenseFtsRows);
    if (!candidates) return fail(std::move(candidates.error()));
    indexed = *candidates < db::messages::kDenseFtsRows;
  }
  static const std::string kIndexedSql = session_sql(kIndexedMessages);
  static const std::string kWalkSql = session_sql(kWalkMessages);
  static const std::string kScannedSql = session_sql(kScannedMessages);
  std::optional<Result<std::vector<SessionMatch>>> rows;
  if (!indexed) {
    // A common text is found at once walking newest first; one that is rare or missing from
    // the newest sessions is not: past the walk's budget the index, or one pass over every
    // message, answers instead.
    auto messages = db::messages::count_upper_bound(conn);
    if (!messages) return fail(std::move(messages.error()));
    db::TimeBudget budget(conn, walk_budget(*messages));
    auto walked = session_rows(conn, kWalkSql, needle, phrase, offset, limit);
    if (walked || !budget.spent()) rows = std::move(walked);
  }
  if (!rows) rows = session_rows(conn, can_index ? kIndexedSql : kScannedSql, needle, phrase,
                                 offset, limit);
  if (!*rows) return fail(std::move(rows->error()));
  page.hits = std::move(**rows);
  if (static_cast<int64_t>(page.hits.size()) > limit) {
    page.hits.resize(static_cast<size_t>(limit));
    const int64_t max = std::numeric_limits<int64_t>::max();
    page.next_offset = offset > max - limit ? max : offset + limit;
  }
  for (SessionMatch& hit : page.hits) TRY(count_matches(conn, hit, needle));
  return page;
}

Result<SearchPage> search(db::model::Database& db, std::string_view query, int64_t offset,
                          int64_t limit, bool allow_prefilter) {
  return search(db.conn, query, offset, limit, allow_prefilter);
}

Result<std::optional<SearchContext>> context(db::model::Database& db, std::string_view session_id,
                                             std::string_view message_id, std::string_view query,
                                             Direction direction) {
  using None = std::optional<SearchContext>;
  {
    auto st = db.conn.prepare(kPairSql);
    if (!st) return fail(std::move(st.error()));
    TRY(st->bind_all(session_id, message_id));
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return None();
  }
  // Positions [begin, end) around position p of n messages, as the direction asks.
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t n = 0;
  auto place = [&](uint64_t p) {
    switch (direction) {
      case Direction::kBefore:
        begin = p >= 20 ? p - 20 : 0;
        end = p;
        break;
      case Direction::kAfter:
        begin = std::min(p + 1, n);
        end = std::min(p + 21, n);
        break;
      case Direction::kAround:
        begin = p >= 10 ? p - 10 : 0;
        end = std::min(p + 11, n);
        break;
    }
  };
  SearchContext ctx;
  auto transcript = transcripts::path_for(db.root, session_id, ".jsonl");
  if (!transcript) return fail(std::move(transcript.error()));
  struct stat file {};
  if (::lstat(transcript->c_str(), &file) != 0 && errno == ENOENT) {
    // A session whose transcript file is missing is answered from its index: each message as its
    // stand-in, in seq order, with the index's text.
    auto rows = db::messages::session_rows(db.conn, session_id);
    if (!rows) return fail(std::move(rows.error()));
    auto found = std::find_if(rows->rbegin(), rows->rend(),
                              [&](const auto& r) { return r.id == message_id; });
    if (found == rows->rend()) return None();
    n = rows->size();
    place(static_cast<uint64_t>(std::distance(found, rows->rend())) - 1);
    for (uint64_t i = begin; i < end; ++i) {
      const auto& row = (*rows)[static_cast<size_t>(i)];
      const bool focus = direction == Direction::kAround && row.id == message_id;
      ContextMessage m;
      m.unreadable = true;
      m.content = excerpt(row.text.value_or(std::string()), focus ? query : std::string_view(),
                          kContextChars);
      m.id = row.id;
      m.role = row.role;
      m.created_at = db::ms_to_ts(row.created_at);
      m.tool_name = row.tool_name;
      ctx.messages.push_back(std::move(m));
    }
  } else {
    auto layout = sessions::session_layout(db.root, session_id);
    if (!layout) return fail(std::move(layout.error()));
    auto position =
        transcripts::find_message_position(db.root, session_id, *layout, message_id);
    if (!position) return fail(std::move(position.error()));
    if (!*position) return None();
    n = layout->messages.size();
    place(**position);
    if (begin < end) {
      auto window = transcripts::read_transcript_window_with_layout(db.root, session_id, *layout,
                                                                    begin, end - begin);
      if (!window) return fail(std::move(window.error()));
      for (auto& entry :
           sessions::dedupe_read(std::move(window->messages), std::move(window->unreadable))) {
        transcripts::MessageRecord& record = entry.record;
        const bool focus = direction == Direction::kAround && record.id == message_id;
        auto index_text = sessions::record_index_text(record);
        if (entry.unreadable) {
          // A damaged line shows the text the index kept of its message.
          auto kept = db::messages::indexed_texts(db.conn, session_id,
                                                  nlohmann::json::array({record.id}).dump());
          if (!kept) return fail(std::move(kept.error()));
          if (auto it = kept->find(record.id); it != kept->end()) index_text = it->second;
        }
        ContextMessage m;
        m.unreadable = entry.unreadable || is_stand_in(record);
        m.content = excerpt(index_text.value_or(std::string()),
                            focus ? query : std::string_view(), kContextChars);
        m.id = std::move(record.id);
        m.role = std::move(record.role);
        m.created_at = std::move(record.created_at);
        m.tool_name = std::move(record.tool_name);
        ctx.messages.push_back(std::move(m));
      }
    }
  }
  const std::string_view needle = text::trim(query);
  if (!needle.empty()) {
    auto previous = neighbour(db.conn, kPreviousSql, session_id, needle, message_id);
    if (!previous) return fail(std::move(previous.error()));
    ctx.previous_match_id = std::move(*previous);
    auto next = neighbour(db.conn, kNextSql, session_id, needle, message_id);
    if (!next) return fail(std::move(next.error()));
    ctx.next_match_id = std::move(*next);
  }
  ctx.has_more_before = begin > 0;
  ctx.has_more_after = end < n;
  return std::optional<SearchContext>(std::move(ctx));
}

nlohmann::json to_json(const SearchPage& page) {
  nlohmann::json hits = nlohmann::json::array();
  for (const SessionMatch& h : page.hits) {
    nlohmann::json matches = nlohmann::json::array();
    for (const MessageMatch& m : h.matches) {
      matches.push_back({{"messageId", m.message_id},
                         {"role", m.role},
                         {"createdAt", m.created_at},
                         {"snippet", m.snippet}});
    }
    hits.push_back({{"session", sessions::summary_to_json(h.session)},
                    {"projectName", opt_json(h.project_name)},
                    {"metadataMatch", h.metadata_match},
                    {"messageCount", h.message_count},
                    {"matches", std::move(matches)}});
  }
  return {{"hits", std::move(hits)},
          {"nextOffset", page.next_offset ? nlohmann::json(*page.next_offset) : nlohmann::json()}};
}

nlohmann::json to_json(const SearchContext& ctx) {
  nlohmann::json messages = nlohmann::json::array();
  for (const ContextMessage& m : ctx.messages) {
    nlohmann::json o = {
        {"id", m.id}, {"role", m.role}, {"createdAt", m.created_at}, {"content", m.content}};
    if (m.tool_name) o["toolName"] = *m.tool_name;
    if (m.unreadable) o["status"] = "unreadable";
    messages.push_back(std::move(o));
  }
  return {{"messages", std::move(messages)},
          {"hasMoreBefore", ctx.has_more_before},
          {"hasMoreAfter", ctx.has_more_after},
          {"previousMatchId", opt_json(ctx.previous_match_id)},
          {"nextMatchId", opt_json(ctx.next_match_id)}};
}

}  // namespace session_search
