// Project memory as free text and as titled entries: the 32768-byte cap, entry normalisation and
// rendering, the stored shapes and the lenient reading of stored values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "projects_fixture.h"
#include "timestamps.h"

namespace projects_memory_test {

using db::model::ProjectMemoryEntryRecord;
using db::model::ProjectMemoryRecord;
using nlohmann::json;
using projects_test::error_of;
using projects_test::ok;
using projects_test::ProjectsTest;

namespace {
namespace repo = db::repositories;

std::string compact(const json& v) { return v.dump(-1, ' ', false); }

TEST_F(ProjectsTest, MemoryOfAProjectWithoutAnyIsEmpty) {
  ProjectMemoryRecord m = ok(repo::get_project_memory(db, folder("app")));
  EXPECT_EQ(m, ProjectMemoryRecord{});
  EXPECT_EQ(compact(json(m)), R"({"content":"","updatedAt":0})");
  EXPECT_EQ(error_of(repo::get_project_memory(db, "  ")), "project path must not be blank");
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);  // reading creates no row
}

TEST_F(ProjectsTest, FreeTextMemoryIsStoredUnderTheCanonicalPath) {
  const std::string app = folder("app");
  const int64_t before = db::now_ms();
  ProjectMemoryRecord set =
      ok(repo::set_project_memory(db, link("app-link", app) + "/", "  keep  "));
  EXPECT_EQ(set.content, "  keep  ");  // free text is stored as given
  EXPECT_FALSE(set.entries);
  EXPECT_GE(set.updated_at, before);
  EXPECT_EQ(raw_kv("projectMemory", app),
            R"({"content":"  keep  ","updatedAt":)" + std::to_string(set.updated_at) + "}");
  EXPECT_EQ(ok(repo::get_project_memory(db, app)), set);
  // The project row is created on the way, without being touched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(db_test::query_text(db.conn, "SELECT path FROM projects"), app);
}

TEST_F(ProjectsTest, MemoryCapIsInBytesAndRefusalWritesNothing) {
  struct Case {
    const char* what;
    std::string content;
    bool accepted;
  };
  std::string two_byte_chars;
  for (int i = 0; i < 16384; ++i) two_byte_chars += "\xC3\xA9";  // 16384 characters, 32768 bytes
  const Case cases[] = {
      {"exactly at the cap", std::string(32768, 'a'), true},
      {"one byte over", std::string(32769, 'a'), false},
      {"multi-byte text at the cap", two_byte_chars, true},
      {"one more character", two_byte_chars + "x", false},
      {"empty text", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = (tmp.path() / "missing" / c.what).string();
    auto r = repo::set_project_memory(db, path, c.content);
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(ok(repo::get_project_memory(db, path)).content, c.content);
    } else {
      EXPECT_EQ(error_of(r), "project memory exceeds 32768 bytes");
      EXPECT_EQ(raw_kv("projectMemory", path), "<none>");
      EXPECT_EQ(
          db_test::query_int(db.conn, "SELECT COUNT(*) FROM projects WHERE path = '" + path + "'"),
          0);
    }
  }
}

TEST_F(ProjectsTest, EntriesAreTrimmedFilteredRenderedAndStored) {
  const std::string app = folder("app");
  json entries = json::parse(R"([
      {"id": "  one ", "title": "  Build  ", "content": "  use ninja  ", "extra": 1},
      {"id": "two", "title": "Blank", "content": "   "},
      {"id": "three", "content": "no title here"},
      {"id": "one", "title": 5, "content": "duplicate id kept"}])");
  ProjectMemoryRecord m = ok(repo::set_project_memory_entries(db, app, entries));
  const std::vector<ProjectMemoryEntryRecord> want = {{"one", "Build", "use ninja"},
                                                      {"three", "", "no title here"},
                                                      {"one", "", "duplicate id kept"}};
  ASSERT_TRUE(m.entries);
  EXPECT_EQ(*m.entries, want);
  EXPECT_EQ(m.content, "## Build\n\nuse ninja\n\nno title here\n\nduplicate id kept");
  EXPECT_EQ(raw_kv("projectMemory", app),
            R"({"content":"## Build\n\nuse ninja\n\nno title here\n\nduplicate id kept",)"
            R"("entries":[{"content":"use ninja","id":"one","title":"Build"},)"
            R"({"content":"no title here","id":"three","title":""},)"
            R"({"content":"duplicate id kept","id":"one","title":""}],)"
            R"("format":"entries-v1","updatedAt":)" +
                std::to_string(m.updated_at) + "}");
  EXPECT_EQ(ok(repo::get_project_memory(db, app)), m);
  EXPECT_EQ(compact(json(m)).substr(0, 11), R"({"content":)");

  // Free text afterwards replaces the list: no "entries" key any more.
  ProjectMemoryRecord text = ok(repo::set_project_memory(db, app, "plain"));
  EXPECT_FALSE(ok(repo::get_project_memory(db, app)).entries);
  EXPECT_EQ(compact(json(text)),
            R"({"content":"plain","updatedAt":)" + std::to_string(text.updated_at) + "}");

  // An empty list is a list: it renders as "" and keeps its (empty) entries.
  ProjectMemoryRecord none = ok(repo::set_project_memory_entries(db, app, json::array()));
  EXPECT_EQ(none.content, "");
  ASSERT_TRUE(none.entries);
  EXPECT_TRUE(none.entries->empty());
}

