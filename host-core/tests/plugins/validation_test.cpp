#include "plugins/manifest/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package_fixture.h"
#include "plugins/provider_kinds.h"

namespace {

namespace mf = plugins::manifest;
namespace v = plugins::validation;
using json::Value;
using Words = std::vector<std::string>;

// Every permission a contribution of the kinds checked here can need.
const Words kAll = {"keyboard.globalShortcut", "agent.extension", "provider.register",
                    "provider.oauth"};

struct ContributionCase {
  std::string name;
  std::string contributes;  // JSON text of the whole block
  Words permissions;
  std::string error;  // empty: passes
};

// One provider entry with one model; `extra` goes before its closing brace.
std::string provider(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":"P","models":[{"id":"m"}])" + extra + "}";
}
std::string providers(const std::string& entries) { return R"({"providers":[)" + entries + "]}"; }
std::string models(const std::string& list) {
  return providers(R"({"id":"p","name":"P","models":)" + list + "}");
}
std::string settings(const std::string& entries) {
  return R"({"commands":[{"id":"cmd.run"},{"title":"no id"},{"id":7}],"settings":[)" + entries +
         "]}";
}
std::string shortcuts(const std::string& entries) {
  return R"({"commands":[{"id":"cmd.run"}],"globalShortcuts":[)" + entries + "]}";
}
std::string repeat(const std::string& item, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out;
}
// Entries of one shape with distinct ids id0, id1, ...
std::string numbered(const std::string& before_id, const std::string& after_id, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += (i ? "," : "") + before_id + "id" + std::to_string(i) + after_id;
  }
  return out;
}

void run_cases(const std::vector<ContributionCase>& cases) {
  // The check never changes the package, so one serves the whole table.
  plugin_fixture::Package pkg;
  pkg.file("skills/a/SKILL.md");
  pkg.file("skills/b.md");
  pkg.file("ext/a.mjs");
  pkg.file("ext/b.ts");
  pkg.link("ext/dangling.js", "nowhere.js");
  test_files::write(pkg.outside() / "outside.md", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.contributes);
    const mf::PluginManifest manifest{.permissions = c.permissions,
                                      .contributes = Value::parse(c.contributes)};
    const auto s = v::validate_contributions(pkg.root(), manifest);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message;
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message, c.error);
    }
  }
}

TEST(ValidateContributions, EntryAndOrderOfKinds) {
  plugin_fixture::Package pkg;
  EXPECT_TRUE(v::validate_contributions(pkg.root(), {}).has_value());  // absent (or null)

  run_cases({
      {"empty object", "{}", {}, ""},
      {"array", "[]", kAll, "PLUGIN_INVALID: contributes must be an object"},
      {"text", R"("x")", kAll, "PLUGIN_INVALID: contributes must be an object"},
      // Settings come first whatever the key order; providers' fault is never reached.
      {"first kind wins", R"({"providers":[{"id":"1"}],"settings":[{"key":"1"}]})", kAll,
       "PLUGIN_INVALID: setting key is missing or invalid"},
      {"shortcuts before skills", R"({"skills":[5],"globalShortcuts":{}})", kAll,
       "PLUGIN_INVALID: contributes.globalShortcuts must be an array"},
      {"skills before extensions", R"({"agentExtensions":[1],"skills":["gone"]})", kAll,
       "PLUGIN_INVALID: skill file missing: gone"},
      {"extensions before providers", R"({"providers":7,"agentExtensions":[1]})", kAll,
       "PLUGIN_INVALID: contributes.agentExtensions entries must be paths"},
      // Keys that name no kind pass whatever they hold.
      {"unknown keys pass", R"({"somethingElse":null,"commands":5,"Themes":7})", {}, ""},
      {"null kind value is present", R"({"settings":null})", kAll,
       "PLUGIN_INVALID: contributes.settings must be an array"},
  });
}

