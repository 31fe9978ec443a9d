#include "sessions/usage_history.h"

#include <date/date.h>
#include <date/iso_week.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "json/reader.h"
#include "local_zone.h"
#include "timestamps.h"

namespace sessions {

namespace {

using Ms = std::chrono::milliseconds;
using SysMs = date::sys_time<Ms>;
using LocalMs = date::local_time<Ms>;

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();

enum class Kind { kDay, kWeek, kMonth };

int64_t add_sat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? kMaxI64 : std::numeric_limits<int64_t>::min();
  return r;
}

// Instants whose local date the calendar can still name (years up to 9999, either way of the
// epoch for the lower bound is not needed: non-positive values count as absent).
bool in_range(int64_t ms) {
  constexpr int64_t kLast = 253'402'300'799'999;  // 9999-12-31T23:59:59.999Z
  return ms > 0 && ms <= kLast;
}

date::local_days local_day(const date::time_zone* zone, int64_t ms) {
  auto local = zone->to_local(SysMs(Ms(ms)));
  return date::floor<date::days>(local);
}

std::string key_of(Kind kind, date::local_days day) {
  if (kind == Kind::kWeek) {
    iso_week::year_weeknum_weekday w{date::sys_days(day.time_since_epoch())};
    return fmt::format("{:04}-W{:02}", static_cast<int>(w.year()),
                       static_cast<unsigned>(w.weeknum()));
  }
  date::year_month_day ymd{day};
  if (kind == Kind::kMonth) {
    return fmt::format("{:04}-{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()));
  }
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// The instant of the local midnight that opens the day: the earlier one when the clocks repeat
// it, none when they skip it.
std::optional<int64_t> midnight(const date::time_zone* zone, date::local_days day) {
  auto info = zone->get_info(date::local_seconds(day.time_since_epoch()));
  if (info.result == date::local_info::nonexistent) return std::nullopt;
  auto local = date::local_seconds(day.time_since_epoch());
  auto sys = local.time_since_epoch() - info.first.offset;
  return std::chrono::duration_cast<Ms>(sys).count();
}

struct Acc {
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0, reasoning = 0, turns = 0;
  int64_t first_end = 0;

  void add(int64_t in, int64_t out, int64_t cr, int64_t cw, int64_t rs, int64_t ended) {
    if (turns == 0) first_end = ended;
    input = add_sat(input, in);
    output = add_sat(output, out);
    cache_read = add_sat(cache_read, cr);
    cache_write = add_sat(cache_write, cw);
    reasoning = add_sat(reasoning, rs);
    turns = add_sat(turns, 1);
  }

  nlohmann::json counts() const {
    nlohmann::json o = nlohmann::json::object();
    o["inputTokens"] = input;
    o["outputTokens"] = output;
    o["cacheReadTokens"] = cache_read;
    o["cacheWriteTokens"] = cache_write;
    o["reasoningTokens"] = reasoning;
    o["totalTokens"] = add_sat(add_sat(add_sat(input, output), cache_read), cache_write);
    o["turnCount"] = turns;
    return o;
  }

  nlohmann::json to_json(const std::string& key, int64_t opening) const {
    nlohmann::json o = counts();
    o["date"] = key;
    o["timestamp"] = turns > 0 ? first_end : opening;
    return o;
  }
};

struct Extras {
  int64_t cache_read = 0, cache_write = 0, reasoning = 0;
};

// A top-level count: an integer that fits in 64 signed bits; anything else counts 0.
int64_t count_of(const json::Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u <= static_cast<uint64_t>(kMaxI64) ? static_cast<int64_t>(u) : 0;
  }
  return 0;
}

// The extra counts of a usage document. Only its top-level members are looked at: the three
// counts are read as values (a repeated key counts its last value) and everything else, the
// operations among it, is skipped by the strict reader without being built. A document that is
// not well-formed JSON, or not an object, adds nothing.
Extras read_extras(std::string_view doc) {
  Extras ex;
  std::string key;
  json::Value value;
  auto read = json::detail::read_text(doc, [&](json::Input& in) -> Status {
    if (auto s = in.begin_object("usage document"); !s) return s;
    for (;;) {
      auto more = in.next_key(key);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return {};
      int64_t* target = key == "cacheReadTokens"    ? &ex.cache_read
                        : key == "cacheWriteTokens" ? &ex.cache_write
                        : key == "reasoningTokens"  ? &ex.reasoning
                                                    : nullptr;
      if (target == nullptr) {
        if (auto s = in.skip_value(); !s) return s;
        continue;
      }
      if (auto s = in.read_value(value); !s) return s;
      *target = count_of(value);
    }
  });
  if (!read) return {};
  return ex;
}

std::vector<date::local_days> bucket_days(Kind kind, date::local_days first,
                                          date::local_days last) {
  std::vector<date::local_days> out;
  if (kind == Kind::kDay) {
    for (auto d = first; d <= last; d += date::days(1)) out.push_back(d);
  } else if (kind == Kind::kWeek) {
    date::weekday wd{first};
    auto d = first - date::days((wd.iso_encoding() + 6) % 7);
    for (; d <= last; d += date::days(7)) out.push_back(d);
  } else {
    date::year_month_day a{first}, b{last};
    auto ym = a.year() / a.month();
    auto end = b.year() / b.month();
    for (; ym <= end; ym += date::months(1)) out.push_back(date::local_days(ym / 1));
  }
  return out;
}

}  // namespace

Result<nlohmann::json> get_token_usage_history(db::model::Database& db,
                                               std::optional<int64_t> start_ms,
                                               std::optional<int64_t> end_ms,
                                               std::string_view bucket) {
  Kind kind = bucket == "month" ? Kind::kMonth : bucket == "week" ? Kind::kWeek : Kind::kDay;
  const char* kind_text = kind == Kind::kMonth ? "month" : kind == Kind::kWeek ? "week" : "day";
  int64_t default_days = kind == Kind::kMonth ? 730 : kind == Kind::kWeek ? 364 : 371;
  const date::time_zone* zone = local_time::zone();

  int64_t end = end_ms && in_range(*end_ms) ? *end_ms : db::now_ms();
  int64_t start = start_ms && in_range(*start_ms) ? *start_ms : end - default_days * kDayMs;
  if (start > end) std::swap(start, end);

  auto st = db.conn.prepare_cached(
      "SELECT ended_at, input_tokens, output_tokens, usage_json FROM turns WHERE status = "
      "'completed' AND ended_at IS NOT NULL AND ended_at >= ?1 AND ended_at <= ?2 ORDER BY "
      "ended_at ASC");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(start, end));

