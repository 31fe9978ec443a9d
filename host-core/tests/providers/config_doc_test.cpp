#include "providers/config_doc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/writer.h"

namespace {

namespace c = providers::credentials;
using c::ConfigOverrides;
using json::Value;
using providers::ParsedConfig;
using providers::model::HeaderMap;
using providers::model::ModelBinding;

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message;
}

std::string invalid_text(std::string_view doc) {
  return "provider config_json is invalid: " + json::parse(doc).error().message;
}

ModelBinding binding(std::string id, uint32_t context_window = 0) {
  ModelBinding b;
  b.id = std::move(id);
  b.context_window = context_window;
  return b;
}

// ---------------------------------------------------------------------------------------------
// Building the document of a new provider.

TEST(ConfigBuild, Table) {
  struct Case {
    const char* what;
    ConfigOverrides values;
    std::string doc;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"nothing given", {}, "{}"},
      {"only unknown levels", {.thinking_levels = std::vector<std::string>{"none", "fast"}}, "{}"},
      {"unknown levels with the reasoning flag",
       {.supports_reasoning = true, .thinking_levels = std::vector<std::string>{"none"}},
       R"({"compatibility":{"supportsReasoning":true}})"},
      {"levels normalised",
       {.thinking_levels = std::vector<std::string>{" high", "High", "low", "high"}},
       R"({"compatibility":{"supportedThinkingLevels":["high","low"]}})"},
      {"zero limits and temperature",
       {.context_window = 0u, .max_output_tokens = 0u, .temperature = 0.0},
       "{}"},
      {"negative and non-finite temperatures", {.temperature = -1.0}, "{}"},
      {"NaN", {.temperature = nan}, "{}"},
      {"infinity", {.temperature = inf}, "{}"},
      {"limits",
       {.context_window = 4294967295u, .max_output_tokens = 1u, .temperature = 1.0},
       R"({"limits":{"contextWindow":4294967295,"maxOutputTokens":1,"temperature":1.0}})"},
      {"empty bindings", {.models = std::vector<ModelBinding>{}}, R"({"models":[]})"},
      {"bindings that all drop",
       {.models = std::vector<ModelBinding>{binding(" "), binding("\u3000")}},
       R"({"models":[]})"},
      {"bindings normalised",
       {.supports_reasoning = false, .models = std::vector<ModelBinding>{binding(" m ")}},
       R"({"compatibility":{"supportsReasoning":false},"models":[{"contextWindow":128000,)"
       R"("defaultThinkingLevel":null,"id":"m","maxTokens":8192,"thinkingLevels":[]}]})"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c::build_provider_config_json(k.values), k.doc) << k.what;
  }
}

TEST(ConfigBuild, CreateSequenceWithLabelAndHeaders) {
  // Create runs build, then the label, then the headers.
  std::string doc = c::build_provider_config_json({});
  auto labelled = c::config_with_oauth_account_label(doc, "");
  ASSERT_TRUE(labelled.has_value());
  EXPECT_EQ(*labelled, R"({"oauth":{}})");
  auto with_headers = c::config_with_headers(*labelled, {{" X-Trace ", " abc "}});
  ASSERT_TRUE(with_headers.has_value()) << error_of(with_headers);
  EXPECT_EQ(*with_headers, R"({"headers":{"X-Trace":"abc"},"oauth":{}})");
}

// ---------------------------------------------------------------------------------------------
// Merging an update into a stored document.

