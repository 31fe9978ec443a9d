#include "plugins/usage.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "json/params.h"
#include "text/base64.h"
#include "text/utf8.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace plugin_usage {

namespace {

using nlohmann::json;

// Ties on ended_at are broken by id: the cursor condition and the ORDER BY must agree, or turns
// that end in one millisecond would be lost or repeated between pages.
constexpr std::string_view kPageSql =
    "SELECT t.id, t.session_id, s.title, s.project_id, t.provider_id, t.model_id,\n"
    "                t.started_at, t.ended_at, t.input_tokens, t.output_tokens, t.usage_json\n"
    "         FROM turns t JOIN sessions s ON s.id = t.session_id\n"
    "         WHERE s.deleted_at IS NULL\n"
    "           AND t.status = 'completed' AND t.ended_at IS NOT NULL\n"
    "           AND (?1 IS NULL OR t.ended_at > ?1 OR (t.ended_at = ?1 AND t.id > ?2))\n"
    "           AND t.ended_at >= ?3 AND t.ended_at <= ?4\n"
    "           AND (?5 IS NULL OR t.session_id = ?5)\n"
    "           AND (?6 IS NULL OR s.project_id = ?6)\n"
    "         ORDER BY t.ended_at ASC, t.id ASC\n"
    "         LIMIT ?7";

struct Query {
  int64_t from_ms = 0;
  int64_t to_ms = 0;
  std::optional<std::string> session_id;
  std::optional<int64_t> project_id;
  int64_t limit = kDefaultLimit;
  std::optional<Cursor> cursor;
};

// The member, or null when it is absent or JSON null (both take the default).
const json* given(const json& params, std::string_view key) {
  const json* v = ::json::member(params, key);
  return v && !v->is_null() ? v : nullptr;
}

std::optional<int64_t> non_negative(const json& v) {
  auto i = ::json::as_i64(v);
  if (!i || *i < 0) return std::nullopt;
  return i;
}

Result<Query> read_query(const json& params) {
  Query q;
  if (const json* v = given(params, "toMs")) {
    auto to = non_negative(*v);
    if (!to) return fail(invalid("toMs must be a non-negative integer"));
    q.to_ms = *to;
  } else {
    q.to_ms = db::now_ms();
  }
  if (const json* v = given(params, "fromMs")) {
    auto from = non_negative(*v);
    if (!from) return fail(invalid("fromMs must be a non-negative integer"));
    q.from_ms = *from;
  } else {
    q.from_ms = q.to_ms - kDefaultWindowMs;  // to_ms >= 0, so this cannot overflow
  }
  if (q.to_ms < q.from_ms) return fail(invalid("toMs must be >= fromMs"));
  if (q.to_ms - q.from_ms > kMaxWindowMs)
    return fail(invalid("time window must span at most 365 days"));
  if (const json* v = given(params, "sessionId")) {
    if (!v->is_string()) return fail(invalid("sessionId must be a string"));
    const auto& id = v->get_ref<const std::string&>();
    if (text::is_blank(id)) return fail(invalid("sessionId must be a non-empty string"));
    q.session_id = id;
  }
  if (const json* v = given(params, "projectId")) {
    q.project_id = ::json::as_i64(*v);
    if (!q.project_id) return fail(invalid("projectId must be an integer"));
  }
  if (const json* v = given(params, "limit")) {
    auto limit = ::json::as_i64(*v);
    if (!limit || *limit < 1 || *limit > kMaxLimit)
      return fail(invalid("limit must be an integer between 1 and 500"));
    q.limit = *limit;
  }
  if (const json* v = given(params, "cursor")) {
    if (!v->is_string()) return fail(invalid("cursor must be a string"));
    const auto& text = v->get_ref<const std::string&>();
    if (!text.empty()) {
      q.cursor = decode_cursor(text);
      if (!q.cursor) return fail(invalid("cursor is invalid"));
    }
  }
  return q;
}

// A signed decimal: optional "+" or "-", at least one digit, nothing else, within 64 bits.
std::optional<int64_t> parse_signed(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value than the positive one.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (value < (kMin + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

// A member of the usage JSON when it is a signed 64-bit integer, else 0.
int64_t usage_count(const json& usage, std::string_view key) {
  if (!usage.is_object()) return 0;
  return ::json::get_i64(usage, key).value_or(0);
}

Result<json> turn_json(const db::Statement& st) {
  db::RowReader row(st);
  json t = json::object();
  t["turnId"] = row.text(0);
  t["sessionId"] = row.text(1);
  const std::optional<std::string> title = row.opt_text(2);
  t["sessionTitle"] = title && !title->empty() ? json(*title) : json();
  const std::optional<int64_t> project = row.opt_i64(3);
  t["projectId"] = project ? json(*project) : json();
  const std::optional<std::string> provider = row.opt_text(4);
  t["providerId"] = provider ? json(*provider) : json();
  const std::optional<std::string> model = row.opt_text(5);
  t["modelId"] = model ? json(*model) : json();
  t["startedAt"] = row.i64(6);
  t["endedAt"] = row.i64(7);
  t["inputTokens"] = row.opt_i64(8).value_or(0);
  t["outputTokens"] = row.opt_i64(9).value_or(0);
  json usage;
  // Only a text can hold the usage document; anything else reads as having none.
  if (st.column_type(10) == SQLITE_TEXT) {
    const std::string_view doc = st.column_text(10);
    usage = json::parse(doc.begin(), doc.end(), nullptr, /*allow_exceptions=*/false);
  }
  t["cacheReadTokens"] = usage_count(usage, "cacheReadTokens");
  t["cacheWriteTokens"] = usage_count(usage, "cacheWriteTokens");
  t["reasoningTokens"] = usage_count(usage, "reasoningTokens");
  TRY(row.status());
  return t;
}

}  // namespace

Error invalid(std::string_view message) { return err("INVALID_PARAMS", message); }

std::string encode_cursor(const Cursor& cursor) {
  return text::base64_encode("v1:" + std::to_string(cursor.ended_at) + ":" + cursor.turn_id);
}

std::optional<Cursor> decode_cursor(std::string_view text) {
  auto decoded = text::base64_decode(text);
  if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
  std::string_view rest = *decoded;
  if (!rest.starts_with("v1:")) return std::nullopt;
  rest.remove_prefix(3);
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ended_at = parse_signed(rest.substr(0, colon));
  std::string_view turn_id = rest.substr(colon + 1);
  if (!ended_at || turn_id.empty()) return std::nullopt;
  return Cursor{*ended_at, std::string(turn_id)};
}

Result<json> list_turns_page(db::Connection& conn, const json& params) {
  auto q = read_query(params);
  if (!q) return fail(std::move(q.error()));
  auto st = conn.prepare_cached(kPageSql);
  if (!st) return fail(std::move(st.error()));
  std::optional<int64_t> after_end;
  std::optional<std::string> after_id;
  // The cursor condition admits no turn that ends before the cursor's end time, but its OR form
  // cannot bound the index scan; raising the lower end of the window to that time can, and
  // selects the same rows. Without it a page deep into a long window scans (and looks up in the
  // table) every turn from the window's start.
  int64_t lower = q->from_ms;
  if (q->cursor) {
    after_end = q->cursor->ended_at;
    after_id = q->cursor->turn_id;
    lower = std::max(lower, q->cursor->ended_at);
  }
  if (auto b = st->bind_all(after_end, after_id, lower, q->to_ms, q->session_id, q->project_id,
                            q->limit + 1);
      !b)
    return fail(std::move(b.error()));
  json turns = json::array();
  bool more = false;
  while (true) {
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    if (static_cast<int64_t>(turns.size()) == q->limit) {
      more = true;
      break;
    }
    auto turn = turn_json(*st);
    if (!turn) return fail(std::move(turn.error()));
    turns.push_back(std::move(*turn));
  }
  json next;
  if (more) {
    const json& last = turns.back();
    next = encode_cursor(
        Cursor{last["endedAt"].get<int64_t>(), last["turnId"].get<std::string>()});
  }
  return json{{"nextCursor", std::move(next)}, {"turns", std::move(turns)}};
}

}  // namespace plugin_usage