  std::map<std::string, Acc, std::less<>> accs;
  Acc totals;
  Acc* last_acc = nullptr;  // the bucket of last_day (map nodes stay put)
  date::local_days last_day{};
  for (;;) {
    auto r = st->step();
    if (!r) return fail(std::move(r.error()));
    if (!*r) break;
    auto ended = st->get_i64(0);
    if (!ended) return fail(std::move(ended.error()));
    auto in = st->get_i64(1);
    if (!in) return fail(std::move(in.error()));
    auto out = st->get_i64(2);
    if (!out) return fail(std::move(out.error()));
    Extras ex;
    if (!st->is_null(3)) {
      auto doc = st->get_text(3);
      if (!doc) return fail(std::move(doc.error()));
      ex = read_extras(*doc);
    }
    // Rows come in time order, so consecutive turns of one day share the key computed last.
    auto day = local_day(zone, *ended);
    if (last_acc == nullptr || day != last_day) {
      last_acc = &accs.try_emplace(key_of(kind, day)).first->second;
      last_day = day;
    }
    last_acc->add(*in, *out, ex.cache_read, ex.cache_write, ex.reasoning, *ended);
    totals.add(*in, *out, ex.cache_read, ex.cache_write, ex.reasoning, *ended);
  }

  nlohmann::json items = nlohmann::json::array();
  const Acc empty;
  for (auto day : bucket_days(kind, local_day(zone, start), local_day(zone, end))) {
    auto opening = midnight(zone, day);
    if (!opening) continue;
    std::string key = key_of(kind, day);
    auto it = accs.find(key);
    items.push_back((it == accs.end() ? empty : it->second).to_json(key, *opening));
  }

  nlohmann::json answer = nlohmann::json::object();
  answer["bucket"] = kind_text;
  answer["rangeStart"] = start;
  answer["rangeEnd"] = end;
  answer["items"] = std::move(items);
  answer["totals"] = totals.counts();
  return answer;
}

}  // namespace sessions
