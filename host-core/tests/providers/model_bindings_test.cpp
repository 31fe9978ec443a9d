#include "providers/model_bindings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "json/writer.h"

namespace model_bindings_test {

namespace {

namespace cat = providers::catalog;
namespace stored = providers::catalog::stored;
using json::Value;
using providers::ParsedConfig;
using providers::model::ModelBinding;

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message;
}

std::string not_json(std::string_view doc) {
  return "config_json is not valid JSON: " + json::parse(doc).error().message;
}

ModelBinding with_id(std::string id) {
  ModelBinding b;
  b.id = std::move(id);
  return b;
}

ModelBinding legacy(std::string id) {
  ModelBinding b = with_id(std::move(id));
  b.context_window = 128000;
  b.max_tokens = 8192;
  return b;
}

// ---------------------------------------------------------------------------------------------
// Decoding.

TEST(DecodeStoredModels, Outcomes) {
  EXPECT_EQ(cat::decode_stored_models("{"),
            cat::StoredModelBindings(stored::Invalid{not_json("{")}));
  EXPECT_EQ(cat::decode_stored_models(R"([{"models":[]}])"),
            cat::StoredModelBindings(stored::Invalid{"config_json root must be an object"}));
  EXPECT_EQ(cat::decode_stored_models(R"({"modelId":"m"})"),
            cat::StoredModelBindings(stored::Missing{}));
  EXPECT_EQ(cat::decode_stored_models(R"({"models":null})"),
            cat::StoredModelBindings(stored::NotArray{}));
  EXPECT_EQ(cat::decode_stored_models(R"({"models":{"id":"a"}})"),
            cat::StoredModelBindings(stored::NotArray{}));

  // Entries read as they are (not trimmed or normalised); the others become issues.
  ModelBinding a = with_id(" a ");
  a.thinking_levels = {"High"};
  const stored::Decoded expect{{a, with_id("b")},
                               {{0, "model binding id must be a non-empty string"},
                                {1, "invalid type: integer `5`, expected struct ModelBinding"},
                                {3, "missing field `id`"},
                                {5, "model binding id must be a non-empty string"}}};
  const std::string doc =
      R"({"models":[{"id":""},5,{"id":" a ","thinkingLevels":["High"]},{"name":"x"},["b"],)"
      R"({"id":"\u3000"}]})";
  EXPECT_EQ(cat::decode_stored_models(doc), cat::StoredModelBindings(expect));
  EXPECT_EQ(cat::decode_stored_models(ParsedConfig(doc)), cat::StoredModelBindings(expect));
}

TEST(LegacyModelBinding, FromDefault) {
  EXPECT_TRUE(cat::legacy_model_binding(std::nullopt).empty());
  EXPECT_TRUE(cat::legacy_model_binding(" \u0085 ").empty());
  EXPECT_EQ(cat::legacy_model_binding(" gpt-4o "), std::vector<ModelBinding>{legacy("gpt-4o")});
}

// ---------------------------------------------------------------------------------------------
// Bindings a provider shows.

TEST(ConfigModelBindings, Table) {
  struct Case {
    const char* what;
    std::string doc;
    std::optional<std::string> default_id;
    std::vector<ModelBinding> expect;
    std::vector<std::string> warnings;  // log lines, in order
  };
  ModelBinding normalised = legacy("a");
  normalised.context_window = 5;
  const std::vector<Case> cases = {
      {"root modelId without a default", R"({"modelId":" x "})", std::nullopt, {legacy("x")}, {}},
      {"the given default wins", R"({"modelId":"x"})", "d", {legacy("d")}, {}},
      {"an empty given default gives none", R"({"modelId":"x"})", "", {}, {}},
      {"modelId that is not a string", R"({"modelId":5})", std::nullopt, {}, {}},
      {"nothing at all", "{}", std::nullopt, {}, {}},
      {"models null",
       R"({"models":null,"modelId":"x"})",
       std::nullopt,
       {legacy("x")},
       {"warning config_json.models is not an array; reading the legacy binding provider_id=p1"}},
      {"not JSON",
       "{",
       "d",
       {legacy("d")},
       {"warning invalid provider config_json; reading the legacy binding provider_id=p1 "
        "reason=" +
        not_json("{")}},
      {"root not an object",
       "[]",
       std::nullopt,
       {},
       {"warning invalid provider config_json; reading the legacy binding provider_id=p1 "
        "reason=config_json root must be an object"}},
      {"only unreadable entries",
       R"({"models":[{"id":""},5]})",
       "d",
       {legacy("d")},
       {"warning skipping an unreadable model binding provider_id=p1 index=0 reason=model "
        "binding id must be a non-empty string",
        "warning skipping an unreadable model binding provider_id=p1 index=1 reason=invalid "
        "type: integer `5`, expected struct ModelBinding"}},
      {"readable entries normalised",
       R"({"models":[5,{"id":" a ","contextWindow":5}]})",
       "d",
       {normalised},
       {"warning skipping an unreadable model binding provider_id=p1 index=0 reason=invalid "
        "type: integer `5`, expected struct ModelBinding"}},
      {"empty array", R"({"models":[],"modelId":"x"})", std::nullopt, {legacy("x")}, {}},
  };
  for (const auto& k : cases) {
    for (bool parsed : {false, true}) {
      test_log::LogCapture log;
      std::optional<std::string_view> default_id;
      if (k.default_id) default_id = *k.default_id;
      auto got = parsed ? cat::config_model_bindings(ParsedConfig(k.doc), default_id, "p1")
                        : cat::config_model_bindings(k.doc, default_id, "p1");
      EXPECT_EQ(got, k.expect) << k.what;
      std::string lines;
      for (const auto& w : k.warnings) lines += w + "\n";
      EXPECT_EQ(log.text(), lines) << k.what;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Normalisation.

TEST(NormalizeModelBindings, ExampleFromTheDesktop) {
  ModelBinding b = with_id("  gpt-x  ");
  b.thinking_levels = {"high", "turbo", "high", "off"};
  b.default_thinking_level = "low";
  ModelBinding expect = legacy("gpt-x");
  expect.thinking_levels = {"high", "off"};
  expect.default_thinking_level = "high";
  EXPECT_EQ(cat::normalize_model_bindings({b}), std::vector<ModelBinding>{expect});
}

TEST(NormalizeModelBindings, DefaultThinkingLevel) {
  struct Case {
    std::vector<std::string> levels;
    std::optional<std::string> given;
    std::optional<std::string> expect;
  };
  const std::vector<Case> cases = {
      {{"off"}, "omit", "off"},
      {{"off", "low"}, "omit", "omit"},
      {{"low"}, " omit ", "omit"},
      {{}, "omit", std::nullopt},
      {{}, "low", std::nullopt},
      {{}, std::nullopt, std::nullopt},
      {{"low", "high"}, std::nullopt, "low"},
      {{"low", "high"}, " high\u0085", "high"},
      {{"low", "high"}, "High", "low"},
      {{"low", "high"}, "xhigh", "low"},
      {{"bogus", "max"}, "bogus", "max"},
  };
  for (const auto& c : cases) {
    ModelBinding b = with_id("m");
    b.thinking_levels = c.levels;
    b.default_thinking_level = c.given;
    EXPECT_EQ(cat::normalize_model_binding(b).default_thinking_level, c.expect)
        << c.given.value_or("<none>");
  }
}

TEST(NormalizeModelBindings, MembersOneByOne) {
  ModelBinding b = with_id("m");
  b.alias = " Fast ";
  b.thinking_protocol = "Adaptive";
  b.context_window_source = " CATALOG ";
  b.max_tokens_source = "User";
  b.thinking_levels_source = "vendor";
  b.default_thinking_level_source = "";
  b.thinking_protocol_source = "user";
  b.context_window = 5;
  b.max_tokens = 7;
  b.supports_images = false;
  b.native_web_search = true;
  ModelBinding n = cat::normalize_model_binding(b);
  EXPECT_EQ(n.alias, "Fast");
  EXPECT_FALSE(n.thinking_protocol.has_value());
  EXPECT_EQ(n.context_window_source, "catalog");
  EXPECT_EQ(n.max_tokens_source, "user");
  EXPECT_FALSE(n.thinking_levels_source.has_value());
  EXPECT_FALSE(n.default_thinking_level_source.has_value());
  EXPECT_EQ(n.thinking_protocol_source, "user");
  EXPECT_EQ(n.context_window, 5u);
  EXPECT_EQ(n.max_tokens, 7u);
  EXPECT_EQ(n.supports_images, false);
  EXPECT_EQ(n.native_web_search, true);
  EXPECT_FALSE(n.supports_documents.has_value());

  b.alias = " \u3000";
  b.thinking_protocol = "legacy";
  n = cat::normalize_model_binding(b);
  EXPECT_FALSE(n.alias.has_value());
  EXPECT_EQ(n.thinking_protocol, "legacy");
  b.thinking_protocol = " adaptive";
  EXPECT_FALSE(cat::normalize_model_binding(b).thinking_protocol.has_value());
}

TEST(NormalizeModelBindings, DropsBlankIdsKeepsOrderAndRepeats) {
  auto out = cat::normalize_model_bindings(
      {with_id("b"), with_id(" "), with_id("a"), with_id("\u2003"), with_id("b ")});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, "b");
  EXPECT_EQ(out[1].id, "a");
  EXPECT_EQ(out[2].id, "b");
}

TEST(NormalizeModelLimitSource, Table) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt}, {"user", "user"},
      {"catalog", "catalog"},       {" CATALOG\t", "catalog"},
      {"\u0085User", "user"},       {"catalogue", std::nullopt},
      {"", std::nullopt},           {"USER\uFEFF", std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    std::optional<std::string_view> arg;
    if (in) arg = *in;
    EXPECT_EQ(cat::normalize_model_limit_source(arg), out) << in.value_or("<none>");
  }
}

// ---------------------------------------------------------------------------------------------
// Writing bindings, the thinking-level override and the update check.

TEST(ConfigWithModelBindings, ReplacesOnlyModels) {
  auto r = cat::config_with_model_bindings(
      R"({"modelId":"x","models":"junk","limits":{"contextWindow":5}})",
      {with_id(" a "), with_id(" ")});
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_EQ(*r, R"({"limits":{"contextWindow":5},"modelId":"x","models":[{"contextWindow":128000,)"
                R"("defaultThinkingLevel":null,"id":"a","maxTokens":8192,"thinkingLevels":[]}]})");
  EXPECT_EQ(cat::config_with_model_bindings("{}", {}).value(), R"({"models":[]})");
  EXPECT_EQ(error_of(cat::config_with_model_bindings("{", {})),
            "provider config_json is invalid: " + json::parse("{").error().message);
  EXPECT_EQ(error_of(cat::config_with_model_bindings("7", {})),
            "provider config_json must be a JSON object");
}

TEST(ConfigThinkingLevelsOverride, Table) {
  using L = std::vector<std::string>;
  const std::vector<std::pair<std::string, std::optional<L>>> cases = {
      {R"({"compatibility":{"supportedThinkingLevels":["high",5," low","High",null]}})",
       L{"high", "low"}},
      {R"({"compatibility":{"supportedThinkingLevels":["none","fast"]}})", std::nullopt},
      {R"({"compatibility":{"supportedThinkingLevels":[]}})", std::nullopt},
      {R"({"compatibility":{"supportedThinkingLevels":"high"}})", std::nullopt},
      {R"({"compatibility":["high"]})", std::nullopt},
      {R"({"supportedThinkingLevels":["high"]})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [doc, expect] : cases) {
    EXPECT_EQ(cat::config_thinking_levels_override(doc), expect) << doc;
    EXPECT_EQ(cat::config_thinking_levels_override(ParsedConfig(doc)), expect) << doc;
  }
}

TEST(EnsureModelBindingsUpdateSafe, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", ""},
      {R"({"models":[]})", ""},
      {R"({"models":[{"id":"a"},["b"]]})", ""},
      {R"({"models":null})", "MODEL_BINDINGS_DEGRADED: config_json.models is not an array"},
      {R"({"models":[{"id":""},5]})",
       "MODEL_BINDINGS_DEGRADED: index 0: model binding id must be a non-empty string; index 1: "
       "invalid type: integer `5`, expected struct ModelBinding"},
      {R"({"models":[{"id":"a"},{"id":"b","maxTokens":-1}]})",
       "MODEL_BINDINGS_DEGRADED: index 1: invalid value: integer `-1`, expected u32"},
      {"[]", "MODEL_BINDINGS_DEGRADED: config_json root must be an object"},
      {"{", "MODEL_BINDINGS_DEGRADED: " + not_json("{")},
  };
  for (const auto& [doc, error] : cases) {
    auto r = cat::ensure_model_bindings_update_safe(doc);
    if (error.empty()) {
      EXPECT_TRUE(r.has_value()) << doc << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << doc;
      EXPECT_EQ(r.error().message, error);
      EXPECT_EQ(code_of(r.error()), "MODEL_BINDINGS_DEGRADED");
    }
  }
}

}  // namespace

}  // namespace model_bindings_test
