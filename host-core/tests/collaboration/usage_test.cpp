#include <nlohmann/json.hpp>

#include "collaboration/fixture.h"
#include "sessions/usage_accounting.h"

namespace usage_test {

namespace usage = sessions::usage;
using nlohmann::json;

namespace {

json op(const char* id, int64_t total, const char* status = "reported", double cost = 0.01) {
  json o = {{"operationId", id},
            {"inputTokens", total},
            {"outputTokens", 0},
            {"totalTokens", total},
            {"costStatus", status}};
  if (cost >= 0) {
    o["cost"] = {
        {"input", cost}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}, {"total", cost}};
  }
  return o;
}

json doc(std::vector<json> ops) {
  int64_t in = 0;
  for (auto& o : ops) in += o["inputTokens"].get<int64_t>();
  return {{"inputTokens", in}, {"outputTokens", 0}, {"totalTokens", in}, {"operations", ops}};
}

TEST(UsageMerge, Table) {
  struct Case {
    const char* name;
    json stored, incoming;
    int64_t want_total;
    const char* want_status;
    std::optional<double> want_cost;
    double want_winner_cost;  // the cost total of the surviving operation "a" (-1: none)
  };
  const Case cases[] = {
      {"larger total replaces", doc({op("a", 100)}), doc({op("a", 150, "reported", 0.5)}), 150,
       "reported", 0.5, 0.5},
      {"smaller total stays", doc({op("a", 150)}), doc({op("a", 100, "reported", 0.5)}), 150,
       "reported", 0.01, 0.01},
      {"equal: reported known beats estimated", doc({op("a", 100, "estimated", 0.01)}),
       doc({op("a", 100, "reported", 0.02)}), 100, "reported", 0.02, 0.02},
      {"equal: new without known cost loses", doc({op("a", 100, "estimated", 0.01)}),
       doc({op("a", 100, "reported", -1)}), 100, "estimated", 0.01, 0.01},
      {"equal: listed without known cost is replaced", doc({op("a", 100, "unknown", 0.01)}),
       doc({op("a", 100, "estimated", 0.03)}), 100, "estimated", 0.03, 0.03},
  };
  for (const auto& c : cases) {
    json m = usage::merge_usage(c.stored, c.incoming);
    EXPECT_EQ(m["totalTokens"], c.want_total) << c.name;
    EXPECT_EQ(m["costStatus"], c.want_status) << c.name;
    ASSERT_EQ(m["operations"].size(), 1u) << c.name;
    if (c.want_cost) {
      EXPECT_EQ(m["cost"]["total"].get<double>(), *c.want_cost) << c.name;
    }
    EXPECT_EQ(m["operations"][0]["cost"]["total"].get<double>(), c.want_winner_cost) << c.name;
    EXPECT_EQ(m["aggregation"], "aggregate") << c.name;
  }
}

TEST(UsageMerge, CostSumsAndStatuses) {
  json a = op("a", 10, "reported", 0.01);
  json b = op("b", 20, "reported", 0.02);
  json m = usage::merge_usage(doc({a}), doc({b}));
  EXPECT_EQ(m["costStatus"], "reported");
  EXPECT_EQ(m["inputTokens"], 30);
  EXPECT_EQ(m["cost"].dump(),
            R"({"cacheRead":0.0,"cacheWrite":0.0,"input":0.03,"output":0.0,"total":0.03})");
  EXPECT_EQ(usage::merge_usage(doc({a}), doc({op("b", 20, "estimated", 0.02)}))["costStatus"],
            "estimated");
  json unknown = usage::merge_usage(doc({a}), doc({op("b", 20, "unknown", 0.02)}));
  EXPECT_EQ(unknown["costStatus"], "unknown");
  EXPECT_FALSE(unknown.contains("cost"));
  // The two operations keep the order of first appearance.
  EXPECT_EQ(m["operations"][0]["operationId"], "a");
  EXPECT_EQ(m["operations"][1]["operationId"], "b");
}

TEST(UsageMerge, SurplusAndSaturation) {
  json stored = doc({op("a", 10)});
  stored["inputTokens"] = 15;  // five tokens no operation accounts for
  json m = usage::merge_usage(stored, doc({op("b", 20)}));
  EXPECT_EQ(m["inputTokens"], 35);
  EXPECT_EQ(m["costStatus"], "unknown");
  EXPECT_FALSE(m.contains("cost"));

  const int64_t max = std::numeric_limits<int64_t>::max();
  json big = usage::merge_usage(doc({op("a", max)}), doc({op("b", max)}));
  EXPECT_EQ(big["totalTokens"], max);
  // Optional keys appear when positive or present on either side.
  EXPECT_FALSE(big.contains("cacheReadTokens"));
  json with_zero = doc({op("b", 1)});
  with_zero["reasoningTokens"] = 0;
  EXPECT_EQ(usage::merge_usage(doc({op("a", 1)}), with_zero)["reasoningTokens"], 0);
}

TEST(UsageMerge, WithoutOperationsTheIncomingStands) {
  json plain = {{"inputTokens", 3}};
  EXPECT_EQ(usage::merge_usage(std::nullopt, plain), plain);
  EXPECT_EQ(usage::merge_usage(json{{"x", 1}}, plain), plain);
}

class RecordUsageTest : public collab_test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    session("s");
    session("other");
    turn("t", "s", "completed");
  }
};