TEST(ValidateContributions, Settings) {
  run_cases({
      {"well formed",
       settings(R"({"key":"a.b-c_1","title":"A","type":"string","secret":"yes"},
                   {"key":"n","title":"N","type":"number","default":"not checked"},
                   {"key":"s","title":"S","type":"select","enum":[{"label":"","value":0},
                       {"label":"t","value":true},{"label":"x","value":"x","extra":[]}]},
                   {"key":"j","title":"J","type":"json","secret":false},
                   {"key":"b","title":"B","type":"boolean"},
                   {"key":"k","title":"K","type":"shortcut","command":"cmd.run",
                    "scope":"plugin","default":"Ctrl+K"},
                   {"key":"k2","title":"K","type":"shortcut","command":"cmd.run","scope":5})"),
       {},
       ""},
      {"not an array",
       R"({"settings":{}})",
       {},
       "PLUGIN_INVALID: contributes.settings must be an array"},
      {"entry not an object",
       settings(R"("a")"),
       {},
       "PLUGIN_INVALID: contributes.settings entry must be an object"},
      {"key missing",
       settings(R"({"title":"A","type":"string"})"),
       {},
       "PLUGIN_INVALID: setting key is missing or invalid"},
      {"key a number",
       settings(R"({"key":1})"),
       {},
       "PLUGIN_INVALID: setting key is missing or invalid"},
      {"key with a digit first",
       settings(R"({"key":"1a"})"),
       {},
       "PLUGIN_INVALID: setting key is missing or invalid"},
      {"key with a blank",
       settings(R"({"key":"a b"})"),
       {},
       "PLUGIN_INVALID: setting key is missing or invalid"},
      {"empty key",
       settings(R"({"key":""})"),
       {},
       "PLUGIN_INVALID: setting key is missing or invalid"},
      {"64-byte key",
       settings(R"({"key":")" + std::string(64, 'a') + R"(","title":"T","type":"json"})"),
       {},
       ""},
      {"65-byte key",
       settings(R"({"key":")" + std::string(65, 'a') + R"("})"),
       {},
       "PLUGIN_INVALID: setting key is missing or invalid"},
      {"non-ASCII key",
       settings(R"({"key":"aé"})"),
       {},
       "PLUGIN_INVALID: setting key is missing or invalid"},
      {"duplicate key",
       settings(R"({"key":"a","title":"A","type":"json"},{"key":"a","title":"A","type":"json"})"),
       {},
       "PLUGIN_INVALID: duplicate setting key a"},
      {"blank title",
       settings(R"({"key":"a","title":" ","type":"json"})"),
       {},
       "PLUGIN_INVALID: setting a requires a title"},
      {"title a number",
       settings(R"({"key":"a","title":1,"type":"json"})"),
       {},
       "PLUGIN_INVALID: setting a requires a title"},
      {"type missing",
       settings(R"({"key":"a","title":"A"})"),
       {},
       "PLUGIN_INVALID: setting a requires a type"},
      {"type unknown",
       settings(R"({"key":"a","title":"A","type":"String"})"),
       {},
       "PLUGIN_INVALID: setting a has unsupported type String"},
      {"secret",
       settings(R"({"key":"a","title":"A","type":"string","secret":true})"),
       {},
       "PLUGIN_INVALID: setting a cannot be secret in this release"},
      {"select without enum",
       settings(R"({"key":"s","title":"S","type":"select"})"),
       {},
       "PLUGIN_INVALID: select setting s requires enum options"},
      {"select with empty enum",
       settings(R"({"key":"s","title":"S","type":"select","enum":[]})"),
       {},
       "PLUGIN_INVALID: select setting s requires enum options"},
      {"select enum an object",
       settings(R"({"key":"s","title":"S","type":"select","enum":{"label":"a","value":1}})"),
       {},
       "PLUGIN_INVALID: select setting s requires enum options"},
      {"option value null",
       settings(R"({"key":"s","title":"S","type":"select","enum":[{"label":"a","value":null}]})"),
       {},
       "PLUGIN_INVALID: select setting s has an invalid enum option"},
      {"option value missing",
       settings(R"({"key":"s","title":"S","type":"select","enum":[{"label":"a"}]})"),
       {},
       "PLUGIN_INVALID: select setting s has an invalid enum option"},
      {"option value an array",
       settings(R"({"key":"s","title":"S","type":"select","enum":[{"label":"a","value":[]}]})"),
       {},
       "PLUGIN_INVALID: select setting s has an invalid enum option"},
      {"option label a number",
       settings(R"({"key":"s","title":"S","type":"select","enum":[{"label":1,"value":1}]})"),
       {},
       "PLUGIN_INVALID: select setting s has an invalid enum option"},
      {"option not an object",
       settings(R"({"key":"s","title":"S","type":"select","enum":["a"]})"),
       {},
       "PLUGIN_INVALID: select setting s has an invalid enum option"},
      {"shortcut scope global",
       settings(
           R"({"key":"k","title":"K","type":"shortcut","scope":"global","command":"cmd.run"})"),
       {},
       "PLUGIN_INVALID: setting k only supports the plugin shortcut scope"},
      {"shortcut without command",
       settings(R"({"key":"k","title":"K","type":"shortcut"})"),
       {},
       "PLUGIN_INVALID: shortcut setting k requires a command"},
      {"shortcut blank command",
       settings(R"({"key":"k","title":"K","type":"shortcut","command":" "})"),
       {},
       "PLUGIN_INVALID: shortcut setting k requires a command"},
      // The setting's command is compared as written.
      {"shortcut command with blanks",
       settings(R"({"key":"k","title":"K","type":"shortcut","command":" cmd.run "})"),
       {},
       "PLUGIN_INVALID: shortcut setting k references an undeclared command"},
      {"shortcut command undeclared",
       settings(R"({"key":"k","title":"K","type":"shortcut","command":"no id"})"),
       {},
       "PLUGIN_INVALID: shortcut setting k references an undeclared command"},
      {"no commands declared",
       R"({"settings":[{"key":"k","title":"K","type":"shortcut","command":"cmd.run"}]})",
       {},
       "PLUGIN_INVALID: shortcut setting k references an undeclared command"},
      {"shortcut default null",
       settings(R"({"key":"k","title":"K","type":"shortcut","command":"cmd.run","default":null})"),
       {},
       "PLUGIN_INVALID: shortcut setting k has an invalid default"},
      {"shortcut default without modifier",
       settings(R"({"key":"k","title":"K","type":"shortcut","command":"cmd.run","default":"K"})"),
       {},
       "PLUGIN_INVALID: shortcut setting k has an invalid default"},
      {"many settings, no limit",
       settings(numbered(R"({"key":")", R"(","title":"T","type":"json"})", 100)),
       {},
       ""},
  });
}

