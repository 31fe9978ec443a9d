// Items an apply stores in another form than they came in (switched off, without the secrets
// that stayed on the other device) read as the versions applied until they are edited here, so
// the next merge sees no change of this device; and the entries applied.bin keeps for them.
#include "config_sync/engine/applied_versions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "apply_fixture.h"
#include "capabilities/levels.h"
#include "capabilities/mcp/records.h"
#include "providers/repository.h"

namespace {

using namespace apply_test;
using agent_capabilities::CapabilityLevel;

mcp_servers::McpServerInput server_input(std::string_view text) {
  auto input = mcp_servers::read_server_input(json::Value::parse(text));
  EXPECT_TRUE(input) << input.error().message;
  return input ? *input : mcp_servers::McpServerInput{};
}

void upsert(state::AppState& st, std::string_view text) {
  auto r = st.mcp_servers.upsert(server_input(text));
  ASSERT_TRUE(r) << r.error().message;
}

void remove_server(state::AppState& st, const char* id) {
  ASSERT_TRUE(st.mcp_servers.remove(id, CapabilityLevel::kGlobal, std::nullopt));
}

// The one entity of `domain` labelled `label` in `m`.
cd::PortableEntity only_of(const cd::RevisionManifest& m, std::string_view domain,
                           std::string_view label) {
  std::vector<cd::PortableEntity> found;
  for (const auto& e : m.entities)
    if (e.domain == domain && e.label == label) found.push_back(e);
  EXPECT_EQ(found.size(), 1u) << domain << " " << label;
  return found.empty() ? cd::PortableEntity{} : found.front();
}

const ce::AppliedVersion* entry_of(const ce::AppliedVersions& a, const cd::PortableEntity& e) {
  for (const auto& v : a.entries)
    if (v.entity.domain == e.domain && v.entity.entity_id == e.entity_id) return &v;
  return nullptr;
}

struct Arrival {
  const char* name;
  const char* domain;
  const char* label;
  std::function<void(state::AppState&)> make;    // as the other device has it
  std::function<void(state::AppState&)> remove;  // gone, as on a device that never had it
  std::function<void(state::AppState&)> edit;    // a real edit made here
  bool stored_otherwise;
};

TEST_F(ApplyTest, ArrivalsStoredOtherwiseReadAsAppliedUntilEditedHere) {
  const std::vector<Arrival> cases = {
      {"a server whose environment stayed behind", "mcp", "Tools",
       [](state::AppState& st) {
         upsert(st, R"({"id":"tools","label":"Tools","transport":"stdio","command":"run-tools",
                        "args":["--x"],"env":{"OTHER":"env-two","TOKEN":"env-one"}})");
       },
       [](state::AppState& st) { remove_server(st, "tools"); },
       [](state::AppState& st) { upsert(st, R"({"id":"tools","args":["--x","--new"]})"); }, true},
      {"a server whose headers stayed behind", "mcp", "Docs",
       [](state::AppState& st) {
         upsert(st, R"({"id":"docs","label":"Docs","transport":"http",
                        "url":"https://docs.test/mcp","headers":{"Authorization":"Bearer t"}})");
       },
       [](state::AppState& st) { remove_server(st, "docs"); },
       [](state::AppState& st) { upsert(st, R"({"id":"docs","timeoutSeconds":30})"); }, true},
      {"a provider whose key stayed behind", "providers", "Keyed",
       [](state::AppState& st) {
         providers::model::ProviderCreateInput p{.name = "Keyed"};
         p.secret_value = "sk-there";
         p.base_url = "https://keyed.test";
         ASSERT_TRUE(providers::repository::create_provider_with_id(st.db, st.secrets, "keyed", p));
       },
       [](state::AppState& st) {
         ASSERT_TRUE(providers::repository::delete_provider(st.db, st.secrets, "keyed"));
       },
       [](state::AppState& st) {
         ASSERT_TRUE(providers::repository::update_provider(
             st.db, st.secrets, {.id = "keyed", .base_url = "https://keyed.test/v2"}));
       },
       true},
      {"a server without secrets, stored as it came", "mcp", "Plain",
       [](state::AppState& st) {
         upsert(st, R"({"id":"plain","label":"Plain","transport":"stdio","command":"plain"})");
       },
       [](state::AppState& st) { remove_server(st, "plain"); },
       [](state::AppState& st) { upsert(st, R"({"id":"plain","command":"plainer"})"); }, false},
  };
  for (const Arrival& c : cases) {
    SCOPED_TRACE(c.name);
    // The other device's capture of the item (the same capture, secrets left out).
    c.make(st());
    const cd::PortableEntity remote = only_of(read_as_is().manifest, c.domain, c.label);
    c.remove(st());
    auto stored_base = base();
    ASSERT_TRUE(run(bundle_of({remote}), local(), stored_base ? &*stored_base : nullptr));

    const cd::PortableEntity as_is = only_of(read_as_is().manifest, c.domain, c.label);
    EXPECT_EQ(as_is.digest != remote.digest, c.stored_otherwise);
    const cd::LocalSnapshot shown = snapshot();
    EXPECT_EQ(only_of(shown.manifest, c.domain, c.label), remote);
    EXPECT_EQ(config_.last_local_digest, cd::snapshot_digest(shown));
    auto applied = ce::load_applied(st(), test_key());
    ASSERT_TRUE(applied) << applied.error().message;
    const ce::AppliedVersion* entry = entry_of(*applied, remote);
    ASSERT_EQ(entry != nullptr, c.stored_otherwise);
    if (entry) {
      EXPECT_EQ(*entry, (ce::AppliedVersion{as_is.digest, remote}));
    }

    // Applying the same revision again changes nothing and forgets nothing.
    stored_base = base();
    ca::ApplyReport again;
    ASSERT_TRUE(run(bundle_of({remote}), local(), &*stored_base, &again));
    ASSERT_EQ(again.decisions.size(), 1u);
    EXPECT_EQ(again.decisions[0].second, ca::Decision::kAcknowledge);
    EXPECT_EQ(ce::load_applied(st(), test_key()).value(), *applied);

    // Edited here: read as it is; once the edit is settled in the base, the entry is gone.
    c.edit(st());
    const cd::RevisionManifest edited = local();
    const cd::PortableEntity mine = only_of(edited, c.domain, c.label);
    EXPECT_EQ(mine, only_of(read_as_is().manifest, c.domain, c.label));
    EXPECT_NE(mine.digest, remote.digest);
    EXPECT_NE(mine.digest, as_is.digest);
    stored_base = base();
    ca::ApplyReport settled;
    ASSERT_TRUE(run(bundle_of({mine}), edited, &*stored_base, &settled));
    EXPECT_EQ(settled.decisions[0].second, ca::Decision::kAcknowledge);
    EXPECT_EQ(entry_of(ce::load_applied(st(), test_key()).value(), remote), nullptr);
  }
  // No entry left: no file.
  EXPECT_FALSE(std::filesystem::exists(ce::local_path(st(), ce::kAppliedFile)));
}