TEST_F(ProjectsTest, BadEntriesAreRefusedAndWriteNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"a","content":"x"})", "project memory entries must be an array"},
      {"null", "project memory entries must be an array"},
      {R"("text")", "project memory entries must be an array"},
      {R"([{"content":"x"}])", "project memory entry id required"},
      {R"([{"id":"   ","content":"x"}])", "project memory entry id required"},
      {R"([{"id":7,"content":"x"}])", "project memory entry id required"},
      {R"(["a"])", "project memory entry id required"},
      // The bad element fails the whole call even after good ones and even without content.
      {R"([{"id":"a","content":"x"},{"id":"","content":""}])", "project memory entry id required"},
  };
  const std::string path = (tmp.path() / "never-written").string();
  for (const auto& [entries, message] : cases) {
    EXPECT_EQ(error_of(repo::set_project_memory_entries(db, path, json::parse(entries))), message)
        << entries;
  }
  EXPECT_EQ(error_of(repo::set_project_memory_entries(db, " ", json::array())),
            "project path must not be blank");
  EXPECT_EQ(raw_kv("projectMemory", path), "<none>");
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
}

TEST_F(ProjectsTest, RenderedEntriesOverTheCapAreRefused) {
  // Each entry's content is under the cap; the rendered whole is not.
  json entries = json::array();
  entries.push_back({{"id", "a"}, {"title", ""}, {"content", std::string(20000, 'a')}});
  entries.push_back({{"id", "b"}, {"title", ""}, {"content", std::string(12766, 'b')}});
  const std::string path = (tmp.path() / "big").string();
  // 20000 + 2 + 12766 = 32768 bytes: accepted.
  ASSERT_TRUE(repo::set_project_memory_entries(db, path, entries));
  entries[1]["content"] = std::string(12767, 'b');
  EXPECT_EQ(error_of(repo::set_project_memory_entries(db, path, entries)),
            "project memory exceeds 32768 bytes");
  EXPECT_EQ(ok(repo::get_project_memory(db, path)).content.size(),
            32768u);  // the earlier value stays
}

TEST(RenderProjectMemoryEntries, Table) {
  using db::repositories::render_project_memory_entries;
  EXPECT_EQ(render_project_memory_entries({}), "");
  EXPECT_EQ(render_project_memory_entries({{"a", "", "only"}}), "only");
  EXPECT_EQ(render_project_memory_entries({{"a", "T", "c"}}), "## T\n\nc");
  EXPECT_EQ(render_project_memory_entries({{"a", "T", "c"}, {"b", "", "d"}}), "## T\n\nc\n\nd");
}

TEST(ProjectMemoryFromValue, StoredShapesReadLeniently) {
  struct Case {
    const char* stored;
    const char* read;  // the record's JSON form
  };
  const Case cases[] = {
      {R"({"content":"c","updatedAt":5})", R"({"content":"c","updatedAt":5})"},
      {R"({"content":"c","entries":[{"id":" i ","title":"t","content":" x "}],"format":"entries-v1","updatedAt":5})",
       R"({"content":"c","entries":[{"content":" x ","id":" i ","title":"t"}],"updatedAt":5})"},
      // One element without a title: no entries, the content still reads.
      {R"({"content":"c","entries":[{"id":"i","title":"t","content":"x"},{"id":"j","content":"y"}],"updatedAt":5})",
       R"({"content":"c","updatedAt":5})"},
      {R"({"content":"c","entries":[{"id":"i","title":null,"content":"x"}]})",
       R"({"content":"c","updatedAt":0})"},
      {R"({"content":"c","entries":{"id":"i"}})", R"({"content":"c","updatedAt":0})"},
      {R"({"content":"c","entries":[]})", R"({"content":"c","entries":[],"updatedAt":0})"},
      {R"({"content":7,"updatedAt":1.0})", R"({"content":"","updatedAt":0})"},
      {R"({"updatedAt":-3})", R"({"content":"","updatedAt":-3})"},
      {R"({"updatedAt":9223372036854775807})", R"({"content":"","updatedAt":9223372036854775807})"},
      {R"({"updatedAt":9223372036854775808})", R"({"content":"","updatedAt":0})"},
      {R"({"updatedAt":"5"})", R"({"content":"","updatedAt":0})"},
      {R"("just text")", R"({"content":"","updatedAt":0})"},
      {R"([1,2])", R"({"content":"","updatedAt":0})"},
  };
  for (const auto& c : cases) {
    auto record = db::repositories::project_memory_from_value(json::parse(c.stored));
    EXPECT_EQ(compact(json(record)), c.read) << c.stored;
  }
}

TEST_F(ProjectsTest, OddStoredValuesAreNoFailure) {
  const std::string app = folder("app");
  put_raw_kv("projectMemory", app, R"({"content":"kept","entries":[{"id":"a"}],"updatedAt":9})");
  ProjectMemoryRecord m = ok(repo::get_project_memory(db, app));
  EXPECT_EQ(m, (ProjectMemoryRecord{"kept", std::nullopt, 9}));
}

TEST_F(ProjectsTest, DeleteMemory) {
  const std::string app = folder("app");
  ok(repo::set_project_memory(db, app, "x"));
  ok(repo::delete_project_memory(db, app + "/"));
  EXPECT_EQ(raw_kv("projectMemory", app), "<none>");
  ok(repo::delete_project_memory(db, app));  // nothing stored: still fine
  EXPECT_EQ(error_of(repo::delete_project_memory(db, " ")), "project path must not be blank");
}

}  // namespace

}  // namespace projects_memory_test
