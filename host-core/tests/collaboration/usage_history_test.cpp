#include "sessions/usage_history.h"

#include <stdio.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "collaboration/fixture.h"
#include "timestamps.h"

namespace usage_history_test {

using nlohmann::json;

namespace {

// The expected bucket list from Python's zoneinfo, computed apart from the code under test:
// [[key, opening midnight ms or null when skipped], ...] and the key of each end time.
const char* kOracle = R"PY(
import json, sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
tz = ZoneInfo(sys.argv[1]); kind = sys.argv[2]; start = int(sys.argv[3]); end = int(sys.argv[4])
ends = [int(x) for x in sys.argv[5:]]
def local(ms): return datetime.fromtimestamp(ms / 1000, tz)
def key(d):
    if kind == 'week':
        y, w, _ = d.isocalendar(); return '%04d-W%02d' % (y, w)
    if kind == 'month': return '%04d-%02d' % (d.year, d.month)
    return '%04d-%02d-%02d' % (d.year, d.month, d.day)
def midnight(d):
    naive = datetime(d.year, d.month, d.day)
    aware = naive.replace(tzinfo=tz, fold=0)
    back = aware.astimezone(timezone.utc).astimezone(tz).replace(tzinfo=None)
    if back != naive: return None
    return int(aware.timestamp() * 1000)
first = local(start).date(); last = local(end).date()
days = []
if kind == 'day':
    d = first
    while d <= last: days.append(d); d += timedelta(days=1)
elif kind == 'week':
    d = first - timedelta(days=first.weekday())
    while d <= last: days.append(d); d += timedelta(days=7)
else:
    y, m = first.year, first.month
    while (y, m) <= (last.year, last.month):
        days.append(first.replace(year=y, month=m, day=1)); m += 1
        if m == 13: y, m = y + 1, 1
print(json.dumps({'buckets': [[key(d), midnight(d)] for d in days],
                  'keys': [key(local(e)) for e in ends]}))
)PY";

json oracle(const std::string& zone, const std::string& kind, int64_t start, int64_t end,
            const std::vector<int64_t>& ends, const std::filesystem::path& dir) {
  auto script = dir / "oracle.py";
  {
    FILE* f = fopen(script.c_str(), "w");
    fputs(kOracle, f);
    fclose(f);
  }
  std::string cmd = "python3 " + script.string() + " " + zone + " " + kind + " " +
                    std::to_string(start) + " " + std::to_string(end);
  for (auto e : ends) cmd += " " + std::to_string(e);
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return json::parse(out);
}

class UsageHistoryTest : public collab_test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    session("s");
    const char* old = getenv("TZ");
    if (old) saved_tz_ = old;
  }
  void TearDown() override {
    if (saved_tz_)
      setenv("TZ", saved_tz_->c_str(), 1);
    else
      unsetenv("TZ");
  }
  void completed(const std::string& id, int64_t ended, int64_t in, int64_t out,
                 std::optional<std::string> usage = std::nullopt,
                 const std::string& status = "completed") {
    turn(id, "s", status, ended - 10, ended);
    auto n = db_.conn.execute(
        "UPDATE turns SET input_tokens=?2, output_tokens=?3, usage_json=?4 WHERE id=?1", id, in,
        out, usage);
    ASSERT_TRUE(n);
  }
  std::optional<std::string> saved_tz_;
};