TEST(ValidateContributions, GlobalShortcuts) {
  run_cases({
      {"empty array needs no permission", R"({"globalShortcuts":[]})", {}, ""},
      {"well formed",
       shortcuts(R"({"id":"a.b-c_1","command":" cmd.run ","default":"Mod+Shift+ArrowUp"},
                    {"id":"b","command":"cmd.run"})"),
       {"keyboard.globalShortcut"},
       ""},
      {"not an array",
       R"({"globalShortcuts":"x"})",
       {},
       "PLUGIN_INVALID: contributes.globalShortcuts must be an array"},
      // The count is judged before the permission.
      {"nine entries",
       shortcuts(repeat("1", 9)),
       {},
       "PLUGIN_INVALID: contributes.globalShortcuts allows at most 8 entries"},
      {"eight entries",
       shortcuts(numbered(R"({"id":")", R"(","command":"cmd.run"})", 8)),
       {"keyboard.globalShortcut"},
       ""},
      {"no permission",
       shortcuts(R"({"id":"a","command":"cmd.run"})"),
       {"ui.panel"},
       "PLUGIN_INVALID: global shortcuts require the keyboard.globalShortcut permission"},
      {"permission in another case",
       shortcuts(R"({"id":"a","command":"cmd.run"})"),
       {"keyboard.globalshortcut", "keyboard.globalShortcut "},
       "PLUGIN_INVALID: global shortcuts require the keyboard.globalShortcut permission"},
      {"entry not an object",
       shortcuts("[]"),
       {"keyboard.globalShortcut"},
       "PLUGIN_INVALID: contributes.globalShortcuts entry must be an object"},
      {"id invalid",
       shortcuts(R"({"id":"_a","command":"cmd.run"})"),
       {"keyboard.globalShortcut"},
       "PLUGIN_INVALID: global shortcut id is missing or invalid"},
      {"duplicate id",
       shortcuts(R"({"id":"a","command":"cmd.run"},{"id":"a","command":"cmd.run"})"),
       {"keyboard.globalShortcut"},
       "PLUGIN_INVALID: duplicate global shortcut id a"},
      {"no command",
       shortcuts(R"({"id":"a","command":""})"),
       {"keyboard.globalShortcut"},
       "PLUGIN_INVALID: global shortcut a requires a command"},
      {"undeclared command",
       shortcuts(R"({"id":"a","command":"cmd.other"})"),
       {"keyboard.globalShortcut"},
       "PLUGIN_INVALID: global shortcut a references an undeclared command"},
      {"invalid default",
       shortcuts(R"({"id":"a","command":"cmd.run","default":"Cmd+K"})"),
       {"keyboard.globalShortcut"},
       "PLUGIN_INVALID: global shortcut a has an invalid default"},
  });
}

