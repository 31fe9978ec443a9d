// The reorder parameters and the moves of the display order.
#include "providers/order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "providers/repository.h"

namespace order_test {

namespace {

using nlohmann::json;
using providers::order::Placement;
using providers::order::ProviderReorderInput;

TEST(ProviderReorderInput, ReadTable) {
  struct Case {
    json params;
    std::string error;  // empty: reads as `want`
    ProviderReorderInput want = {};
  } cases[] = {
      {{{"id", "a"}, {"targetId", "b"}, {"placement", "after"}, {"extra", 1}},
       "",
       {"a", "b", Placement::kAfter}},
      {json::array({"a", "b", "before"}), "", {"a", "b", Placement::kBefore}},
      {{{"id", "a"}, {"targetId", "b"}, {"placement", {{"after", nullptr}}}},
       "",
       {"a", "b", Placement::kAfter}},
      {{{"id", "a"}, {"targetId", "b"}, {"placement", {{"before", nullptr}}}},
       "",
       {"a", "b", Placement::kBefore}},
      {{{"id", "a"}, {"targetId", "b"}, {"placement", "Before"}},
       "unknown variant `Before`, expected `before` or `after`"},
      {{{"id", "a"}, {"targetId", "b"}, {"placement", {{"sideways", nullptr}}}},
       "unknown variant `sideways`, expected `before` or `after`"},
      {{{"id", "a"}, {"targetId", "b"}, {"placement", {{"after", 1}}}},
       "invalid type: integer `1`, expected unit variant"},
      {{{"id", "a"}, {"targetId", "b"}, {"placement", 3}},
       "invalid type: integer `3`, expected enum Placement"},
      {{{"id", "a"}, {"placement", "after"}}, "missing field `targetId`"},
      {{{"id", 1}, {"targetId", "b"}, {"placement", "after"}},
       "invalid type: integer `1`, expected a string"},
      {json::array({"a", "b"}),
       "invalid length 2, expected struct ProviderReorderInput with 3 elements"},
      {"a", "invalid type: string \"a\", expected struct ProviderReorderInput"},
  };
  for (const auto& c : cases) {
    auto r = providers::order::read_reorder_input(c.params);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.params << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.params;
    } else {
      ASSERT_FALSE(r) << c.params;
      EXPECT_EQ(r.error().message, c.error) << c.params;
    }
  }
  // A key given twice is refused (only the text form can carry one).
  auto dup = ::json::read_record<ProviderReorderInput>(
      std::string_view(R"({"id":"a","id":"a","targetId":"b","placement":"after"})"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message.rfind("duplicate field `id`", 0), 0u) << dup.error().message;
}

class ProviderOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::model::Database::open(dir_ / "tarn.sqlite");
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    auto secrets = secrets::SecretStore::open(dir_.path());
    ASSERT_TRUE(secrets) << secrets.error().message;
    secrets_.emplace(std::move(*secrets));
  }

  // Providers named A, B, C, ... created in that order.
  void make(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(db_.conn.execute(
          "INSERT INTO providers (id, name, created_at, updated_at) VALUES (?1, ?1, ?2, ?2)",
          std::string(1, static_cast<char>('A' + i)), static_cast<int64_t>(i)));
    }
  }

  std::string listed() {
    auto list = providers::repository::list_providers(db_, *secrets_, true);
    EXPECT_TRUE(list);
    std::string out;
    for (const auto& p : *list) out += p.id;
    return out;
  }

  std::optional<json> saved() { return *db_.kv_get("app", "providers.order"); }

  test_files::TempDir dir_{"velt-providers-order"};
  db::model::Database db_;
  std::optional<secrets::SecretStore> secrets_;
};

TEST_F(ProviderOrder, MovesOfThreeProviders) {
  struct Case {
    std::string id, target;
    Placement placement;
    std::optional<bool> result;
    std::string order;  // the listing afterwards
    bool writes;
  } cases[] = {
      {"A", "B", Placement::kBefore, true, "ABC", false},
      {"A", "A", Placement::kAfter, true, "ABC", false},
      {"A", "B", Placement::kAfter, true, "BAC", true},
      {"C", "A", Placement::kBefore, true, "CAB", true},
      {"A", "C", Placement::kAfter, true, "BCA", true},
      {"A", "Z", Placement::kAfter, false, "ABC", false},
      {"Z", "A", Placement::kAfter, false, "ABC", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_.conn.execute_batch("DELETE FROM providers; DELETE FROM kv"));
    make(3);
    auto r = providers::order::reorder_providers(db_, *secrets_, {c.id, c.target, c.placement});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.result) << c.id << "->" << c.target;
    EXPECT_EQ(listed(), c.order) << c.id << "->" << c.target;
    EXPECT_EQ(saved().has_value(), c.writes) << c.id << "->" << c.target;
  }
}

TEST_F(ProviderOrder, TheSavedListHoldsEveryProviderAtTheMoveAndLaterOnesFollow) {
  make(3);
  ASSERT_TRUE(
      providers::repository::update_provider(db_, *secrets_, {.id = "B", .enabled = false}));
  ASSERT_TRUE(*providers::order::reorder_providers(db_, *secrets_, {"C", "A", Placement::kBefore}));
  EXPECT_EQ(saved(), (json{"C", "A", "B"}));
  ASSERT_TRUE(db_.conn.execute_batch(
      "INSERT INTO providers (id, name, created_at, updated_at) VALUES ('0', '0', -5, -5)"));
  EXPECT_EQ(listed(), "CAB0");
  EXPECT_FALSE(*providers::order::reorder_providers(db_, *secrets_, {}));
  ASSERT_TRUE(db_.conn.execute_batch("DELETE FROM providers"));
  EXPECT_FALSE(
      *providers::order::reorder_providers(db_, *secrets_, {"C", "C", Placement::kBefore}));
}

}  // namespace

}  // namespace order_test