TEST_F(ApplyTest, ANewerRemoteVersionOfAnItemReadAsAppliedIsWritten) {
  upsert(st(), R"({"id":"tools","label":"Tools","transport":"stdio","command":"run-tools",
                   "args":["--x"],"env":{"TOKEN":"env-one"}})");
  const cd::PortableEntity first = only_of(read_as_is().manifest, "mcp", "Tools");
  remove_server(st(), "tools");
  ASSERT_TRUE(run(bundle_of({first}), local()));

  // The other device changes the arguments; this one has not touched its copy.
  json::Value payload = first.payload;
  payload["args"] = {"--x", "--y"};
  const cd::PortableEntity second =
      cd::entity(first.domain, first.entity_id, first.label, payload, first.requires_approval,
                 first.secret_bearing, first.mapping_required, first.resource_ids);
  auto stored_base = base();
  ca::ApplyReport report;
  ASSERT_TRUE(run(bundle_of({second}), local(), &*stored_base, &report));
  ASSERT_EQ(report.decisions.size(), 1u);
  EXPECT_EQ(report.decisions[0].second, ca::Decision::kApply);

  auto server = st().mcp_servers.find("tools", CapabilityLevel::kGlobal, std::nullopt).value();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->config.args, (std::vector<std::string>{"--x", "--y"}));
  EXPECT_FALSE(server->enabled);
  EXPECT_EQ(only_of(local(), "mcp", "Tools"), second);
  const auto applied = ce::load_applied(st(), test_key()).value();
  ASSERT_EQ(applied.entries.size(), 1u);
  EXPECT_EQ(applied.entries[0].entity, second);
  EXPECT_EQ(applied.entries[0].local_digest, only_of(read_as_is().manifest, "mcp", "Tools").digest);
}

TEST_F(ApplyTest, AppliedFileFormAndAbsence) {
  // A state folder from before the file (or with nothing remembered) reads as no entries.
  auto none = ce::load_applied(st(), test_key());
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->entries.empty());

  auto item = [](const char* id) {
    return cd::entity("mcp", id, id, {{"id", id}}, true, true, false, {});
  };
  ce::AppliedVersions written;
  written.entries = {{std::string(64, 'b'), item("b")},
                     {std::string(64, '1'), item("a")},
                     {std::string(64, 'a'), item("a")}};
  EXPECT_EQ(ce::to_json_text(ce::AppliedVersions{{written.entries[0]}}),
            R"({"entries":[{"localDigest":")" + std::string(64, 'b') + R"(","entity":)" +
                cd::to_json_text(item("b")) + "}]}");
  ASSERT_TRUE(ce::store_applied(st(), test_key(), written));
  // Read back sorted by key, the last of a key kept.
  auto read = ce::load_applied(st(), test_key());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->entries,
            (std::vector<ce::AppliedVersion>{written.entries[2], written.entries[0]}));

  ASSERT_TRUE(ce::store_applied(st(), test_key(), {}));
  EXPECT_FALSE(std::filesystem::exists(ce::local_path(st(), ce::kAppliedFile)));
  EXPECT_TRUE(ce::load_applied(st(), test_key()).value().entries.empty());
}

}  // namespace
