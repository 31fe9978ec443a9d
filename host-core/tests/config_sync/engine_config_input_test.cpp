// Turning configure params into the stored sync configuration: defaults of a first
// configuration, the overlay on a previous record, trimming, the mode and category rules, the
// error order.
#include "config_sync/engine/config_input.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config_sync/engine_fixture.h"
#include "text/uuid.h"

namespace {

using namespace engine_test;

json::Value P(const char* text) { return json::Value::parse(text); }

// A previous record after a failed run, with every carried-over field set.
ce::StoredConfig previous_record() {
  ce::StoredConfig c = full_config();
  c.endpoint = "https://old.example.test/dav";
  c.username = "bob";
  c.directory = "old";
  c.device_label = "Old label";
  c.automatic_sync = false;
  c.include_memory = false;
  c.include_secrets = false;
  c.categories = {{"credentials", false}, {"memory", false}, {"plugins", false},
                  {"skills", true}, {"legacy", true}};
  return c;
}

const std::map<std::string, bool> kDefaultCategories = {
    {"application", true}, {"automation", true}, {"credentials", false}, {"instructions", true},
    {"mcp", true},         {"memory", false},    {"plugins", true},      {"projects", true},
    {"providers", true},   {"skills", true},     {"subagents", true}};

TEST(ConfigInput, BuildsTheRecordFromParamsAndThePreviousRecord) {
  const auto new_header = sample_header("3f2e1d0c-0000-4000-8000-000000000001");
  struct Case {
    const char* name;
    std::optional<ce::StoredConfig> previous;
    json::Value params;
    // Applied to the expected record, which starts as `base_expected`.
    std::function<void(ce::StoredConfig&)> expect;
  };

  // What a first configuration with only an endpoint gives (the device id is checked apart).
  ce::StoredConfig first = {};
  first.format = "velt-config-sync";
  first.version = 1;
  first.endpoint = "https://dav.example.test/";
  first.device_label = "This device";
  first.remote_mode = ce::RemoteMode::Strict;
  first.categories = kDefaultCategories;
  first.automatic_sync = true;
  first.enabled = true;
  first.vault_id = new_header.vault_id;
  first.vault_header = new_header;

  // What a previous record with no params gives: everything carried over, error fields cleared.
  ce::StoredConfig carried = previous_record();
  carried.last_error.reset();
  carried.last_error_code.reset();
  carried.vault_id = new_header.vault_id;
  carried.vault_header = new_header;
  carried.enabled = true;

  const std::vector<Case> cases = {
      {"first configuration, endpoint only", std::nullopt,
       P(R"({"endpoint":" https://dav.example.test/ "})"), [&](ce::StoredConfig& e) { e = first; }},
      {"first configuration, every key",
       std::nullopt,
       P(R"({"endpoint":"https://dav.example.test/","username":"\u3000alice\t",
             "directory":" sync ","deviceLabel":"\u00a0Mac\u2003","includeMemory":true,
             "includeSecrets":true,"remoteMode":"appendOnly","automaticSync":false,
             "categories":{"plugins":false},"password":"ignored","backupPassword":"ignored"})"),
       [&](ce::StoredConfig& e) {
         e = first;
         e.username = "alice";
         e.directory = "sync";
         e.device_label = "Mac";
         e.include_memory = true;
         e.include_secrets = true;
         e.remote_mode = ce::RemoteMode::AppendOnly;
         e.automatic_sync = false;
         e.categories["plugins"] = false;
         e.categories["memory"] = true;
         e.categories["credentials"] = true;
       }},
      {"previous record, no params", previous_record(), P("{}"),
       [&](ce::StoredConfig& e) { e = carried; }},
      {"params that are not an object", previous_record(), P(R"(["endpoint","x"])"),
       [&](ce::StoredConfig& e) { e = carried; }},
      {"params a string", previous_record(), P(R"("https://x.test/")"),
       [&](ce::StoredConfig& e) { e = carried; }},
      {"null and numeric endpoint keep the previous one", previous_record(),
       P(R"({"endpoint":null,"deviceLabel":7,"username":false,"includeMemory":"yes"})"),
       [&](ce::StoredConfig& e) { e = carried; }},
      {"empty username and directory are kept empty", previous_record(),
       P(R"({"username":"","directory":"  "})"),
       [&](ce::StoredConfig& e) {
         e = carried;
         e.username = "";
         e.directory = "";
       }},
      {"numeric mode keeps the previous mode", previous_record(), P(R"({"remoteMode":1})"),
       [&](ce::StoredConfig& e) { e = carried; }},
      {"mode strict over appendOnly", previous_record(), P(R"({"remoteMode":"strict"})"),
       [&](ce::StoredConfig& e) {
         e = carried;
         e.remote_mode = ce::RemoteMode::Strict;
       }},
      {"categories cannot set credentials or memory against the flags", previous_record(),
       P(R"({"categories":{"credentials":true,"memory":true}})"),
       [&](ce::StoredConfig& e) { e = carried; }},
      {"the flags set credentials and memory", previous_record(),
       P(R"({"includeSecrets":true,"includeMemory":true,"categories":{"memory":false}})"),
       [&](ce::StoredConfig& e) {
         e = carried;
         e.include_secrets = true;
         e.include_memory = true;
         e.categories["credentials"] = true;
         e.categories["memory"] = true;
       }},
      {"non-boolean values and unknown names pass over", previous_record(),
       P(R"({"categories":{"plugins":"true","weather":false,"Skills":false,"skills":null}})"),
       [&](ce::StoredConfig& e) { e = carried; }},
      {"one category changes only itself", previous_record(),
       P(R"({"categories":{"skills":false}})"),
       [&](ce::StoredConfig& e) {
         e = carried;
         e.categories["skills"] = false;
       }},
      {"categories not an object change nothing", previous_record(),
       P(R"({"categories":["skills"]})"), [&](ce::StoredConfig& e) { e = carried; }},
      {"an empty previous map stays empty but for the two flags",
       [] {
         auto p = previous_record();
         p.categories.clear();
         return p;
       }(),
       P("{}"),
       [&](ce::StoredConfig& e) {
         e = carried;
         e.categories = {{"credentials", false}, {"memory", false}};
       }},
      {"paused is carried over and no param sets it",
       [] {
         auto p = previous_record();
         p.paused = true;
         return p;
       }(),
       P(R"({"paused":false,"enabled":false})"),
       [&](ce::StoredConfig& e) {
         e = carried;
         e.paused = true;
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ce::config_from_input(c.previous, c.params, new_header);
    ASSERT_TRUE(got) << got.error().message;
    ce::StoredConfig expected;
    c.expect(expected);
    if (!c.previous) {
      EXPECT_TRUE(text::is_uuid_v4_text(got->device_id)) << got->device_id;
      expected.device_id = got->device_id;
    }
    EXPECT_EQ(*got, expected);
  }
}

TEST(ConfigInput, ReconfiguringKeepsTheRetrySchedule) {
  const auto prev = previous_record();
  ASSERT_TRUE(prev.last_error && prev.last_error_code);
  auto got = ce::config_from_input(prev, P(R"({"endpoint":"https://new.test/"})"),
                                   sample_header("v2"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(got->last_error);
  EXPECT_FALSE(got->last_error_code);
  EXPECT_EQ(got->retry_count, prev.retry_count);
  EXPECT_EQ(got->next_retry_at, prev.next_retry_at);
  EXPECT_EQ(got->missing_object_status, prev.missing_object_status);
  EXPECT_EQ(got->device_id, prev.device_id);
  EXPECT_EQ(got->vault_id, "v2");
  EXPECT_EQ(got->vault_header.vault_id, "v2");
  EXPECT_EQ(got->endpoint, "https://new.test/");
}

TEST(ConfigInput, DeviceIdIsKeptOrMade) {
  auto with_id = previous_record();
  auto kept = ce::config_from_input(with_id, P("{}"), sample_header("v"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->device_id, with_id.device_id);

  auto without_id = previous_record();
  without_id.device_id = "";
  auto made = ce::config_from_input(without_id, P("{}"), sample_header("v"));
  auto made_again = ce::config_from_input(without_id, P("{}"), sample_header("v"));
  ASSERT_TRUE(made && made_again);
  EXPECT_TRUE(text::is_uuid_v4_text(made->device_id)) << made->device_id;
  EXPECT_NE(made->device_id, made_again->device_id);
}

TEST(ConfigInput, RefusesMissingFieldsAndUnknownModesInThatOrder) {
  const std::string kRequired = "CONFIG_SYNC_INVALID: endpoint and device label are required";
  const std::string kMode = "CONFIG_SYNC_INVALID: unsupported WebDAV sync mode";
  struct Case {
    const char* name;
    std::optional<ce::StoredConfig> previous;
    json::Value params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no endpoint at all", std::nullopt, P("{}"), kRequired},
      {"params not an object, nothing before", std::nullopt, P("null"), kRequired},
      {"blank endpoint", std::nullopt, P(R"({"endpoint":" \t\u3000 "})"), kRequired},
      {"explicit empty endpoint over a previous one", previous_record(), P(R"({"endpoint":""})"),
       kRequired},
      {"explicit empty label over a previous one", previous_record(), P(R"({"deviceLabel":""})"),
       kRequired},
      {"blank label", std::nullopt, P(R"({"endpoint":"https://x.test/","deviceLabel":"\u2028"})"),
       kRequired},
      {"endpoint reported before the mode", std::nullopt, P(R"({"remoteMode":"bogus"})"),
       kRequired},
      {"mode with a leading blank", previous_record(), P(R"({"remoteMode":" strict"})"), kMode},
      {"mode with an upper-case letter", previous_record(), P(R"({"remoteMode":"Strict"})"),
       kMode},
      {"mode empty", previous_record(), P(R"({"remoteMode":""})"), kMode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ce::config_from_input(c.previous, c.params, sample_header("v"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
  }

  // U+FEFF and U+200B are not white space: such an endpoint is not blank.
  auto zero_width = ce::config_from_input(std::nullopt, P(R"({"endpoint":"\u200b"})"),
                                          sample_header("v"));
  ASSERT_TRUE(zero_width);
  EXPECT_EQ(zero_width->endpoint, "\xE2\x80\x8B");
}

}  // namespace