TEST(ValidateContributions, SkillsAndAgentExtensions) {
  run_cases({
      {"skills by text and object, file or folder",
       R"({"skills":["skills/a",{"path":"skills/b.md","name":"x"},"./skills//a/SKILL.md"]})",
       {},
       ""},
      {"skills not an array",
       R"({"skills":"skills/a"})",
       {},
       "PLUGIN_INVALID: contributes.skills must be an array"},
      {"skill object without path",
       R"({"skills":[{"file":"skills/a"}]})",
       {},
       "PLUGIN_INVALID: contributes.skills entry needs path"},
      {"skill path a number",
       R"({"skills":[{"path":5}]})",
       {},
       "PLUGIN_INVALID: contributes.skills entry needs path"},
      {"skill a number",
       R"({"skills":[5]})",
       {},
       "PLUGIN_INVALID: contributes.skills entry must be a string or object"},
      {"skill missing",
       R"({"skills":["skills/c.md"]})",
       {},
       "PLUGIN_INVALID: skill file missing: skills/c.md"},
      {"skill climbing out",
       R"({"skills":["../outside.md"]})",
       {},
       "PLUGIN_INVALID: path traversal is not allowed"},
      {"skill absolute",
       R"({"skills":["C:\\skills"]})",
       {},
       "PLUGIN_INVALID: absolute paths are not allowed"},
      {"extensions", R"({"agentExtensions":["ext/a.mjs","ext\\b.ts"]})", {"agent.extension"}, ""},
      {"extensions empty", R"({"agentExtensions":[]})", {}, ""},
      {"nine extensions",
       R"({"agentExtensions":[)" + repeat("1", 9) + "]}",
       {},
       "PLUGIN_INVALID: contributes.agentExtensions allows at most 8 entries"},
      {"extension without permission",
       R"({"agentExtensions":["ext/a.mjs"]})",
       {},
       "PLUGIN_INVALID: agent extensions require the agent.extension permission"},
      {"extension not a text",
       R"({"agentExtensions":[{"path":"ext/a.mjs"}]})",
       {"agent.extension"},
       "PLUGIN_INVALID: contributes.agentExtensions entries must be paths"},
      {"extension upper-case TS",
       R"({"agentExtensions":["ext/B.TS"]})",
       {"agent.extension"},
       "PLUGIN_INVALID: contributes.agentExtensions entries must be .ts or .js files"},
      {"extension missing",
       R"({"agentExtensions":["ext/c.js"]})",
       {"agent.extension"},
       "PLUGIN_INVALID: agent extension file missing: ext/c.js"},
      {"extension dangling link",
       R"({"agentExtensions":["ext/dangling.js"]})",
       {"agent.extension"},
       "PLUGIN_INVALID: agent extension file missing: ext/dangling.js"},
      {"extension climbing out",
       R"({"agentExtensions":["ext/../../x.js"]})",
       {"agent.extension"},
       "PLUGIN_INVALID: path traversal is not allowed"},
  });
}