TEST_F(RecordUsageTest, ValidationTexts) {
  struct Case {
    json usage;
    const char* error;
  };
  const Case cases[] = {
      {json::object(), "usage requires a physical operation identity"},
      {{{"operations", json::array()}}, "usage requires a physical operation identity"},
      {{{"operations", {{{"operationId", ""}}}}}, "usage operationId required"},
      {{{"operationId", 5}}, "usage requires a physical operation identity"},
      {{{"operationId", "a"}, {"inputTokens", 1}, {"outputTokens", 1}},
       "invalid usage token count"},
      {{{"operationId", "a"}, {"inputTokens", 1}, {"outputTokens", 1}, {"totalTokens", -1}},
       "invalid usage token count"},
      {{{"operationId", "a"}, {"inputTokens", 1}, {"outputTokens", 1}, {"totalTokens", 12.5}},
       "invalid usage token count"},
      {{{"operationId", "a"}, {"inputTokens", 1}, {"outputTokens", 1}, {"totalTokens", 3.0}},
       "invalid usage token count"},
      {{{"operationId", "a"},
        {"inputTokens", 1},
        {"outputTokens", 1},
        {"totalTokens", 2},
        {"cacheReadTokens", "7"}},
       "invalid usage token count"},
  };
  for (const auto& c : cases) {
    auto r = usage::record_usage(db_, "s", "t", c.usage);
    ASSERT_FALSE(r) << c.usage.dump();
    EXPECT_EQ(r.error().message, c.error) << c.usage.dump();
  }
  EXPECT_EQ(text("SELECT usage_json FROM turns"), "<null>");
}

TEST_F(RecordUsageTest, FirstReportThenMergeMirrorsTokenColumns) {
  json first = {{"totalTokens", 9},
                {"operationId", "a"},
                {"outputTokens", 4},
                {"inputTokens", 5},
                {"z", {{"b", 1}, {"a", 2}}}};
  auto r = usage::record_usage(db_, "s", "t", first);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r);
  EXPECT_EQ(
      text("SELECT usage_json FROM turns"),
      R"({"inputTokens":5,"operationId":"a","outputTokens":4,"totalTokens":9,"z":{"a":2,"b":1}})");
  EXPECT_EQ(integer("SELECT input_tokens FROM turns"), 5);
  EXPECT_EQ(integer("SELECT output_tokens FROM turns"), 4);

  json second = {
      {"operationId", "b"}, {"inputTokens", 10}, {"outputTokens", 1}, {"totalTokens", 11}};
  ASSERT_TRUE(*usage::record_usage(db_, "s", "t", second));
  auto stored = json::parse(text("SELECT usage_json FROM turns"));
  EXPECT_EQ(stored["inputTokens"], 15);
  EXPECT_EQ(stored["operations"].size(), 2u);
  EXPECT_EQ(integer("SELECT input_tokens FROM turns"), 15);
  EXPECT_EQ(integer("SELECT output_tokens FROM turns"), 5);
}

TEST_F(RecordUsageTest, TurnOfAnotherSessionIsFalseAndUnreadableStoredFails) {
  json report = {{"operationId", "a"}, {"inputTokens", 1}, {"outputTokens", 1}, {"totalTokens", 2}};
  auto r = usage::record_usage(db_, "other", "t", report);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(text("SELECT usage_json FROM turns"), "<null>");

  exec("UPDATE turns SET usage_json = '{not json'");
  auto bad = usage::record_usage(db_, "s", "t", report);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("parse error"), std::string::npos);
  EXPECT_EQ(text("SELECT usage_json FROM turns"), "{not json");
}

}  // namespace

}  // namespace usage_test
