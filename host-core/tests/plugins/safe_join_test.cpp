#include "plugins/install/safe_join.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using plugins::install::safe_join;

constexpr const char* kAbsolute = "PLUGIN_INVALID: absolute paths are not allowed";
constexpr const char* kTraversal = "PLUGIN_INVALID: path traversal is not allowed";
constexpr const char* kUnsupported = "PLUGIN_INVALID: unsupported path component";

struct JoinCase {
  std::string root;
  std::string name;
  std::string joined;  // empty: `error` expected
  std::string error;
};

TEST(SafeJoin, Table) {
  using namespace std::string_literals;
  const std::vector<JoinCase> cases = {
      // Plain names, empty and "." parts skipped, '\' read as '/'.
      {"/pkg/root", "main.js", "/pkg/root/main.js", ""},
      {"/pkg/root", "", "/pkg/root", ""},
      {"/pkg/root", ".", "/pkg/root", ""},
      {"/pkg/root", "./", "/pkg/root", ""},
      {"/pkg/root", "./a//b.txt", "/pkg/root/a/b.txt", ""},
      {"/pkg/root", "a/./b/", "/pkg/root/a/b", ""},
      {"/pkg/root", "dir\\file.js", "/pkg/root/dir/file.js", ""},
      // Dots inside a name are a name; blanks are kept.
      {"/pkg/root", "...", "/pkg/root/...", ""},
      {"/pkg/root", "a..b/c", "/pkg/root/a..b/c", ""},
      {"/pkg/root", " x .js", "/pkg/root/ x .js", ""},
      // A root written with a trailing '/' or relative still contains its joins.
      {"/pkg/root/", "a", "/pkg/root/a", ""},
      {"pkg", "a/b", "pkg/a/b", ""},
      // Absolute names, '\' included, and any ':' (drive letters, streams).
      {"/pkg/root", "/etc/x", "", kAbsolute},
      {"/pkg/root", "\\etc\\x", "", kAbsolute},
      {"/pkg/root", "C:x", "", kAbsolute},
      {"/pkg/root", "x:y", "", kAbsolute},
      {"/pkg/root", "a/b:c/../d", "", kAbsolute},
      // Climbing, wherever it happens, even when it would land back inside.
      {"/pkg/root", "..", "", kTraversal},
      {"/pkg/root", "../x", "", kTraversal},
      {"/pkg/root", "a/../b.txt", "", kTraversal},
      {"/pkg/root", "a\\..\\..\\b", "", kTraversal},
      // A NUL would end the name the system sees; the first bad part is the one reported.
      {"/pkg/root", "a/b\0c"s, "", kUnsupported},
      {"/pkg/root", "a\0/../x"s, "", kUnsupported},
      {"/pkg/root", "../a\0"s, "", kTraversal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("root " + c.root + " name " + c.name);
    const auto joined = safe_join(c.root, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(joined.has_value()) << joined.error().message;
      EXPECT_EQ(joined->string(), c.joined);
    } else {
      ASSERT_FALSE(joined.has_value()) << joined->string();
      EXPECT_EQ(joined.error().message, c.error);
      EXPECT_TRUE(joined.error().causes.empty());
    }
  }
}

TEST(SafeJoin, WorksOnTheTextAlone) {
  // The root need not exist and nothing is resolved: a name that is a link in some folder is
  // joined like any other name.
  const auto joined = safe_join("/no/such/folder", "link/to/elsewhere.js");
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->string(), "/no/such/folder/link/to/elsewhere.js");
}

}  // namespace
