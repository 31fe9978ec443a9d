#include "app/settings.h"

#include <gtest/gtest.h>

namespace settings_test {

using nlohmann::json;

namespace {

std::string check(const json& value) {
  auto e = rpc::validate_settings_value(value, "/data");
  if (!e) return "ok";
  return std::to_string(e->code) + " " + e->error_code.value_or("") + " " + e->message;
}

}  // namespace

TEST(Settings, ValidationTable) {
  const std::string big(8001, 'x');
  struct Case { json value; std::string expect; } cases[] = {
      {json::object(), "ok"},
      {json(5), "ok"},
      {{{"networkPolicy", nullptr}}, "ok"},
      {{{"networkPolicy", 3}}, "1002 INVALID_PARAMS networkPolicy must be an object"},
      {{{"networkPolicy", {{"mode", "open"}}}},
       "1002 INVALID_PARAMS networkPolicy.mode must be relaxed or strict"},
      {{{"networkPolicy", {{"insecureNoticeAcknowledged", "yes"}}}},
       "1002 INVALID_PARAMS insecureNoticeAcknowledged must be a boolean"},
      {{{"media", 1}}, "1002 INVALID_PARAMS media must be an object"},
      {{{"media", {{"image", 1}}}}, "1002 INVALID_PARAMS media selection must be an object"},
      {{{"media", {{"image", {{"mode", "x"}}}}}}, "1002 INVALID_PARAMS media.mode is invalid"},
      {{{"media", {{"video", json::object()}}}}, "1002 INVALID_PARAMS media.mode is invalid"},
      {{{"media", {{"image", {{"mode", "auto"}, {"model", {{"providerId", " "}, {"modelId", "m"}}}}}}}},
       "1002 INVALID_PARAMS invalid media model"},
      {{{"media", {{"image", {{"mode", "auto"}, {"fallback", {{"providerId", "p"}, {"modelId", std::string(257, 'm')}}}}}}}},
       "1002 INVALID_PARAMS invalid media model"},
      {{{"media", {{"image", {{"mode", "manual"}, {"model", {{"providerId", "p"}, {"modelId", "m"}}}}}}}},
       "ok"},
      {{{"promptEnhancementUserTemplate", 1}},
       "1002 INVALID_PARAMS promptEnhancementUserTemplate must be a string"},
      {{{"promptEnhancementUserTemplate", "   "}}, "ok"},
      {{{"promptEnhancementUserTemplate", "no marker"}},
       "1002 INVALID_PARAMS promptEnhancementUserTemplate must contain {{draft}}"},
      {{{"promptEnhancementUserTemplate", big}},
       "1002 INVALID_PARAMS promptEnhancementUserTemplate must not exceed 8000 characters"},
      {{{"updatePreference", nullptr}},
       "1002 INVALID_PARAMS updatePreference must be automatic or manual"},
      {{{"updatePreference", "manual"}}, "ok"},
      {{{"lastNotifiedUpdateVersion", 1}},
       "1002 INVALID_PARAMS lastNotifiedUpdateVersion must be a non-empty string"},
      {{{"lastNotifiedUpdateVersion", " "}},
       "1002 INVALID_PARAMS lastNotifiedUpdateVersion must contain 1 to 128 characters"},
      {{{"updateDismissedVersion", nullptr}}, "ok"},
      {{{"updateDismissedVersion", 2}},
       "1002 INVALID_PARAMS updateDismissedVersion must be a string or null"},
      {{{"updateDismissedVersion", std::string(129, 'v')}},
       "1002 INVALID_PARAMS updateDismissedVersion must contain 1 to 128 characters"},
      {{{"computerUseEnabled", nullptr}}, "1002 INVALID_PARAMS computerUseEnabled must be a boolean"},
      {{{"keepAwakeWhileRunning", 1}}, "1002 INVALID_PARAMS keepAwakeWhileRunning must be a boolean"},
      {{{"infiniteProviderRetry", "true"}},
       "1002 INVALID_PARAMS infiniteProviderRetry must be a boolean"},
      {{{"largePasteThreshold", 0}},
       "1002 INVALID_PARAMS largePasteThreshold must be between 1 and 1000000"},
      {{{"largePasteThreshold", 2.5}}, "1002 INVALID_PARAMS largePasteThreshold must be an integer"},
      {{{"largePasteThreshold", 1000000}}, "ok"},
      {{{"terminalShell", "zsh"}},
       "1002 INVALID_PARAMS terminalShell must be system or an absolute path"},
      {{{"defaultCommandShell", 1}},
       "1002 COMMAND_SHELL_INVALID defaultCommandShell must be a supported command shell ID"},
      {{{"defaultCommandShell", "zsh"}},
       "1002 COMMAND_SHELL_INVALID unknown command shell ID 'zsh'"},
      {{{"defaultCommandShell", "cmd"}},
       "1002 COMMAND_SHELL_INVALID command shell ID 'cmd' is unavailable on this platform"},
      {{{"defaultCommandShell", "bash"}}, "ok"},
      {{{"shellSandbox", {{"writableRoots", {"/srv/w"}}}}}, "ok"},
      {{{"shellSandbox", {{"writableRoots", {"/data/sessions"}}}}},
       "1002 INVALID_PARAMS shellSandbox.writableRoots must not lie inside a denied path: "
       "/data/sessions is inside /data"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.value), c.expect) << c.value.dump();
}

TEST(Settings, ValidationStopsAtFirstFailureInOrder) {
  json v = {{"largePasteThreshold", 0}, {"networkPolicy", 1}};
  EXPECT_EQ(check(v), "1002 INVALID_PARAMS networkPolicy must be an object");
}

TEST(Settings, Normalisation) {
  struct Case { json in; json out; } cases[] = {
      {json::object(), {{"defaultCommandShell", "bash"}, {"largePasteThreshold", 600}}},
      {{{"defaultMode", "chat"}},
       {{"defaultMode", "plan"}, {"defaultCommandShell", "bash"}, {"largePasteThreshold", 600}}},
      {{{"largePasteThreshold", 0}, {"defaultCommandShell", "zsh"}},
       {{"defaultCommandShell", "bash"}, {"largePasteThreshold", 600}}},
      {{{"defaultCommandShell", "cmd"}, {"largePasteThreshold", 5}},
       {{"defaultCommandShell", "cmd"}, {"largePasteThreshold", 5}}},
      {{{"planApprovalPermissionMode", "x"}, {"promptEnhancementSystemPrompt", "y"},
        {"terminalShell", "zsh"}, {"promptEnhancementUserTemplate", "  "}},
       {{"defaultCommandShell", "bash"}, {"largePasteThreshold", 600}}},
      {{{"promptEnhancementUserTemplate", "a {{draft}}"}},
       {{"promptEnhancementUserTemplate", "a {{draft}}"}, {"defaultCommandShell", "bash"},
        {"largePasteThreshold", 600}}},
      {{{"networkPolicy", {{"allowInsecureUserEndpoints", false}}}},
       {{"networkPolicy", {{"mode", "strict"}}}, {"defaultCommandShell", "bash"},
        {"largePasteThreshold", 600}}},
      {{{"networkPolicy", {{"mode", "relaxed"}, {"insecureNoticeAcknowledged", false}, {"x", 1}}}},
       {{"networkPolicy", {{"mode", "relaxed"}}}, {"defaultCommandShell", "bash"},
        {"largePasteThreshold", 600}}},
      {{{"networkPolicy", {{"insecureNoticeAcknowledged", true}}}},
       {{"networkPolicy", {{"mode", "relaxed"}, {"insecureNoticeAcknowledged", true}}},
        {"defaultCommandShell", "bash"}, {"largePasteThreshold", 600}}},
      {{{"networkPolicy", "strict"}},
       {{"networkPolicy", {{"mode", "relaxed"}}}, {"defaultCommandShell", "bash"},
        {"largePasteThreshold", 600}}},
      {{{"networkPolicy", nullptr}},
       {{"networkPolicy", nullptr}, {"defaultCommandShell", "bash"}, {"largePasteThreshold", 600}}},
      // Kept as stored, even failing its checks: it must not turn into the looser defaults.
      {{{"shellSandbox", {{"writableRoots", {"/data/x"}}}}},
       {{"shellSandbox", {{"writableRoots", {"/data/x"}}}}, {"defaultCommandShell", "bash"},
        {"largePasteThreshold", 600}}},
      {{{"shellSandbox", {{"network", false}}}},
       {{"shellSandbox", {{"network", false}}}, {"defaultCommandShell", "bash"},
        {"largePasteThreshold", 600}}},
      {json::array(), json::array()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rpc::normalize_settings_value(c.in).dump(), c.out.dump()) << c.in.dump();
}

// The answer leaves out a shellSandbox that fails its checks (the stored one stays), and only that.
TEST(Settings, AnswerLeavesOutAnInvalidShellSandbox) {
  const json rest = {{"theme", "light"}, {"language", "fr"}};
  struct Case { json sandbox; bool answered; } cases[] = {
      {{{"network", false}}, true},
      {{{"mode", "off"}, {"writableRoots", {"/srv/w"}}}, true},
      {{{"writableRoots", {"/data/x"}}}, false},
      {{{"mode", "readonly"}}, false},
      {json("off"), false},
  };
  for (const auto& c : cases) {
    json in = rest;
    in["shellSandbox"] = c.sandbox;
    json expected = c.answered ? in : rest;
    EXPECT_EQ(rpc::settings_answer(in, "/data"), expected) << c.sandbox.dump();
  }
  EXPECT_EQ(rpc::settings_answer(rest, "/data"), rest);
  EXPECT_EQ(rpc::settings_answer(json::array({1}), "/data"), json::array({1}));
}

TEST(Settings, DefaultObjectNormalisesToItself) {
  json d = rpc::default_settings_value();
  EXPECT_EQ(rpc::normalize_settings_value(d), d);
  EXPECT_EQ(d.size(), 7u);
}

TEST(Settings, MergeReplacesTopLevelMembersOnly) {
  json stored = {{"theme", "dark"}, {"contextCompaction", {{"enabled", true}, {"reserveTokens", 1}}}};
  json merged = rpc::merge_settings_value(stored, {{"contextCompaction", {{"enabled", false}}},
                                                   {"language", nullptr}});
  EXPECT_EQ(merged, (json{{"theme", "dark"},
                          {"contextCompaction", {{"enabled", false}}},
                          {"language", nullptr}}));
  EXPECT_EQ(rpc::merge_settings_value(std::nullopt, {{"theme", "light"}}),
            (json{{"theme", "light"}}));
  EXPECT_EQ(rpc::merge_settings_value(json(3), {{"a", 1}}), (json{{"a", 1}}));
  EXPECT_EQ(rpc::merge_settings_value(stored, json(nullptr)), json(nullptr));
}

TEST(Settings, EffectiveShell) {
  EXPECT_EQ(rpc::effective_command_shell_id(std::nullopt), "bash");
  EXPECT_EQ(rpc::effective_command_shell_id(json{{"defaultCommandShell", "cmd"}}), "bash");
}

}  // namespace settings_test