TEST(ValidateContributions, Providers) {
  run_cases({
      {"well formed",
       providers(provider("p-1_x", R"(,"apiStyle":"anthropic_messages","authKind":"none",)"
                                   R"("baseUrl":"http://")") +
                 "," + provider("q", R"(,"authKind":"oauth","baseUrl":"https://x","oauth":{})")),
       {"provider.register", "provider.oauth"},
       ""},
      {"empty array needs no permission", R"({"providers":[]})", {}, ""},
      {"not an array",
       R"({"providers":{}})",
       {},
       "PLUGIN_INVALID: contributes.providers must be an array"},
      {"nine providers",
       providers(repeat("1", 9)),
       {},
       "PLUGIN_INVALID: contributes.providers allows at most 8 entries"},
      {"no permission",
       providers(provider("p")),
       {},
       "PLUGIN_INVALID: contributes.providers require the provider.register permission"},
      {"entry not an object", providers("[]"), kAll,
       "PLUGIN_INVALID: contributes.providers entry must be an object"},
      {"id with a dot", providers(provider("p.x")), kAll,
       "PLUGIN_INVALID: provider declaration id is missing or invalid"},
      {"id missing", providers(R"({"name":"P"})"), kAll,
       "PLUGIN_INVALID: provider declaration id is missing or invalid"},
      {"duplicate id", providers(provider("p") + "," + provider("p")), kAll,
       "PLUGIN_INVALID: duplicate provider declaration id p"},
      {"blank name", providers(R"({"id":"p","name":"  "})"), kAll,
       "PLUGIN_INVALID: provider p requires a name"},
      {"apiStyle null", providers(provider("p", R"(,"apiStyle":null)")), kAll,
       "PLUGIN_INVALID: provider p apiStyle must be a string"},
      {"apiStyle unknown", providers(provider("p", R"(,"apiStyle":"Responses")")), kAll,
       "PLUGIN_INVALID: provider p has unsupported apiStyle Responses"},
      // No text authKind counts as api_key.
      {"authKind a number", providers(provider("p", R"(,"authKind":3)")), kAll, ""},
      {"authKind OAuth", providers(provider("p", R"(,"authKind":"OAuth")")), kAll,
       "PLUGIN_INVALID: provider p has unsupported authKind OAuth"},
      // The OAuth rules run before baseUrl and models.
      {"oauth block on api_key", providers(R"({"id":"p","name":"P","oauth":{},"models":7})"), kAll,
       "PLUGIN_INVALID: provider p oauth metadata requires authKind oauth"},
      {"baseUrl upper-case scheme", providers(provider("p", R"(,"baseUrl":"HTTPS://x")")), kAll,
       "PLUGIN_INVALID: provider p baseUrl must be an http(s) URL"},
      {"baseUrl ftp after OAuth",
       providers(provider("p", R"(,"authKind":"oauth","baseUrl":"ftp://x")")), kAll,
       "PLUGIN_INVALID: provider p baseUrl must be an http(s) URL"},
      {"baseUrl a number is ignored", providers(provider("p", R"(,"baseUrl":5)")), kAll, ""},
      {"models missing", providers(R"({"id":"p","name":"P"})"), kAll,
       "PLUGIN_INVALID: provider p requires models"},
      {"models null", providers(R"({"id":"p","name":"P","models":null})"), kAll,
       "PLUGIN_INVALID: contributes.providers.models must be an array"},
      {"no models", models("[]"), kAll, "PLUGIN_INVALID: provider p declares 1 to 64 models"},
      {"64 models", models("[" + numbered(R"({"id":")", R"("})", 64) + "]"), kAll, ""},
      {"65 models", models("[" + numbered(R"({"id":")", R"("})", 65) + "]"), kAll,
       "PLUGIN_INVALID: provider p declares 1 to 64 models"},
      {"model not an object", models(R"(["m"])"), kAll,
       "PLUGIN_INVALID: provider p model entries must be objects"},
      {"model id blank", models(R"([{"id":" "}])"), kAll,
       "PLUGIN_INVALID: provider p has a model without a valid id"},
      {"model id 256 bytes", models(R"([{"id":" )" + std::string(256, 'm') + R"( "}])"), kAll, ""},
      {"model id 257 bytes", models(R"([{"id":")" + std::string(257, 'm') + R"("}])"), kAll,
       "PLUGIN_INVALID: provider p has a model without a valid id"},
      {"thinking levels not all texts", models(R"([{"id":" m ","thinkingLevels":["low",1]}])"),
       kAll, "PLUGIN_INVALID: provider p model m thinkingLevels must be an array of strings"},
      {"thinking levels null", models(R"([{"id":"m","thinkingLevels":null}])"), kAll,
       "PLUGIN_INVALID: provider p model m thinkingLevels must be an array of strings"},
      {"default thinking level a number",
       models(R"([{"id":"m","thinkingLevels":["x"],"defaultThinkingLevel":1}])"), kAll,
       "PLUGIN_INVALID: provider p model m defaultThinkingLevel must be a string"},
      {"model twice after trimming", models(R"([{"id":"a"},{"id":" a\t"}])"), kAll,
       "PLUGIN_INVALID: provider p declares model a twice"},
  });
}

TEST(ValidateContributions, SharedRules) {
  struct IdCase {
    std::string id;
    bool contrib, key;
  };
  const std::vector<IdCase> ids = {
      {"a", true, true},
      {"a.b-c_1", false, true},
      {"A9_-", true, true},
      {"", false, false},
      {"1a", false, false},
      {"_a", false, false},
      {"a b", false, false},
      {"é", false, false},
      {"aé", false, false},
      {std::string(64, 'x'), true, true},
      {std::string(65, 'x'), false, false},
  };
  for (const auto& c : ids) {
    EXPECT_EQ(v::is_contrib_id(c.id), c.contrib) << c.id;
    EXPECT_EQ(v::is_key_id(c.id), c.key) << c.id;
  }

  EXPECT_TRUE(v::require_permission({"a", "b"}, "b", "things").has_value());
  EXPECT_EQ(v::require_permission({"B", " b"}, "b", "things").error().message,
            "PLUGIN_INVALID: things require the b permission");

  EXPECT_TRUE(v::array_of(Value::array(), "x").has_value());
  EXPECT_EQ(v::array_of(Value(nullptr), "mcp server args").error().message,
            "PLUGIN_INVALID: mcp server args must be an array");
}

TEST(ShortcutShape, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Ctrl+K", true},
      {"Mod+Shift+ArrowUp", true},
      {"Alt+F12", true},
      {"F5", true},
      {"F01", true},
      {"F12", true},
      {"Ctrl+Ctrl+1", true},
      {"Ctrl++K", true},
      {"+Ctrl+K+", true},
      {"Shift+Alt+Mod+Ctrl+BracketRight", true},
      {"Ctrl+F", true},
      {"Ctrl+Backquote", true},
      // Refused.
      {"K", false},
      {"Ctrl", false},
      {"Tab", false},
      {"Ctrl+F13", false},
      {"Ctrl+F0", false},
      {"F-1", false},
      {"F", false},
      {"F256", false},
      {"F+5", false},
      {"ctrl+K", false},
      {"Ctrl+Escape", false},
      {"Cmd+K", false},
      {"Ctrl+ K", false},
      {"Ctrl +K", false},
      {"Ctrl+k ", false},
      {"Ctrl+KK", false},
      {"Ctrl+é", false},
      {"", false},
      {"+", false},
      {"++", false},
      {"Ctrl+arrowup", false},
  };
  for (const auto& [text, shape] : cases)
    EXPECT_EQ(v::is_shortcut_shape(Value(text)), shape) << text;
  for (const char* other : {"5", "null", "[\"Ctrl+K\"]", "{\"key\":\"K\"}", "true"}) {
    EXPECT_FALSE(v::is_shortcut_shape(Value::parse(other))) << other;
  }
}

TEST(ProviderKinds, ExactLists) {
  for (const char* style :
       {"responses", "opencode_go", "tarn_messages", "chat_completions", "anthropic_messages",
        "google_generative_ai", "openai_codex_responses"}) {
    EXPECT_TRUE(plugins::providers::is_known_api_style(style)) << style;
  }
  for (const char* style : {"", "Responses", " responses", "openai", "anthropic"}) {
    EXPECT_FALSE(plugins::providers::is_known_api_style(style)) << style;
  }
  for (const char* kind : {"none", "oauth", "api_key"}) {
    EXPECT_TRUE(plugins::providers::is_known_auth_kind(kind)) << kind;
  }
  for (const char* kind : {"", "OAuth", "apikey", "api_key "}) {
    EXPECT_FALSE(plugins::providers::is_known_auth_kind(kind)) << kind;
  }
}

}  // namespace
