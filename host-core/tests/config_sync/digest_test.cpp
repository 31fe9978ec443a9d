// Entity digests, snapshot digests and stable ids, checked against Python's own canonical JSON
// (sort_keys, no blanks, no ASCII escaping) and hashlib, run as a child process.
#include "config_sync/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "config_sync/domains.h"
#include "config_sync/python.h"
#include "json/reader.h"
#include "text/sha256.h"

namespace {

using config_sync::domains::digest_entity;
using config_sync::domains::LocalSnapshot;
using config_sync::domains::PortableEntity;
using config_sync::domains::snapshot_digest;
using config_sync::domains::stable_id;

// One entity-digest input: the eight hashed members as a JSON text that both sides read.
struct DigestCase {
  std::string why;
  std::string input;
};

std::string digest_of_input(const json::Value& in) {
  std::vector<std::string> ids;
  for (const auto& id : in["resourceIds"]) ids.push_back(id.get<std::string>());
  return digest_entity(in["domain"].get<std::string>(), in["entityId"].get<std::string>(),
                       in["deleted"].get<bool>(), in["requiresApproval"].get<bool>(),
                       in["secretBearing"].get<bool>(), in["mappingRequired"].get<bool>(),
                       in["payload"], ids);
}

std::string input(const std::string& payload, bool deleted = false,
                  const std::string& resource_ids = "[]", const std::string& domain = "skills") {
  return R"({"domain":")" + domain + R"(","entityId":"skill:1","deleted":)" +
         (deleted ? "true" : "false") +
         R"(,"requiresApproval":false,"secretBearing":true,"mappingRequired":false,"payload":)" +
         payload + R"(,"resourceIds":)" + resource_ids + "}";
}

TEST(Digest, EntityDigestsAgreeWithPython) {
  const std::vector<DigestCase> cases = {
      {"theme example", input(R"({"theme":"dark"})", false, "[]", "application")},
      {"non-ASCII, capital and emoji keys sort by bytes",
       input("{\"\xC3\xA9\":1,\"Z\":2,\"a\":3,\"\xF0\x9F\x98\x80\":4,\"\xE2\x82\xAC\":5}")},
      {"control character U+001F", input(R"({"t":"a\u001fb"})")},
      {"short escapes", input(R"({"t":"q\"b\\n\nt\tr\rf\fb\b"})")},
      {"solidus, DEL and accented letter raw", input("{\"t\":\"a/b\x7F\xC3\xA9\"}")},
      {"U+2028 and NUL", input(R"({"t":"x\u2028y\u0000z"})")},
      {"integer 1", input(R"({"n":1})")},
      {"double 1.0", input(R"({"n":1.0})")},
      {"fractions and signs", input(R"({"a":0.5,"b":-2,"c":-0.25,"d":123456.789,"e":-0.0})")},
      {"64-bit extremes", input(R"({"u":18446744073709551615,"i":-9223372036854775808})")},
      {"nested objects sort at every depth",
       input(R"({"z":{"y":{"b":[3,{"d":1,"c":2}],"a":null}}})")},
      {"arrays keep their order", input(R"([3,1,2])")},
      {"array reordered", input(R"([1,2,3])")},
      {"scalar payloads", input(R"("just text")")},
      {"null payload", input("null")},
      {"booleans", input(R"({"t":true,"f":false})")},
      {"tombstone flag", input(R"({"theme":"dark"})", true, "[]", "application")},
      {"resource ids in given order, duplicates kept", input(R"({})", false, R"(["b","a","b"])")},
  };
  sync_test::TempDir dir;
  std::string lines;
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    auto v = json::parse(c.input);
    ASSERT_TRUE(v) << c.why << ": " << v.error().message;
    ours.push_back(digest_of_input(*v));
    lines += c.input + "\n";
  }
  test_files::write(dir.path() / "in.jsonl", lines);
  ASSERT_TRUE(sync_test::run_python(dir.path(), R"PY(
import hashlib, json, sys, os
d = sys.argv[1]
out = []
with open(os.path.join(d, "in.jsonl"), encoding="utf-8") as f:
    for line in f:
        obj = json.loads(line)
        text = json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        out.append(hashlib.sha256(text.encode("utf-8")).hexdigest())
with open(os.path.join(d, "out.txt"), "w") as f:
    f.write("\n".join(out) + "\n")
)PY"));
  const std::string theirs = test_files::read(dir.path() / "out.txt");
  std::string expected;
  for (const auto& o : ours) expected += o + "\n";
  // Compare line by line so a mismatch names its case.
  size_t pos = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const size_t nl = theirs.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "python gave fewer lines";
    EXPECT_EQ(ours[i], theirs.substr(pos, nl - pos)) << cases[i].why;
    pos = nl + 1;
  }
  // The pairs that must differ do.
  EXPECT_NE(ours[6], ours[7]) << "1 and 1.0";
  EXPECT_NE(ours[11], ours[12]) << "array order";
  EXPECT_NE(ours[0], ours[16]) << "deleted flag";
}

