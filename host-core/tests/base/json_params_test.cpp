#include <gtest/gtest.h>

#include "json/params.h"
#include "json/reader.h"

namespace {

using json::Value;

Value params(std::string_view text) { return *json::parse(text); }

TEST(JsonParams, IntegersKeepTheirClass) {
  struct Case {
    std::string value;
    std::optional<int64_t> i64;
    std::optional<uint64_t> u64;
  };
  const std::vector<Case> cases = {
      {"5", 5, 5},
      {"-1", -1, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"\"5\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Value p = params(R"({"n":)" + c.value + "}");
    EXPECT_EQ(json::get_i64(p, "n"), c.i64) << c.value;
    EXPECT_EQ(json::get_u64(p, "n"), c.u64) << c.value;
  }
}

TEST(JsonParams, WrongFormsCountAsAbsent) {
  Value p = params(R"({"s":"x","e":"","n":null,"b":false,"i":3,"l":["a",1,"b"],"k":["a","b"]})");
  EXPECT_EQ(json::get_string(p, "s"), "x");
  EXPECT_EQ(json::get_string(p, "e"), "");
  EXPECT_EQ(json::get_string(p, "n"), std::nullopt);
  EXPECT_EQ(json::get_string(p, "i"), std::nullopt);
  EXPECT_EQ(json::get_string(p, "S"), std::nullopt);
  EXPECT_EQ(json::get_bool(p, "b"), false);
  EXPECT_EQ(json::get_bool(p, "i"), std::nullopt);
  EXPECT_EQ(json::get_string_list(p, "l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(json::get_string_list(p, "s"), std::nullopt);
  EXPECT_EQ(json::get_strict_string_list(p, "l"), std::nullopt);
  EXPECT_EQ(json::get_strict_string_list(p, "k"), (std::vector<std::string>{"a", "b"}));
  ASSERT_NE(json::member(p, "n"), nullptr);
  EXPECT_TRUE(json::member(p, "n")->is_null());
  EXPECT_EQ(json::member(p, "missing"), nullptr);
  // A params value that is not an object behaves as an empty object.
  EXPECT_EQ(json::get_string(params(R"(["s"])"), "s"), std::nullopt);
  EXPECT_EQ(json::member(params("null"), "s"), nullptr);
}

}  // namespace
