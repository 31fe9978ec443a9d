// Portable records: JSON round trips and reader rules, the domain registry, the category
// selection, the preview counts and the history summary.
#include "config_sync/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_sync/domains.h"
#include "config_sync/history_entry.h"
#include "config_sync/preview.h"
#include "config_sync/printers.h"
#include "json/reader.h"

namespace records_test {

namespace {

using namespace config_sync::domains;

json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

PortableEntity sample_entity() {
  return entity("skills", "skill:abc", "Skill \"A\" \xC3\xA9",
                js(R"({"b":[1,2.5,-3,{"z":null,"a":"\u001f/"}],"a":true})"), true, false, true,
                {"r2", "r1"});
}

RevisionManifest sample_manifest() {
  RevisionManifest m;
  m.revision_id = "4b0c6f2e-8a1c-4d2e-9f00-1234567890ab";
  m.parents = {"p1", "p2"};
  m.created_at = "2026-03-04T05:06:07.123456+00:00";
  m.entities = {entity("application", "application", "App", js(R"({"theme":"dark"})"), false, false,
                       false, {}),
                sample_entity()};
  m.entities.back().deleted = true;
  m.resource_ids = {"r1", "r2"};
  return m;
}

TEST(Records, EntityWrittenInDeclaredOrder) {
  const auto e = entity("application", "application", "App", js(R"({"theme":"dark","a":1.0})"),
                        false, false, false, {});
  EXPECT_EQ(to_json_text(e),
            R"({"domain":"application","entityId":"application","label":"App","deleted":false,)"
            R"("requiresApproval":false,"secretBearing":false,"mappingRequired":false,"digest":")" +
                e.digest + R"(","payload":{"a":1.0,"theme":"dark"},"resourceIds":[]})");
}