TEST(Digest, ThemeExampleHashesTheDocumentedText) {
  const std::string text =
      R"({"deleted":false,"domain":"application","entityId":"application","mappingRequired":false,)"
      R"("payload":{"theme":"dark"},"requiresApproval":false,"resourceIds":[],"secretBearing":false})";
  EXPECT_EQ(digest_entity("application", "application", false, false, false, false,
                          json::Value{{"theme", "dark"}}, {}),
            text::sha256_hex(text));
}

TEST(Digest, PayloadKeyOrderDoesNotMatterAndLabelIsNotHashed) {
  auto a = json::parse(R"({"b":1,"a":{"y":2,"x":[1,2]}})");
  auto b = json::parse(R"({"a":{"x":[1,2],"y":2},"b":1})");
  ASSERT_TRUE(a && b);
  auto e1 = config_sync::domains::entity("mcp", "id:1", "One", *a, false, false, false, {});
  auto e2 = config_sync::domains::entity("mcp", "id:1", "Renamed", *b, false, false, false, {});
  EXPECT_EQ(e1.digest, e2.digest);
  EXPECT_FALSE(e1.deleted);
  EXPECT_EQ(e1.digest.size(), 64u);
  EXPECT_EQ(e1.digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Digest, SnapshotDigest) {
  LocalSnapshot empty;
  EXPECT_EQ(snapshot_digest(empty), text::sha256_hex(R"({"entities":[],"resources":[]})"));

  LocalSnapshot s;
  s.manifest.entities.push_back(config_sync::domains::entity(
      "skills", "s:2", "Two", json::Value{{"x", 1}}, false, false, false, {"r2"}));
  s.manifest.entities.push_back(config_sync::domains::entity(
      "application", "application", "App", json::Value::object(), false, false, false, {}));
  s.resources["r2"] = {0, 255};
  s.resources["r1"] = {1};
  const auto& e0 = s.manifest.entities[0];
  const auto& e1 = s.manifest.entities[1];
  const std::string text = R"({"entities":[{"digest":")" + e0.digest +
                           R"(","domain":"skills","entityId":"s:2"},{"digest":")" + e1.digest +
                           R"(","domain":"application","entityId":"application"}],)"
                           R"("resources":["r1","r2"]})";
  const std::string d = snapshot_digest(s);
  EXPECT_EQ(d, text::sha256_hex(text));

  // A label alone changes nothing; resource bytes are not hashed; entity order is.
  auto relabelled = s;
  relabelled.manifest.entities[0].label = "Other";
  relabelled.resources["r2"] = {9, 9, 9};
  EXPECT_EQ(snapshot_digest(relabelled), d);
  auto reordered = s;
  std::swap(reordered.manifest.entities[0], reordered.manifest.entities[1]);
  EXPECT_NE(snapshot_digest(reordered), d);
}

TEST(Digest, StableIdsAgreeWithPython) {
  struct Case {
    std::string kind;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"project-path", "/Users/Ann/Code/App"},
      {"project-path", "  /users/ann/code/app \t"},
      {"project-root", "/Users/Ann/Code/App"},
      {"skill", "\xC2\xA0\xE3\x80\x80Mixed Case Skill\xE2\x80\x83\n"},  // NBSP, U+3000, U+2003
      {"id", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},                       // ΟΔΟΣ: final sigma
      {"id", "\xCE\xA3\xCE\x91\xCE\xA3 \xCE\xA3\xCE\x91"},              // ΣΑΣ ΣΑ
      {"id", "\xC4\xB0stanbul"},                                        // İ lowers to i + U+0307
      {"id", "STRASSE \xE1\xBA\x9E"},                                   // capital sharp s
      {"Project-Path", "x"},  // the kind is not normalised
      {"id", ""},
      {"id", "   "},
  };
  sync_test::TempDir dir;
  json::Value in = json::Value::array();
  for (const auto& c : cases) in.push_back({c.kind, c.value});
  test_files::write(dir.path() / "in.json", in.dump());
  ASSERT_TRUE(sync_test::run_python(dir.path(), R"PY(
import hashlib, json, sys, os
d = sys.argv[1]
with open(os.path.join(d, "in.json"), encoding="utf-8") as f:
    cases = json.load(f)
out = []
for kind, value in cases:
    norm = value.strip().lower()
    h = hashlib.sha256(kind.encode("utf-8") + b"\0" + norm.encode("utf-8")).hexdigest()
    out.append(kind + ":" + h)
with open(os.path.join(d, "out.json"), "w") as f:
    json.dump(out, f)
)PY"));
  auto theirs = json::parse(test_files::read(dir.path() / "out.json"));
  ASSERT_TRUE(theirs);
  ASSERT_EQ(theirs->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = stable_id(cases[i].kind, cases[i].value);
    EXPECT_EQ(id, (*theirs)[i].get<std::string>()) << i;
    ASSERT_EQ(id.size(), cases[i].kind.size() + 1 + 64);
    EXPECT_EQ(id.substr(cases[i].kind.size() + 1).find_first_not_of("0123456789abcdef"),
              std::string::npos);
  }
  EXPECT_EQ(stable_id("project-path", cases[0].value), stable_id("project-path", cases[1].value));
  EXPECT_NE(stable_id("project-path", cases[0].value), stable_id("project-root", cases[0].value));
  EXPECT_EQ(stable_id("id", ""), stable_id("id", "   "));
}

}  // namespace