TEST(ConfigMerge, NothingGivenDoesNotParse) {
  auto r = c::merge_provider_config_overrides("not json at all", {});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(ConfigMerge, Table) {
  struct Case {
    const char* what;
    std::string stored;
    ConfigOverrides values;
    std::string expect;  // the new document, or the failure text
  };
  const std::vector<Case> cases = {
      {"context window 0 removes only that limit",
       R"({"limits":{"contextWindow":8192,"maxOutputTokens":4096}})",
       {.context_window = 0u},
       R"({"limits":{"maxOutputTokens":4096}})"},
      {"removing from a document without limits leaves an empty object",
       "{}",
       {.context_window = 0u},
       R"({"limits":{}})"},
      {"limits replaced",
       R"({"limits":{"contextWindow":8192,"temperature":0.2}})",
       {.context_window = 100u, .max_output_tokens = 7u, .temperature = 0.7},
       R"({"limits":{"contextWindow":100,"maxOutputTokens":7,"temperature":0.7}})"},
      {"negative temperature removes it",
       R"({"limits":{"temperature":0.2}})",
       {.temperature = -0.5},
       R"({"limits":{}})"},
      {"temperature -1 removes it",
       R"({"limits":{"temperature":0.2,"contextWindow":5}})",
       {.temperature = -1.0},
       R"({"limits":{"contextWindow":5}})"},
      {"empty levels remove the stored ones",
       R"({"compatibility":{"supportedThinkingLevels":["high"],"supportsReasoning":true}})",
       {.thinking_levels = std::vector<std::string>{}},
       R"({"compatibility":{"supportsReasoning":true}})"},
      {"levels that all drop leave an empty compatibility",
       R"({"compatibility":{"supportedThinkingLevels":["high"]}})",
       {.thinking_levels = std::vector<std::string>{"none", "fast"}},
       R"({"compatibility":{}})"},
      {"levels replaced",
       R"({"compatibility":{"supportedThinkingLevels":["high"]}})",
       {.thinking_levels = std::vector<std::string>{"max", " off"}},
       R"({"compatibility":{"supportedThinkingLevels":["max","off"]}})"},
      {"reasoning flag replaced, never removed",
       R"({"compatibility":{"supportsReasoning":true}})",
       {.supports_reasoning = false},
       R"({"compatibility":{"supportsReasoning":false}})"},
      {"bindings replaced, others kept and sorted",
       R"({"z":1.0,"models":[{"id":"old"}],"a":{"y":2,"b":[3,{"d":1,"c":2}]},"modelId":"x"})",
       {.models = std::vector<ModelBinding>{binding(" new ", 5)}},
       R"({"a":{"b":[3,{"c":2,"d":1}],"y":2},"modelId":"x","models":[{"contextWindow":5,)"
       R"("defaultThinkingLevel":null,"id":"new","maxTokens":8192,"thinkingLevels":[]}],)"
       R"("z":1.0})"},
      {"empty bindings store an empty array",
       R"({"models":[{"id":"a"}]})",
       {.models = std::vector<ModelBinding>{}},
       R"({"models":[]})"},
      {"every value at once",
       R"({"userAgent":"ua"})",
       {.supports_reasoning = true,
        .thinking_levels = std::vector<std::string>{"low"},
        .models = std::vector<ModelBinding>{},
        .context_window = 1u,
        .max_output_tokens = 0u,
        .temperature = 2.0},
       R"({"compatibility":{"supportedThinkingLevels":["low"],"supportsReasoning":true},)"
       R"("limits":{"contextWindow":1,"temperature":2.0},"models":[],"userAgent":"ua"})"},
      {"not JSON", R"({"limits":)", {.context_window = 1u}, invalid_text(R"({"limits":)")},
      {"not an object", "[1]", {.temperature = 1.0}, "provider config_json must be a JSON object"},
      {"compatibility of another kind",
       R"({"compatibility":[]})",
       {.supports_reasoning = true},
       "provider config_json.compatibility must be a JSON object"},
      {"compatibility null",
       R"({"compatibility":null})",
       {.thinking_levels = std::vector<std::string>{}},
       "provider config_json.compatibility must be a JSON object"},
      {"limits of another kind",
       R"({"limits":5})",
       {.max_output_tokens = 0u},
       "provider config_json.limits must be a JSON object"},
  };
  for (const auto& k : cases) {
    auto r = c::merge_provider_config_overrides(k.stored, k.values);
    if (!r) {
      EXPECT_EQ(r.error().message, k.expect) << k.what;
    } else {
      ASSERT_TRUE(r->has_value()) << k.what;
      EXPECT_EQ(**r, k.expect) << k.what;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Single-member writers.

TEST(ConfigWriters, Limit) {
  EXPECT_EQ(c::config_with_limit(R"({"x":1})", "contextWindow", Value(5u)).value(),
            R"({"limits":{"contextWindow":5},"x":1})");
  EXPECT_EQ(c::config_with_limit(R"({"limits":{"temperature":0.5}})", "temperature", std::nullopt)
                .value(),
            R"({"limits":{}})");
  EXPECT_EQ(c::config_with_limit("{}", "maxOutputTokens", std::nullopt).value(),
            R"({"limits":{}})");
  EXPECT_EQ(error_of(c::config_with_limit(R"({"limits":[]})", "x", Value(1u))),
            "provider config_json.limits must be a JSON object");
  EXPECT_EQ(error_of(c::config_with_limit("", "x", Value(1u))), invalid_text(""));
}

TEST(ConfigWriters, OauthAccountLabel) {
  EXPECT_EQ(c::config_with_oauth_account_label("{}", " me@x ").value(),
            R"({"oauth":{"accountLabel":" me@x "}})");
  EXPECT_EQ(
      c::config_with_oauth_account_label(R"({"oauth":{"accountLabel":"a","k":1}})", "").value(),
      R"({"oauth":{"k":1}})");
  EXPECT_EQ(error_of(c::config_with_oauth_account_label(R"({"oauth":"x"})", "me")),
            "provider config_json.oauth must be a JSON object");
  EXPECT_EQ(error_of(c::config_with_oauth_account_label("\"{}\"", "me")),
            "provider config_json must be a JSON object");
}

TEST(ConfigWriters, Headers) {
  struct Case {
    const char* what;
    std::string doc;
    HeaderMap headers;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"set, userAgent removed",
       R"({"userAgent":"ua","headers":{"Old":"1"}})",
       {{"X-A", "\uFF41"}},
       R"({"headers":{"X-A":"a"}})"},
      {"empty map removes headers and userAgent",
       R"({"userAgent":"ua","headers":{"Old":"1"}})",
       {},
       "{}"},
      {"only skipped headers",
       R"({"headers":{"Old":"1"},"k":true})",
       {{"X-A", " "}},
       R"({"k":true})"},
      {"refused", "{}", {{"Cookie", "c"}}, R"(HEADERS_INVALID: header "Cookie" is reserved)"},
      {"duplicate",
       "{}",
       {{"X-A", "1"}, {"x-a", "2"}},
       R"(HEADERS_INVALID: duplicate header "x-a")"},
      {"not JSON", "{", {{"X-A", "1"}}, invalid_text("{")},
  };
  for (const auto& k : cases) {
    auto r = c::config_with_headers(k.doc, k.headers);
    EXPECT_EQ(r ? *r : r.error().message, k.expect) << k.what;
  }
}

TEST(ConfigWriters, EnsureObjectAndValue) {
  EXPECT_EQ(c::ensure_config_object(R"({"a":1})").value(), Value::parse(R"({"a":1})"));
  EXPECT_EQ(error_of(c::ensure_config_object("null")),
            "provider config_json must be a JSON object");
  EXPECT_EQ(error_of(c::ensure_config_object("{} x")), invalid_text("{} x"));
  EXPECT_EQ(c::config_value("[1]"), Value::parse("[1]"));
  EXPECT_FALSE(c::config_value("{").has_value());
}

// ---------------------------------------------------------------------------------------------
// Read-backs: the text and the parsed forms agree on every case.

struct ReadBack {
  std::optional<HeaderMap> headers = std::nullopt;
  std::optional<bool> reasoning = std::nullopt;
  std::optional<std::string> label = std::nullopt;
  bool operator==(const ReadBack&) const = default;
};

ReadBack read_text(std::string_view doc) {
  return {c::config_headers(doc), c::config_reasoning_override(doc),
          c::config_oauth_account_label(doc)};
}

ReadBack read_parsed(std::string_view doc) {
  const ParsedConfig parsed(doc);
  return {c::config_headers(parsed), c::config_reasoning_override(parsed),
          c::config_oauth_account_label(parsed)};
}

TEST(ConfigReadBack, Table) {
  struct Case {
    std::string doc;
    ReadBack expect;
  };
  const std::vector<Case> cases = {
      {"{}", {}},
      {"not json", {}},
      {"[]", {}},
      {R"({"userAgent":"A","headers":{"user-agent":"B"}})", {HeaderMap{{"user-agent", "B"}}}},
      {R"({"userAgent":"A"})", {HeaderMap{{"User-Agent", "A"}}}},
      {R"({"userAgent":"A","headers":{}})", {HeaderMap{{"User-Agent", "A"}}}},
      // A name that equals user-agent only after trimming does not hide userAgent; the
      // storable cleaning then keeps the later of the two in byte order.
      {R"({"userAgent":"A","headers":{"USER-AGENT ":"B"}})", {HeaderMap{{"User-Agent", "A"}}}},
      {R"({"userAgent":5,"headers":{"X":"1"}})", {HeaderMap{{"X", "1"}}}},
      {R"({"headers":{"Host":"h"}})", {}},
      {R"({"headers":{"Host":"h","X":" 1 ","N":5,"Z":null}})", {HeaderMap{{"X", "1"}}}},
      {R"({"headers":"X: 1"})", {}},
      {R"({"compatibility":{"supportsReasoning":false}})", {std::nullopt, false}},
      {R"({"compatibility":{"supportsReasoning":"true"}})", {}},
      {R"({"compatibility":true})", {}},
      {R"({"oauth":{"accountLabel":" me "}})", {std::nullopt, std::nullopt, " me "}},
      {R"({"oauth":{"accountLabel":""}})", {}},
      {R"({"oauth":{"accountLabel":5}})", {}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(read_text(k.doc), k.expect) << k.doc;
    EXPECT_EQ(read_parsed(k.doc), k.expect) << k.doc;
  }
}

TEST(ConfigReadBack, StoredHeadersKeepAtMost32) {
  Value doc = {{"headers", Value::object()}};
  for (int i = 0; i < 40; ++i) doc["headers"]["X-" + std::to_string(10 + i)] = "v";
  auto headers = c::config_headers(json::to_compact(doc));
  ASSERT_TRUE(headers.has_value());
  EXPECT_EQ(headers->size(), 32u);
  EXPECT_EQ(headers->rbegin()->first, "X-41");
}

// ---------------------------------------------------------------------------------------------
// Incoming synchronised entities.

TEST(RetainStorableHeaders, CleansOrLeavesTheEntity) {
  struct Case {
    std::string entity;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {R"({"name":"A","headers":{"Host":"h","X-A":" 1 ","n":5}})",
       R"({"headers":{"X-A":"1"},"name":"A"})"},
      {R"({"name":"A","headers":{"Host":"h","x_y":"1","n":5}})", R"({"name":"A"})"},
      {R"({"name":"A","headers":{"n":5}})", R"({"headers":{"n":5},"name":"A"})"},
      {R"({"name":"A","headers":{}})", R"({"headers":{},"name":"A"})"},
      {R"({"name":"A","headers":"X: 1"})", R"({"headers":"X: 1","name":"A"})"},
      {R"({"name":"A"})", R"({"name":"A"})"},
      {R"(["headers"])", R"(["headers"])"},
  };
  for (const auto& k : cases) {
    Value entity = Value::parse(k.entity);
    c::retain_storable_headers(entity);
    EXPECT_EQ(json::to_compact(entity), k.expect) << k.entity;
  }
}

}  // namespace
