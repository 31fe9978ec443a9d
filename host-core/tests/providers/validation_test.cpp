#include "providers/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace validation_test {

namespace {

namespace v = providers::validation;
using providers::ParsedConfig;
using providers::model::HeaderMap;
using providers::model::ModelBinding;

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message;
}

// ---------------------------------------------------------------------------------------------
// One header.

struct HeaderCase {
  std::string name;
  std::string value;
  std::string expect;  // "name=value" when kept, "<skip>", or the failure text
};

std::string outcome(const Result<std::optional<v::Header>>& r) {
  if (!r) return r.error().message;
  if (!*r) return "<skip>";
  return (*r)->name + "=" + (*r)->value;
}

TEST(HeaderValidation, OneHeaderTable) {
  const std::string name256(256, 'a');
  const std::string value4096(4096, 'v');
  const std::vector<HeaderCase> cases = {
      // Trimming with the header set: ASCII blanks, NBSP, ideographic space, other spaces.
      {" X-Trace ", " abc ", "X-Trace=abc"},
      {"\u00A0X-Trace\u3000", "\u2003abc\u205F\t", "X-Trace=abc"},
      {"\t\r\nX-Trace\r\n", "abc\n", "X-Trace=abc"},
      // The byte-order mark is trimmed at both ends of name and value.
      {"\uFEFFX-Trace\uFEFF", "\uFEFFabc", "X-Trace=abc"},
      // U+0085 is not in the header set: kept at the end of a value, refused in a name.
      {"X-Trace", "abc\u0085", "X-Trace=abc\u0085"},
      {"X-Trace\u0085", "abc", "HEADERS_INVALID: header name \"X-Trace\u0085\" is not allowed"},
      // Full-width forms are folded in values only.
      {"X-Trace", "\uFF21\uFF22\uFF23", "X-Trace=ABC"},
      {"X-Trace", "a\u3000b\uFF01\uFF5E", "X-Trace=a b!~"},
      {"\uFF21\uFF22\uFF23", "abc",
       "HEADERS_INVALID: header name \"\uFF21\uFF22\uFF23\" is not allowed"},
      // Name characters.
      {"X_Trace", "v", "HEADERS_INVALID: header name \"X_Trace\" is not allowed"},
      {"-Trace", "v", "HEADERS_INVALID: header name \"-Trace\" is not allowed"},
      {"X.Trace", "v", "HEADERS_INVALID: header name \"X.Trace\" is not allowed"},
      {"X Trace", "v", "HEADERS_INVALID: header name \"X Trace\" is not allowed"},
      {"9-Trace", "v", "9-Trace=v"},
      {"x-", "v", "x-=v"},
      // Reserved names in any letter case; the text shows the name as given.
      {"Authorization", "v", "HEADERS_INVALID: header \"Authorization\" is reserved"},
      {"AUTHORIZATION", "v", "HEADERS_INVALID: header \"AUTHORIZATION\" is reserved"},
      {" authorization ", "v", "HEADERS_INVALID: header \"authorization\" is reserved"},
      {"Host", "v", "HEADERS_INVALID: header \"Host\" is reserved"},
      {"TE", "v", "HEADERS_INVALID: header \"TE\" is reserved"},
      {"Chatgpt-Account-Id", "v", "HEADERS_INVALID: header \"Chatgpt-Account-Id\" is reserved"},
      {"X-Opencode-Session", "v", "HEADERS_INVALID: header \"X-Opencode-Session\" is reserved"},
      {"Proxy-Authorization", "v", "HEADERS_INVALID: header \"Proxy-Authorization\" is reserved"},
      {"X-Authorization", "v", "X-Authorization=v"},
      {"Authorization", "", "HEADERS_INVALID: header \"Authorization\" is reserved"},
      // Lengths in bytes after trimming.
      {name256, "v", name256 + "=v"},
      {name256 + "a", "v", "HEADERS_INVALID: header name is too long"},
      {" " + name256 + " ", "v", name256 + "=v"},
      {"X", value4096, "X=" + value4096},
      {"X", value4096 + "v", "HEADERS_INVALID: header value is too long"},
      {"X", " " + value4096 + " ", "X=" + value4096},
      {name256 + "a", value4096 + "v", "HEADERS_INVALID: header name is too long"},
      // CR and LF inside (at the ends they are trimmed).
      {"X", "a\nb", "HEADERS_INVALID: must not contain CR or LF"},
      {"X", "a\rb", "HEADERS_INVALID: must not contain CR or LF"},
      {"X\nY", "v", "HEADERS_INVALID: must not contain CR or LF"},
      {"X_\rY", "v", "HEADERS_INVALID: must not contain CR or LF"},
      // Value characters: tab, printable ASCII and U+0080..U+00FF.
      {"X", "caf\u00E9", "X=caf\u00E9"},
      {"X", "a\tb", "X=a\tb"},
      {"X", "\u0080\u009F\u00FF", "X=\u0080\u009F\u00FF"},
      {"X", "a\u0100b",
       "HEADERS_INVALID: header \"X\" value has \u0100 (U+0100) at character index 1; header "
       "values must be printable Latin-1"},
      {"X", "ab\x1b",
       "HEADERS_INVALID: header \"X\" value has U+001B at character index 2; header values "
       "must be printable Latin-1"},
      {"X", "a\x7f",
       "HEADERS_INVALID: header \"X\" value has U+007F at character index 1; header values "
       "must be printable Latin-1"},
      {"X", "\u00E9\u00E9\u20AC",
       "HEADERS_INVALID: header \"X\" value has \u20AC (U+20AC) at character index 2; header "
       "values must be printable Latin-1"},
      {"X", "\U0001F600",
       "HEADERS_INVALID: header \"X\" value has \U0001F600 (U+1F600) at character index 0; "
       "header values must be printable Latin-1"},
      // Empty names and values.
      {"", "", "<skip>"},
      {" \uFEFF", "\u3000", "<skip>"},
      {"", "v", "HEADERS_INVALID: header name is required"},
      {"X", "", "<skip>"},
      {"X", " \t ", "<skip>"},
      {"X_Y", "", "HEADERS_INVALID: header name \"X_Y\" is not allowed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(v::normalize_one_header(c.name, c.value)), c.expect)
        << "name [" << c.name << "] value [" << c.value << "]";
  }
}

TEST(HeaderValidation, TrimSetsDifferOnByteOrderMarkAndNextLine) {
  EXPECT_TRUE(v::is_header_trim(0xFEFF));
  EXPECT_FALSE(v::is_header_trim(0x0085));
  EXPECT_TRUE(v::is_header_trim(0x200A));
  EXPECT_FALSE(v::is_header_trim(0x200B));
  EXPECT_EQ(v::trim_header("\uFEFF a \u0085"), "a \u0085");
  EXPECT_EQ(v::trim_header("\u2028\u2029"), "");
}

TEST(HeaderValidation, FoldFullwidthMapsEachCharacter) {
  EXPECT_EQ(v::fold_fullwidth("\uFF21\uFF42\uFF13\uFF01\uFF5E\u3000x"), "Ab3!~ x");
  // Just outside the range, and other characters, stay as they are.
  EXPECT_EQ(v::fold_fullwidth("\uFF00\uFF5F\u00E9\u3001"), "\uFF00\uFF5F\u00E9\u3001");
  EXPECT_EQ(v::fold_fullwidth("ab\xffz"), "ab\xffz");
}

// ---------------------------------------------------------------------------------------------
// Header maps.

HeaderMap numbered(int count, std::string_view prefix = "X-H") {
  HeaderMap m;
  for (int i = 0; i < count; ++i) m[std::string(prefix) + std::to_string(100 + i)] = "v";
  return m;
}

TEST(HeaderValidation, InputMaps) {
  struct Case {
    const char* what;
    HeaderMap input;
    std::string error;  // empty: accepted
    HeaderMap expect = {};
  };
  HeaderMap thirty_three_one_empty = numbered(33);
  thirty_three_one_empty["X-H110"] = " ";
  HeaderMap thirty_three_then_bad = numbered(33);
  thirty_three_then_bad["Z_bad"] = "v";
  const std::vector<Case> cases = {
      {"trimmed, letter case kept",
       {{" X-Trace ", " abc "}, {"accept", "\uFF41"}},
       "",
       {{"X-Trace", "abc"}, {"accept", "a"}}},
      {"duplicate names the later in byte order",
       {{"x-trace", "1"}, {"X-Trace", "2"}},
       "HEADERS_INVALID: duplicate header \"x-trace\""},
      {"duplicate after trimming",
       {{" X-Trace", "1"}, {"X-Trace ", "2"}},
       "HEADERS_INVALID: duplicate header \"X-Trace\""},
      {"skipped header is no duplicate",
       {{"x-trace", ""}, {"X-Trace", "2"}},
       "",
       {{"X-Trace", "2"}}},
      {"first failure wins",
       {{"A_", "1"}, {"Host", "2"}},
       "HEADERS_INVALID: header name \"A_\" is not allowed"},
      {"32 headers", numbered(32), "", numbered(32)},
      {"33 headers", numbered(33), "HEADERS_INVALID: at most 32 headers"},
      {"33 with an empty value", thirty_three_one_empty, "",
       [] {
         HeaderMap m = numbered(33);
         m.erase("X-H110");
         return m;
       }()},
      {"a bad header after 33 good ones", thirty_three_then_bad,
       "HEADERS_INVALID: header name \"Z_bad\" is not allowed"},
      {"empty map", {}, "", {}},
  };
  for (const auto& c : cases) {
    auto r = v::normalize_headers_input(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << error_of(r);
      EXPECT_EQ(*r, c.expect) << c.what;
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.what;
    }
  }
}

TEST(HeaderValidation, StorableHeadersCleanSilently) {
  // The later of two names equal in ASCII case wins, name and value.
  EXPECT_EQ(v::storable_headers({{"X-Trace", "upper"}, {"x-trace", "lower"}}),
            (HeaderMap{{"x-trace", "lower"}}));
  // Refused and skipped headers are dropped without failing.
  EXPECT_EQ(v::storable_headers({{"Host", "h"},
                                 {"X_Bad", "b"},
                                 {"X-Empty", " "},
                                 {"X-Ctl", "a\x01"},
                                 {" X-Ok ", " \uFF4F\uFF4B "}}),
            (HeaderMap{{"X-Ok", "ok"}}));
  // Forty headers keep the 32 whose lower-cased names sort first, whatever their case.
  HeaderMap forty;
  for (int i = 0; i < 40; ++i) {
    forty[(i % 2 ? "X-" : "x-") + std::to_string(10 + i)] = std::to_string(i);
  }
  HeaderMap expect;
  for (int i = 0; i < 32; ++i) {
    expect[(i % 2 ? "X-" : "x-") + std::to_string(10 + i)] = std::to_string(i);
  }
  EXPECT_EQ(v::storable_headers(forty), expect);
  EXPECT_TRUE(v::storable_headers({}).empty());
}

// ---------------------------------------------------------------------------------------------
// Aliases and thinking levels.

ModelBinding aliased(std::string id, std::optional<std::string> alias) {
  ModelBinding b;
  b.id = std::move(id);
  b.alias = std::move(alias);
  return b;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(AliasValidation, CountsCharactersAfterTrimming) {
  struct Case {
    std::optional<std::string> alias;
    bool ok;
  };
  const std::vector<Case> cases = {
      {repeat("a", 60), true},
      {repeat("a", 61), false},
      {"  " + repeat("a", 60) + "\u3000\u0085", true},
      {repeat("\u00E9", 31), true},  // 62 bytes
      {repeat("\u00E9", 60), true},
      {repeat("\u00E9", 61), false},
      {repeat("\U0001F600", 60), true},
      {std::nullopt, true},
      {"", true},
  };
  for (const auto& c : cases) {
    auto r = v::validate_model_aliases({aliased(" m1 ", c.alias)});
    if (c.ok) {
      EXPECT_TRUE(r.has_value()) << c.alias.value_or("<none>");
    } else {
      EXPECT_EQ(error_of(r), "MODEL_ALIAS_TOO_LONG: alias for model \"m1\" exceeds 60 characters")
          << *c.alias;
    }
  }
  // Only the first failing binding is named.
  auto r =
      v::validate_model_aliases({aliased("a", "ok"), aliased("b", std::nullopt),
                                 aliased("c", repeat("x", 61)), aliased("d", repeat("y", 99))});
  EXPECT_EQ(error_of(r), "MODEL_ALIAS_TOO_LONG: alias for model \"c\" exceeds 60 characters");
}

TEST(ThinkingLevels, NormaliseKeepsKnownLevelsOnceInOrder) {
  using L = std::vector<std::string>;
  EXPECT_EQ(v::normalize_thinking_levels({" high", "High", "medium", "high", "omit"}),
            (L{"high", "medium"}));
  EXPECT_EQ(v::normalize_thinking_levels({"max", "\u0085off\u3000", "xhigh", "minimal", "low"}),
            (L{"max", "off", "xhigh", "minimal", "low"}));
  // U+FEFF is not white space, so the entry stays unknown.
  EXPECT_EQ(v::normalize_thinking_levels({"\uFEFFlow", "none", "fast", ""}), L{});
}

// ---------------------------------------------------------------------------------------------
// Limits read back from a document.

TEST(ConfigLimits, ReadBackTable) {
  struct Case {
    std::string doc;
    std::optional<uint32_t> u32;
    std::optional<double> f64;
  };
  const std::vector<Case> cases = {
      {R"({"limits":{"x":128000}})", 128000, 128000.0},
      {R"({"limits":{"x":1}})", 1, 1.0},
      {R"({"limits":{"x":4294967295}})", 4294967295u, 4294967295.0},
      {R"({"limits":{"x":4294967296}})", std::nullopt, 4294967296.0},
      {R"({"limits":{"x":0}})", std::nullopt, 0.0},
      {R"({"limits":{"x":-1}})", std::nullopt, -1.0},
      {R"({"limits":{"x":-0.5}})", std::nullopt, -0.5},
      {R"({"limits":{"x":1.0}})", std::nullopt, 1.0},
      {R"({"limits":{"x":1e3}})", std::nullopt, 1000.0},
      {R"({"limits":{"x":"5"}})", std::nullopt, std::nullopt},
      {R"({"limits":{"x":null}})", std::nullopt, std::nullopt},
      {R"({"limits":{}})", std::nullopt, std::nullopt},
      {R"({"limits":[1]})", std::nullopt, std::nullopt},
      {R"({"x":5})", std::nullopt, std::nullopt},
      {R"([{"limits":{"x":5}}])", std::nullopt, std::nullopt},
      {R"({"limits":{"x":5})", std::nullopt, std::nullopt},  // not JSON
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v::config_limit_u32(c.doc, "x"), c.u32) << c.doc;
    EXPECT_EQ(v::config_limit_f64(c.doc, "x"), c.f64) << c.doc;
    const ParsedConfig parsed(c.doc);
    EXPECT_EQ(v::config_limit_u32(parsed, "x"), c.u32) << c.doc;
    EXPECT_EQ(v::config_limit_f64(parsed, "x"), c.f64) << c.doc;
  }
}

// ---------------------------------------------------------------------------------------------
// Model id lists.

TEST(ModelIdLists, DiscoveredIdsAndDroppedBindings) {
  using providers::model::DiscoveredModelInput;
  std::vector<DiscoveredModelInput> found(4);
  found[0].model_id = " a ";
  found[1].model_id = "\u3000";
  found[2].model_id = "B";
  found[3].model_id = "a";
  EXPECT_EQ(v::discovered_model_ids(found), (std::vector<std::string>{"a", "B", "a"}));

  std::vector<ModelBinding> current(4);
  current[0].id = " GPT-4 ";
  current[1].id = "\u0130x";  // capital I with dot: lower-cases to "i" + U+0307
  current[2].id = "gone";
  current[3].id = "Gone ";
  std::vector<ModelBinding> next(2);
  next[0].id = "gpt-4";
  next[1].id = "i\u0307X";
  EXPECT_EQ(v::dropped_binding_ids(current, next), (std::vector<std::string>{"gone", "Gone "}));
  EXPECT_EQ(v::fold_model_id(" \u00C9T\u00C9 "), "\u00E9t\u00E9");
}

}  // namespace

}  // namespace validation_test