TEST_F(UsageHistoryTest, BucketsAgreeWithAnIndependentCalendar) {
  struct Case {
    const char* zone;
    const char* kind;
    int64_t start, end;
  };
  // 2024-02-28 .. 2024-12-03 in UTC terms; Havana skips midnight on 2024-03-10 and repeats it
  // on 2024-11-03; 2024-03-06 is a Wednesday.
  const Case cases[] = {
      {"America/Havana", "day", 1709078400000, 1733184000000},
      {"America/Havana", "week", 1709683200000, 1733184000000},
      {"America/Havana", "month", 1709078400000, 1733184000000},
      {"Europe/Berlin", "week", 1709683200000, 1733184000000},
      {"Asia/Kolkata", "day", 1709078400000, 1712000000000},
      {"Pacific/Chatham", "month", 1709078400000, 1733184000000},
  };
  std::vector<int64_t> ends;
  for (int64_t t = 1709078400000 + 3600000; t < 1733184000000; t += 7 * 3600000 + 123457) {
    ends.push_back(t);
  }
  exec("BEGIN");
  for (size_t i = 0; i < ends.size(); ++i) {
    completed("t" + std::to_string(i), ends[i], 1, 2, R"({"cacheReadTokens":3})");
  }
  exec("COMMIT");
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    std::vector<int64_t> inside;
    for (auto e : ends) {
      if (e >= c.start && e <= c.end) inside.push_back(e);
    }
    json want = oracle(c.zone, c.kind, c.start, c.end, inside, dir_.path());
    auto got = sessions::get_token_usage_history(db_, c.start, c.end, c.kind);
    ASSERT_TRUE(got) << got.error().message;
    std::string where = std::string(c.zone) + " " + c.kind;

    std::map<std::string, std::pair<int64_t, int64_t>> by_key;  // count, first end
    for (size_t i = 0; i < inside.size(); ++i) {
      auto& slot = by_key[want["keys"][i].get<std::string>()];
      if (slot.first++ == 0) slot.second = inside[i];
    }
    std::vector<json> listed;
    for (const auto& b : want["buckets"]) {
      if (!b[1].is_null()) listed.push_back(b);
    }
    const auto& items = (*got)["items"];
    ASSERT_EQ(items.size(), listed.size()) << where;
    int64_t listed_turns = 0;
    for (size_t i = 0; i < listed.size(); ++i) {
      std::string key = listed[i][0];
      EXPECT_EQ(items[i]["date"], key) << where;
      auto it = by_key.find(key);
      int64_t count = it == by_key.end() ? 0 : it->second.first;
      listed_turns += count;
      EXPECT_EQ(items[i]["turnCount"], count) << where << " " << key;
      EXPECT_EQ(items[i]["timestamp"], count ? it->second.second : listed[i][1].get<int64_t>())
          << where << " " << key;
      EXPECT_EQ(items[i]["totalTokens"], count * 6) << where << " " << key;
    }
    EXPECT_EQ((*got)["totals"]["turnCount"], static_cast<int64_t>(inside.size())) << where;
    if (std::string(c.zone) == "America/Havana" && std::string(c.kind) == "day") {
      // The skipped midnight's date is not listed, yet its turns count in the totals.
      EXPECT_LT(listed.size(), want["buckets"].size());
      EXPECT_LT(listed_turns, static_cast<int64_t>(inside.size()));
      for (const auto& item : items) EXPECT_NE(item["date"], "2024-03-10");
    }
    if (std::string(c.kind) == "week") {
      EXPECT_EQ(items[0]["date"], "2024-W10") << where;
    }
  }
}

TEST_F(UsageHistoryTest, CountsOnlyCompletedTurnsAndReadsExtras) {
  setenv("TZ", "UTC", 1);
  const int64_t day = 1718409600000;  // 2024-06-15T00:00Z
  completed(
      "a", day + 5000, 10, 20,
      R"({"cacheReadTokens":5,"cacheWriteTokens":1,"reasoningTokens":7,"operations":[{"cacheReadTokens":99}]})");
  completed("b", day + 3000, 1, 1, "{oops");
  completed("c", day + 4000, 1, 1, "null");
  completed("d", day + 6000, 100, 100, std::nullopt, "aborted");
  completed("e", day + 7000, 100, 100, std::nullopt, "running");
  turn("f", "s", "completed", day, std::nullopt);
  auto got = sessions::get_token_usage_history(db_, day, day + 86399999, "Day");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)["bucket"], "day");
  ASSERT_EQ((*got)["items"].size(), 1u);
  EXPECT_EQ(
      (*got)["items"][0].dump(),
      R"({"cacheReadTokens":5,"cacheWriteTokens":1,"date":"2024-06-15","inputTokens":12,"outputTokens":22,"reasoningTokens":7,"timestamp":1718409603000,"totalTokens":40,"turnCount":3})");
  EXPECT_EQ((*got)["totals"]["totalTokens"], 40);
}

TEST_F(UsageHistoryTest, RangeDefaultsAndSwap) {
  setenv("TZ", "UTC", 1);
  auto swapped =
      sessions::get_token_usage_history(db_, 1718409600000 + 2 * 86400000, 1718409600000, "month");
  ASSERT_TRUE(swapped);
  EXPECT_EQ((*swapped)["rangeStart"], 1718409600000);
  EXPECT_EQ((*swapped)["items"].size(), 1u);

  int64_t before = db::now_ms();
  auto none = sessions::get_token_usage_history(db_, 0, -5, "day");
  ASSERT_TRUE(none);
  int64_t end = (*none)["rangeEnd"];
  EXPECT_GE(end, before);
  EXPECT_EQ((*none)["rangeStart"], end - 371LL * 86400000);
  EXPECT_EQ((*none)["items"].size(), 372u);
  auto week = sessions::get_token_usage_history(db_, std::nullopt, std::nullopt, "week");
  EXPECT_EQ((*week)["rangeEnd"].get<int64_t>() - (*week)["rangeStart"].get<int64_t>(),
            364LL * 86400000);
}

}  // namespace

}  // namespace usage_history_test
