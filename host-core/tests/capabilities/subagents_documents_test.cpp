// The subagent document: normalisers, the fallback-model reader, and render/parse round trips.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/files.h"
#include "capabilities/enable_state.h"
#include "capabilities/subagents/documents.h"
#include "capabilities/subagents/model_fallbacks.h"
#include "capabilities/subagents/records.h"

namespace {

namespace fs = std::filesystem;
namespace mf = user_subagents::model_fallbacks;
using user_subagents::UserSubagentRecord;
using Strings = std::vector<std::string>;

const char kModelText[] = "SUBAGENT_INVALID: `model` must be written as provider/model";
const char kPinText[] = "SUBAGENT_INVALID: fallbackModels entries must be non-empty provider/model pins";
const char kDelimiterText[] = "SUBAGENT_INVALID: fallbackModels contains a frontmatter delimiter";

TEST(SubagentNormalizers, Tools) {
  const struct {
    std::optional<Strings> in;
    Strings out;
  } cases[] = {
      {std::nullopt, {"Read", "Glob", "Grep"}},
      {Strings{}, {"Read", "Glob", "Grep"}},
      {Strings{" bash ", "READ", "bash"}, {"Bash", "Read"}},
      {Strings{"Write", "Inherit", "Fetch"}, {"inherit", "Write"}},
      {Strings{"Fetch"}, {}},
      {Strings{""}, {}},
      {Strings{"inherit", "INHERIT"}, {"inherit"}},
      {Strings{"browserpreview", "edit", "Glob", "grep", "write"},
       {"BrowserPreview", "Edit", "Glob", "Grep", "Write"}},
      {Strings{"\"Read\""}, {}},  // quotation marks are not removed
      {Strings{"Ｒead"}, {}},      // only ASCII case folds
  };
  for (const auto& c : cases) EXPECT_EQ(user_subagents::normalize_tools(c.in), c.out);
}

TEST(SubagentNormalizers, Model) {
  const struct {
    std::optional<std::string> in;
    std::optional<std::string> out;  // none with `refused` false: no model
    bool refused;
  } cases[] = {
      {"openai/gpt-4o", "openai/gpt-4o", false},
      {"  a/b/c \t", "a/b/c", false},
      {"a / b", "a / b", false},
      {"a/b\n", "a/b", false},  // a line feed around the text is trimmed away
      {std::nullopt, std::nullopt, false},
      {"   ", std::nullopt, false},
      {"gpt-4o", std::nullopt, true},
      {"/gpt", std::nullopt, true},
      {"openai/", std::nullopt, true},
      {"inherit", std::nullopt, true},
      // A control character inside could end the document's line and add keys of its own.
      {"a/b\ntools: [Bash]", std::nullopt, true},
      {"a/b\n---", std::nullopt, true},
      {"a/b\rc", std::nullopt, true},
      {std::string("a/b\0c", 5), std::nullopt, true},
      {"a/b\x7f", std::nullopt, true},
      {"a/b\xc2\x85x", std::nullopt, true},  // U+0085
      {"a/b\xc2\xa0x", "a/b\xc2\xa0x", false},  // U+00A0 is no control character
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> in;
    if (c.in) in = *c.in;
    auto r = user_subagents::normalize_model(in);
    if (c.refused) {
      ASSERT_FALSE(r) << *c.in;
      EXPECT_EQ(r.error().message, kModelText);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(SubagentNormalizers, ThinkingClipAndMaxTokens) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> thinking[] = {
      {" High ", "high"}, {"MAX", "max"},     {"xhigh", "xhigh"}, {"Omit", "omit"},
      {"extreme", {}},    {"  ", {}},         {std::nullopt, {}}, {"ＨＩＧＨ", {}},
  };
  for (const auto& [in, out] : thinking) {
    std::optional<std::string_view> v;
    if (in) v = *in;
    EXPECT_EQ(user_subagents::normalize_thinking(v), out) << in.value_or("<none>");
  }

  EXPECT_EQ(user_subagents::clip(std::string(401, 'a')), std::string(400, 'a'));
  EXPECT_EQ(user_subagents::clip("  x y \n"), "x y");
  const std::string wide = std::string(399, 'a') + "é" + "ü";
  EXPECT_EQ(user_subagents::clip(wide), std::string(399, 'a') + "é");  // characters, not bytes

  const std::pair<std::string, std::optional<uint32_t>> tokens[] = {
      {"300000", 200000}, {"0", {}},        {"-5", {}},         {"1e5", {}},
      {"4294967296", {}}, {"4294967295", 200000}, {"+42", 42}, {"++42", {}},
      {"+", {}},          {"", {}},         {"4 2", {}},        {"0042", 42},
  };
  for (const auto& [in, out] : tokens) EXPECT_EQ(user_subagents::parse_max_tokens(in), out) << in;
}

TEST(SubagentFallbacks, NormalizeAndUnquote) {
  EXPECT_EQ(mf::unquote("  \"'a/b'\" "), "a/b");
  EXPECT_EQ(mf::unquote("' a/b '"), "a/b");
  EXPECT_EQ(mf::unquote("\"\""), "");

  EXPECT_EQ(mf::normalize({" a/b ", "c/d", "a/b"}).value(), (Strings{"a/b", "c/d"}));
  EXPECT_EQ(mf::normalize({}).value(), Strings{});
  const std::pair<std::string, const char*> refused[] = {
      {"", kPinText},          {"  ", kPinText},           {"a/\tb", kPinText},
      {"a/b\nc", kPinText},    {"a/\xc2\x9f", kPinText},   {"a/b,c/d", kDelimiterText},
      {"\"a/b", kDelimiterText}, {"a/[b]", kDelimiterText}, {"it's/x", kDelimiterText},
      {"gpt", kModelText},     {"a/", kModelText},
  };
  for (const auto& [entry, text] : refused) {
    auto r = mf::normalize({"ok/one", entry});
    ASSERT_FALSE(r) << entry;
    EXPECT_EQ(r.error().message, text) << entry;
  }
}

TEST(SubagentFallbacks, Parse) {
  const struct {
    const char* label;
    std::string doc;
    std::optional<Strings> out;  // none: refused
  } cases[] = {
      {"inline, quoted, empty item, duplicate",
       "---\nfallbackModels: [\"a/b\", 'c/d', , a/b]\n---\nx\n", Strings{"a/b", "c/d"}},
      {"brackets optional", "---\nfallbackModels: a/b, c/d\n---\n", Strings{"a/b", "c/d"}},
      {"block with a comment and a blank line",
       "---\nfallbackModels:\n  - a/b\n# note\n\n  - \"c/d\"\nname: x\n---\n", Strings{"a/b", "c/d"}},
      {"block items end at another key",
       "---\nfallbackModels:\n- a/b\ntools: [Read]\n- c/d\n---\n", Strings{"a/b"}},
      {"a later key wins", "---\nfallbackModels: [a/b]\nfallback_models: [c/d]\n---\n",
       Strings{"c/d"}},
      {"key spellings", "---\nFallback-Models: [a/b]\n---\n", Strings{"a/b"}},
      {"key with a blank", "---\nfallback models: [a/b]\n---\n", Strings{"a/b"}},
      {"CRLF lines", "---\r\nfallbackModels: [a/b]\r\n---\r\n", Strings{"a/b"}},
      {"no closing line", "---\nfallbackModels: [a/b]\n", Strings{"a/b"}},
      {"stops at the closing line", "---\nname: x\n---\nfallbackModels: [a/b]\n", Strings{}},
      {"no front matter", "fallbackModels: [a/b]\n", Strings{}},
      {"byte order mark", "\xEF\xBB\xBF---\nfallbackModels: [a/b]\n---\n", Strings{}},
      {"empty inline list", "---\nfallbackModels: []\n---\n", Strings{}},
      {"block item of two quotation marks", "---\nfallbackModels:\n  - \"\"\n---\n",
       std::nullopt},
      {"block item with a comma", "---\nfallbackModels:\n  - a/b,c/d\n---\n", std::nullopt},
      {"inline item without provider", "---\nfallbackModels: [gpt]\n---\n", std::nullopt},
      {"a single hyphen ends the block", "---\nfallbackModels:\n-\n- a/b\n---\n", Strings{}},
  };
  for (const auto& c : cases) {
    auto r = mf::parse(c.doc);
    if (!c.out) {
      EXPECT_FALSE(r) << c.label;
    } else {
      ASSERT_TRUE(r) << c.label << ": " << r.error().message;
      EXPECT_EQ(*r, *c.out) << c.label;
    }
  }
}

class SubagentDocuments : public ::testing::Test {
 protected:
  std::optional<UserSubagentRecord> parse(const std::string& doc, const std::string& file = "x.md") {
    return user_subagents::parse_record(dir_.path() / file, doc, store_, "T");
  }

  test_files::TempDir dir_{"velt-subagent-docs"};
  agent_capabilities::CapabilityState store_ =
      agent_capabilities::CapabilityState::load(dir_.path() / "data", "subagents");
};

UserSubagentRecord full_record() {
  UserSubagentRecord r;
  r.id = r.name = "code-reviewer";
  r.description = "Reviews\ncode\r carefully";
  r.tools = {"inherit", "Read"};
  r.model = "openai/gpt-4o";
  r.fallback_models = {"a/b", "c/d"};
  r.thinking_level = "high";
  r.max_tokens = 4096;
  return r;
}

TEST_F(SubagentDocuments, RenderByteForByte) {
  const std::string full = user_subagents::render_document(full_record(), "\n  Look closely.  \n\n");
  EXPECT_EQ(full,
            "---\nname: code-reviewer\ndescription: Reviews code\r carefully\ntools: [inherit, "
            "Read]\nmodel: openai/gpt-4o\nfallbackModels: [a/b, c/d]\nthinkingLevel: high\n"
            "maxTokens: 4096\n---\n\nLook closely.\n");

  UserSubagentRecord plain;
  plain.name = "x";
  plain.description = "D";
  plain.tools = {"Inherit"};
  EXPECT_EQ(user_subagents::render_document(plain, user_subagents::default_body("x")),
            "---\nname: x\ndescription: D\ntools: inherit\n---\n\nDo the work the task names and "
            "report only what the parent needs. Start with the first concrete step for `x`.\n");
}

TEST_F(SubagentDocuments, RoundTrips) {
  // What is written reads back as the same fields, and writing the read record gives the same
  // bytes again.
  std::vector<UserSubagentRecord> records;
  records.push_back(full_record());
  UserSubagentRecord only_inherit;
  only_inherit.id = only_inherit.name = "solo";
  only_inherit.description = "Inherits";
  only_inherit.tools = {"inherit"};
  records.push_back(only_inherit);
  UserSubagentRecord defaults;
  defaults.id = defaults.name = "plain";
  defaults.description = std::string(400, 'd');
  defaults.tools = {"Read", "Glob", "Grep"};
  records.push_back(defaults);

  for (const auto& r : records) {
    const std::string doc = user_subagents::render_document(r, "Body text.");
    auto back = parse(doc);
    ASSERT_TRUE(back) << doc;
    EXPECT_EQ(back->id, r.id);
    EXPECT_EQ(back->name, r.id);
    EXPECT_EQ(back->tools, r.tools);
    EXPECT_EQ(back->model, r.model);
    EXPECT_EQ(back->fallback_models, r.fallback_models);
    EXPECT_EQ(back->thinking_level, r.thinking_level);
    EXPECT_EQ(back->max_tokens, r.max_tokens);
    EXPECT_EQ(back->size_bytes, doc.size());
    EXPECT_EQ(user_subagents::render_document(*back, "Body text."), doc);
  }
  EXPECT_EQ(parse(user_subagents::render_document(full_record(), "b"))->description,
            "Reviews code\r carefully");
}

TEST_F(SubagentDocuments, HandWritten) {
  auto r = parse(
      "---\nname: Code Reviewer\ndescription: \"Checks\"\ntools: read, BASH , fetch\n"
      "model: anything goes\nmaxTokens: 300000\nthinkingLevel: MEDIUM\nother: kept out\n---\n"
      "Body\n",
      "file.md");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "code-reviewer");
  EXPECT_EQ(r->name, "code-reviewer");
  EXPECT_EQ(r->description, "Checks");
  EXPECT_EQ(r->tools, (Strings{"Read", "Bash"}));
  EXPECT_EQ(r->model, "anything goes");  // a read model is kept as written
  EXPECT_EQ(r->max_tokens, 200000u);
  EXPECT_EQ(r->thinking_level, "medium");
  EXPECT_EQ(r->level, "global");
  EXPECT_EQ(r->created_at, "T");
  EXPECT_EQ(r->path, (dir_.path() / "file.md").string());

  auto from_stem = parse("---\ndescription: d\n---\nBody\n", "My Helper.md");
  ASSERT_TRUE(from_stem);
  EXPECT_EQ(from_stem->id, "my-helper");
  EXPECT_EQ(from_stem->tools, (Strings{"Read", "Glob", "Grep"}));
  // A tools list written as an indented block is not read at all: the default tools.
  auto block = parse("---\ndescription: d\ntools:\n  - Bash\n---\nBody\n");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->tools, (Strings{"Read", "Glob", "Grep"}));
  // With a byte order mark the front matter still reads, but the fallbacks do not.
  auto bom = parse("\xEF\xBB\xBF---\ndescription: d\nfallbackModels: [a/b]\n---\nBody\n");
  ASSERT_TRUE(bom);
  EXPECT_TRUE(bom->fallback_models.empty());

  nlohmann::json j = user_subagents::record_to_json(*from_stem);
  EXPECT_FALSE(j.contains("model"));
  EXPECT_FALSE(j.contains("fallbackModels"));
  EXPECT_FALSE(j.contains("thinkingLevel"));
  EXPECT_FALSE(j.contains("maxTokens"));
  EXPECT_EQ(j["scope"], (nlohmann::json{{"mode", "global"}, {"projects", nlohmann::json::array()}}));
  EXPECT_EQ(j["createdAt"], j["updatedAt"]);
}

TEST_F(SubagentDocuments, NotSubagents) {
  const std::pair<const char*, std::string> cases[] = {
      {"blank body", "---\nname: a\ndescription: d\n---\n  \n"},
      {"no description", "---\nname: a\n---\nBody\n"},
      {"blank description", "---\nname: a\ndescription: \"  \"\n---\nBody\n"},
      {"name of punctuation", "---\nname: ?!\ndescription: d\n---\nBody\n"},
      {"name of non-ASCII letters", "---\nname: 日本\ndescription: d\n---\nBody\n"},
      {"empty brackets", "---\nname: a\ndescription: d\ntools: []\n---\nBody\n"},
      {"unknown tools", "---\nname: a\ndescription: d\ntools: [Fetch]\n---\nBody\n"},
      {"quoted JSON list", "---\nname: a\ndescription: d\ntools: [\"Read\"]\n---\nBody\n"},
      {"bad fallback", "---\nname: a\ndescription: d\nfallbackModels:\n  - \"\"\n---\nBody\n"},
  };
  for (const auto& [label, doc] : cases) EXPECT_FALSE(parse(doc)) << label;
  EXPECT_FALSE(parse("---\ndescription: d\n---\nBody\n", std::string("\xff.md"))) << "stem";
}

TEST(SubagentInput, Reader) {
  using nlohmann::json;
  auto in = user_subagents::read_subagent_input(json::parse(
      R"({"id":"x","tools":["Read"],"maxTokens":5,"enabled":false,"model":null,"other":[1]})"));
  ASSERT_TRUE(in) << in.error().message;
  EXPECT_EQ(in->id, "x");
  EXPECT_EQ(in->tools, Strings{"Read"});
  EXPECT_EQ(in->max_tokens, 5u);
  EXPECT_EQ(in->enabled, false);
  EXPECT_FALSE(in->model);

  const std::pair<const char*, const char*> refused[] = {
      {R"({"maxTokens":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"maxTokens":4294967296})", nullptr},
      {R"({"maxTokens":1.0})", nullptr},
      {R"({"tools":["Read",1]})", nullptr},
      {R"({"name":5})", nullptr},
      {R"({"scope":{"projects":[]}})", nullptr},
  };
  for (const auto& [text, message] : refused) {
    auto r = user_subagents::read_subagent_input(json::parse(text));
    ASSERT_FALSE(r) << text;
    if (message) {
      EXPECT_EQ(r.error().message, message);
    }
  }
}

}  // namespace