TEST(Records, RoundTrips) {
  const auto e = sample_entity();
  auto e2 = read_entity(to_json_text(e));
  ASSERT_TRUE(e2) << e2.error().message;
  EXPECT_EQ(*e2, e);
  EXPECT_EQ(to_json_text(*e2), to_json_text(e));

  const auto m = sample_manifest();
  const std::string mtext = to_json_text(m);
  EXPECT_EQ(mtext.rfind(R"({"format":"velt-config-revision","version":1,"revisionId":")", 0), 0u);
  auto m2 = read_manifest(mtext);
  ASSERT_TRUE(m2) << m2.error().message;
  EXPECT_EQ(*m2, m);
  EXPECT_EQ(to_json_text(*m2), mtext);

  LocalSnapshot s;
  s.manifest = m;
  s.resources["r2"] = {0, 255, 10};
  s.resources["r1"] = {};
  const std::string stext = to_json_text(s);
  EXPECT_NE(stext.find(R"("resources":{"r1":[],"r2":[0,255,10]}})"), std::string::npos) << stext;
  auto s2 = read_snapshot(stext);
  ASSERT_TRUE(s2) << s2.error().message;
  EXPECT_EQ(*s2, s);
  EXPECT_EQ(to_json_text(*s2), stext);
}

TEST(Records, ReaderRules) {
  const std::string base_entity =
      R"("domain":"mcp","entityId":"e","label":"l","deleted":false,"requiresApproval":false,)"
      R"("secretBearing":false,"mappingRequired":false,"digest":"d","payload":null)";
  const std::string base_manifest =
      R"("format":"velt-config-revision","version":1,"revisionId":"r","createdAt":"t",)"
      R"("entities":[])";

  // Absent (or null) resourceIds of an entity and parents of a manifest read as empty.
  auto e = read_entity("{" + base_entity + "}");
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_TRUE(e->resource_ids.empty());
  EXPECT_TRUE(e->payload.is_null());
  auto e_null = read_entity("{" + base_entity + R"(,"resourceIds":null,"unknown":{"x":[1]}})");
  ASSERT_TRUE(e_null) << e_null.error().message;
  auto m = read_manifest("{" + base_manifest + R"(,"resourceIds":[]})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_TRUE(m->parents.empty());

  struct Case {
    std::string why;
    std::string text;
    std::string error_prefix;
    bool manifest = false;
  };
  const std::vector<Case> cases = {
      {"manifest without resourceIds", "{" + base_manifest + "}", "missing field `resourceIds`",
       true},
      {"entity without digest",
       R"({"domain":"mcp","entityId":"e","label":"l","deleted":false,"requiresApproval":false,)"
       R"("secretBearing":false,"mappingRequired":false,"payload":1})",
       "missing field `digest`"},
      {"entity without payload",
       R"({"domain":"mcp","entityId":"e","label":"l","deleted":false,"requiresApproval":false,)"
       R"("secretBearing":false,"mappingRequired":false,"digest":"d"})",
       "missing field `payload`"},
      {"repeated key", "{" + base_entity + R"(,"label":"again"})", "duplicate field `label`"},
      {"repeated optional key", "{" + base_entity + R"(,"resourceIds":[],"resourceIds":[]})",
       "duplicate field `resourceIds`"},
      {"wrong type", R"({"domain":1})", "invalid type: integer `1`, expected a string"},
      {"flag as text", R"({"domain":"mcp","entityId":"e","label":"l","deleted":"no"})",
       "invalid type: string \"no\", expected a boolean"},
      {"trailing characters", "{" + base_entity + "} x", "trailing characters"},
      {"version out of range", R"({"format":"f","version":4294967296})",
       "invalid value: integer `4294967296`, expected u32", true},
      {"malformed", "{" + base_entity, "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    std::string error = "ok";
    if (c.manifest) {
      if (auto r = read_manifest(c.text); !r) error = r.error().message;
    } else {
      if (auto r = read_entity(c.text); !r) error = r.error().message;
    }
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.why << ": " << error;
  }

  // Snapshot bytes are 0..255.
  auto bad_byte = read_snapshot(R"({"manifest":{)" + base_manifest +
                                R"(,"resourceIds":[]},"resources":{"r":[256]}})");
  ASSERT_FALSE(bad_byte);
  EXPECT_EQ(bad_byte.error().message.rfind("invalid value: integer `256`, expected u8", 0), 0u)
      << bad_byte.error().message;
}

TEST(Records, NestingLimitCountsTheOutermostLevel) {
  // Entity (level 1) + payload: 127 levels in all are read, 128 are refused.
  auto nested = [](int payload_levels) {
    return R"({"domain":"mcp","entityId":"e","label":"l","deleted":false,"requiresApproval":false,)"
           R"("secretBearing":false,"mappingRequired":false,"digest":"d","payload":)" +
           std::string(static_cast<size_t>(payload_levels), '[') +
           std::string(static_cast<size_t>(payload_levels), ']') + "}";
  };
  EXPECT_TRUE(read_entity(nested(126)));
  auto too_deep = read_entity(nested(127));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message.rfind("recursion limit exceeded", 0), 0u)
      << too_deep.error().message;
}

TEST(Domains, RegistryAndSelection) {
  const std::vector<std::string> names = {"application", "providers",    "mcp",      "skills",
                                          "subagents",   "instructions", "projects", "plugins",
                                          "automation",  "memory"};
  ASSERT_EQ(domain_registry().size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(domain_registry()[i].name, names[i]);
    ASSERT_NE(adapter_for(names[i]), nullptr);
    EXPECT_EQ(adapter_for(names[i])->name, names[i]);
  }
  EXPECT_EQ(adapter_for("credentials"), nullptr);
  EXPECT_EQ(adapter_for("Memory"), nullptr);
  EXPECT_EQ(adapter_for(""), nullptr);
  EXPECT_EQ(adapter_for("mcp "), nullptr);

  const auto sel = CategorySelection::all_selected();
  EXPECT_EQ(sel.categories().size(), 11u);
  for (const auto& n : names) EXPECT_EQ(sel.is_selected(n), n != "memory") << n;
  EXPECT_FALSE(sel.is_selected("credentials"));
  EXPECT_TRUE(sel.is_selected("future-domain"));
  EXPECT_TRUE(CategorySelection().is_selected("memory"));
  auto custom = sel;
  custom.set("memory", true);
  custom.set("mcp", false);
  EXPECT_TRUE(custom.is_selected("memory"));
  EXPECT_FALSE(custom.is_selected("mcp"));
}

TEST(Domains, Preview) {
  auto e = [](std::string domain, bool approval, bool secret, bool mapping) {
    static int n = 0;
    return entity(std::move(domain), "id" + std::to_string(n++), "l", json::Value::object(),
                  approval, secret, mapping, {});
  };
  RevisionManifest m;
  m.entities = {e("mcp", false, true, true), e("mcp", true, false, false),
                e("providers", false, true, false), e("application", true, false, false),
                e("projects", false, false, true)};
  m.entities.push_back(e("mcp", false, true, false));
  m.entities.back().deleted = true;  // tombstones count too

  struct Case {
    std::string why;
    CategorySelection selection;
    PreviewCounts expected;
  };
  const std::vector<Case> cases = {
      {"empty selection: everything supported",
       CategorySelection(),
       {6,
        0,
        3,
        2,
        2,
        0,
        {{"application", 1, 0, 0, 0},
         {"mcp", 3, 0, 2, 1},
         {"projects", 1, 0, 0, 1},
         {"providers", 1, 0, 1, 0}}}},
      {"mcp deselected: excluded, still listed with its secret and mapping counts",
       CategorySelection({{"mcp", false}}),
       {3,
        3,
        3,
        2,
        2,
        0,
        {{"application", 1, 0, 0, 0},
         {"mcp", 0, 3, 2, 1},
         {"projects", 1, 0, 0, 1},
         {"providers", 1, 0, 1, 0}}}},
      {"the default selection",
       CategorySelection::all_selected(),
       {6,
        0,
        3,
        2,
        2,
        0,
        {{"application", 1, 0, 0, 0},
         {"mcp", 3, 0, 2, 1},
         {"projects", 1, 0, 0, 1},
         {"providers", 1, 0, 1, 0}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preview(m, c.selection), c.expected) << c.why;
  }
  EXPECT_EQ(preview(RevisionManifest{}, CategorySelection()), PreviewCounts{});

  const auto v = to_value(preview(m, CategorySelection({{"mcp", false}})));
  EXPECT_EQ(
      json::to_compact(v["categories"][1]),
      R"({"category":"mcp","excluded":3,"mappingRequired":1,"secretBearing":2,"supported":0})");
  EXPECT_EQ(v["pendingActivation"], 2);
  EXPECT_EQ(v["conflicts"], 0);
}

TEST(History, SummaryOfManifests) {
  auto a = sample_manifest();
  RevisionManifest b;
  b.revision_id = "rev-b";
  b.created_at = "2026-03-05T00:00:00+00:00";
  const auto entries = history_summary({a, b}, {"rev-b", "unknown"});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (config_sync::engine::PublicHistoryEntry{
                            a.revision_id, a.created_at, {"p1", "p2"}, 2, 2, false}));
  EXPECT_EQ(entries[1],
            (config_sync::engine::PublicHistoryEntry{"rev-b", b.created_at, {}, 0, 0, true}));
  EXPECT_EQ(json::to_compact(to_value(entries[1])),
            R"({"createdAt":"2026-03-05T00:00:00+00:00","current":true,"entityCount":0,)"
            R"("parentRevisionIds":[],"resourceCount":0,"revisionId":"rev-b"})");
}

}  // namespace

}  // namespace records_test
