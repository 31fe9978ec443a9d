#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "text/base64.h"
#include "tools/hashline/read_window.h"
#include "tools/hashline/tag.h"
#include "tools/read_stream.h"
#include "tools/tool_call.h"

namespace file_tools_test {
namespace {

namespace tag = tools::hashline::tag;

std::string numbered_lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(ReadTool, ShowsATaggedWindowAndRecordsWhatItShowed) {
  Workspace w;
  w.put("src/a.txt", "alpha\nbeta\n");
  auto r = w.read({{"path", "src/a.txt"}});
  ASSERT_TRUE(r) << outcome(r);
  const std::string t = tag::tag_of_lf_text("alpha\nbeta\n");
  const json expected = {{"path", "src/a.txt"},
                         {"root", "workspace"},
                         {"content", "[src/a.txt#" + t + "]\n1:alpha\n2:beta"},
                         {"tag", t},
                         {"truncated", false},
                         {"offset", 0},
                         {"lineCount", 2},
                         {"totalLines", 2},
                         {"fileBytes", 11},
                         {"notice", "end of file (2 lines total)"}};
  EXPECT_EQ(*r, expected);
  auto snap = w.store().lookup_tag("s1", tools::hashline::store::canonical_key(w / "src/a.txt"), t);
  ASSERT_TRUE(snap);
  ASSERT_TRUE(snap->seen);
  EXPECT_TRUE(snap->seen->contains(1) && snap->seen->contains(2));
}

TEST(ReadTool, OffsetAndLimitArguments) {
  Workspace w;
  w.put("big.txt", numbered_lines(5000));
  struct Case {
    json offset, limit;
    size_t used_offset, shown;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, 0, 2000, "5000 lines total; next offset is 2000"},
      {0, 0, 0, 2000, "5000 lines total; next offset is 2000"},
      {0, 9999, 0, 4000, "5000 lines total; next offset is 4000"},
      {-5, 3, 0, 3, "5000 lines total; next offset is 3"},
      {1.5, 2.5, 0, 2000, "5000 lines total; next offset is 2000"},
      {"7", -1, 0, 2000, "5000 lines total; next offset is 2000"},
      {4998, 10, 4998, 2, "end of file (5000 lines total)"},
      {6000, 10, 6000, 0, "offset 6000 is past the end of the file (5000 lines total)"},
  };
  for (const Case& c : cases) {
    json args = {{"path", "big.txt"}};
    if (!c.offset.is_null()) args["offset"] = c.offset;
    if (!c.limit.is_null()) args["limit"] = c.limit;
    auto r = w.read(args);
    ASSERT_TRUE(r) << args.dump() << " " << outcome(r);
    EXPECT_EQ((*r)["offset"], c.used_offset) << args.dump();
    EXPECT_EQ((*r)["lineCount"], c.shown) << args.dump();
    EXPECT_EQ((*r)["notice"], c.notice) << args.dump();
    EXPECT_EQ((*r)["totalLines"], 5000) << args.dump();
  }
  auto second = w.read({{"path", "big.txt"}, {"offset", 1}, {"limit", 1}});
  ASSERT_TRUE(second);
  const std::string content = (*second)["content"];
  EXPECT_EQ(content.substr(content.find('\n') + 1), "2:line 2");
}

TEST(ReadTool, EmptyFileAndBudgetAndLongLineNotices) {
  Workspace w;
  w.put("empty.txt", "");
  auto empty = w.read({{"path", "empty.txt"}});
  ASSERT_TRUE(empty) << outcome(empty);
  EXPECT_EQ((*empty)["notice"], "end of file (0 lines total)");
  EXPECT_EQ((*empty)["lineCount"], 0);

  // 40 lines of 5,000 bytes pass the 128 KB budget after 26 of them.
  std::string wide;
  for (int i = 0; i < 40; ++i) wide.append(5000, 'x') += '\n';
  w.put("wide.txt", wide);
  auto r = w.read({{"path", "wide.txt"}});
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ((*r)["truncated"], true);
  EXPECT_EQ((*r)["lineCount"], 26);
  EXPECT_EQ((*r)["notice"],
            "stopped at the 128KB result budget; 40 lines total; next offset is 26");

  w.put("long.txt", "short\n" + std::string(20000, 'y') + "\nend\n");
  auto l = w.read({{"path", "long.txt"}});
  ASSERT_TRUE(l) << outcome(l);
  EXPECT_EQ((*l)["truncated"], true);
  EXPECT_EQ((*l)["notice"],
            "end of file (3 lines total); 1 line(s) longer than 16384 characters were cut");
  // The cut line was not seen in full, so it is not recorded as seen.
  auto snap = w.store().lookup_tag("s1", tools::hashline::store::canonical_key(w / "long.txt"),
                                   (*l)["tag"].get<std::string>());
  ASSERT_TRUE(snap && snap->seen);
  EXPECT_TRUE(snap->seen->contains(1));
  EXPECT_FALSE(snap->seen->contains(2));
  EXPECT_TRUE(snap->seen->contains(3));
}

TEST(ReadTool, ImagesAreCheckedByContentAndBinaryFilesAreRefused) {
  Workspace w;
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-image";
  w.put("logo.PNG", png);
  w.put("logo.png", "just text");
  w.put("report.PDF", "%PDF-1.4 text that is never opened");
  w.put("data", std::string("ab\0cd", 5));
  w.put("short.webp", "RIFF0000WEB");    // 11 bytes
  w.put("ok.webp", "RIFF0000WEBPVP8 ");  // 16 bytes
  w.put("photo.jpeg", "\xFF\xD8\xFF\xE0 jfif");
  w.put("anim.gif", "GIF89a....");
  w.put("archive.tar.GZ", "text");

  auto image = w.read({{"path", "logo.PNG"}});
  ASSERT_TRUE(image) << outcome(image);
  const json expected = {
      {"path", "logo.PNG"},
      {"text", "Image file logo.PNG (21 bytes, image/png); the image is attached to this result."},
      {"images", json::array({{{"data", text::base64_encode(png)}, {"mimeType", "image/png"}}})}};
  EXPECT_EQ(*image, expected);

  struct Case {
    std::string path, result;
  };
  const std::vector<Case> cases = {
      {"logo.png", "TOOL_BINARY_CONTENT: logo.png does not look like a valid image/png image"},
      {"report.PDF",
       "TOOL_BINARY_CONTENT: report.PDF is a binary file (.pdf) and has no text to read"},
      {"archive.tar.GZ",
       "TOOL_BINARY_CONTENT: archive.tar.GZ is a binary file (.gz) and has no text to read"},
      {"data", "TOOL_BINARY_CONTENT: data looks like binary content and was not read as text"},
      {"short.webp", "TOOL_BINARY_CONTENT: short.webp does not look like a valid image/webp image"},
      {"ok.webp", "ok"},
      {"photo.jpeg", "ok"},
      {"anim.gif", "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(w.read({{"path", c.path}})), c.result) << c.path;
  }
  // Images and refused reads record nothing.
  EXPECT_EQ(w.store().session_count(), 0u);
}

TEST(ReadTool, ImageSizeLimitComesFromTheMetadata) {
  Workspace w;
  w.put("huge.png", "");
  ASSERT_EQ(::truncate((w / "huge.png").c_str(), 10000001), 0);
  EXPECT_EQ(outcome(w.read({{"path", "huge.png"}})),
            "TOOL_FAILED: huge.png is 10000001 bytes; images above 10000000 bytes are not inlined");
  std::string exact = std::string("\x89PNG\r\n\x1a\n", 8);
  exact.resize(10000000, 'x');
  w.put("exact.png", exact);
  auto r = w.read({{"path", "exact.png"}});
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ((*r)["images"][0]["data"].get<std::string>().size(), 13333336u);
}

TEST(ReadTool, RefusalsAndTheirMessages) {
  Workspace w;
  w.put(".env", "SECRET=1\n");
  w.put("keys/server.pem", "-----BEGIN-----\n");
  fs::create_directories(w / "dir");
  fs::create_directories(w / "we\"ird\n");
  ASSERT_EQ(::mkfifo((w / "pipe").c_str(), 0600), 0);
  test_files::write(w.outside() / "secret.txt", "outside\n");

  struct Case {
    json args;
    std::string result;
  };
  const std::string denied =
      " is blocked by the workspace security denylist (private keys, .env files, and "
      "credential bundles are never exposed to tools)";
  const std::vector<Case> cases = {
      {json::object(), "INVALID_ARGUMENT: path required"},
      {{{"path", 7}}, "INVALID_ARGUMENT: path required"},
      {{{"path", ".env"}}, "WORKSPACE_PATH_DENIED: .env" + denied},
      {{{"path", "./keys/server.pem"}}, "WORKSPACE_PATH_DENIED: ./keys/server.pem" + denied},
      {{{"path", "missing.txt"}}, "FILE_NOT_FOUND: File not found: missing.txt"},
      {{{"path", "../outside/secret.txt"}}, "PATH_OUTSIDE_WORKSPACE: PATH_OUTSIDE_WORKSPACE"},
      {{{"path", "pipe"}}, "INVALID_ARGUMENT: Read requires a regular file: pipe"},
      {{{"path", "dir"}},
       "READ_PATH_IS_DIRECTORY: Read requires a file, but dir is a directory; use Glob with "
       "path=\"dir\" and pattern=\"**/*\" (activate Glob first if it is deferred)"},
      {{{"path", "we\"ird\n"}},
       "READ_PATH_IS_DIRECTORY: Read requires a file, but we\"ird\n is a directory; use Glob "
       "with path=\"we\\\"ird\\n\" and pattern=\"**/*\" (activate Glob first if it is "
       "deferred)"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(w.read(c.args)), c.result) << c.args.dump();
  EXPECT_EQ(
      outcome(tools::tool_read(std::nullopt, std::nullopt, {{"path", "a"}}, false, std::nullopt)),
      "WORKSPACE_REQUIRED: No workspace is open");
  EXPECT_EQ(w.store().session_count(), 0u);

  // The dispatch reports the folder as an invalid argument with a hint to use Glob.
  auto dir = w.read({{"path", "dir"}});
  const auto shaped = tools::tool_error_result("c1", dir.error(), {{"path", "dir"}},
                                               std::chrono::steady_clock::now());
  EXPECT_EQ(shaped.error_code, "INVALID_ARGUMENT");
  EXPECT_EQ(shaped.content["suggestedTool"], "Glob");

  // With external access the outside file is read and shown by its absolute path.
  auto ext = w.read({{"path", (w.outside() / "secret.txt").string()}}, /*external=*/true);
  ASSERT_TRUE(ext) << outcome(ext);
  EXPECT_EQ((*ext)["root"], "external");
  EXPECT_EQ((*ext)["path"], (w.outside() / "secret.txt").string());
}

TEST(ReadTool, ScratchPathsShowAbsoluteAndWorkspacePathsRelative) {
  Workspace w;
  test_files::write(w.scratch() / "notes.md", "n\n");
  w.put("sub/x.txt", "x\n");
  auto s = w.read({{"path", (w.scratch() / "notes.md").string()}});
  ASSERT_TRUE(s) << outcome(s);
  EXPECT_EQ((*s)["root"], "scratch");
  EXPECT_EQ((*s)["path"], (w.scratch() / "notes.md").string());
  auto a = w.read({{"path", (w / "sub/x.txt").string()}});
  ASSERT_TRUE(a) << outcome(a);
  EXPECT_EQ((*a)["path"], "sub/x.txt");
  EXPECT_EQ((*a)["root"], "workspace");
}

TEST(ReadTool, ALinkInsideTheWorkspaceLeadingOutIsRefused) {
  Workspace w;
  test_files::write(w.outside() / "secret.txt", "outside\n");
  fs::create_directory_symlink(w.outside(), w / "door");
  EXPECT_EQ(outcome(w.read({{"path", "door/secret.txt"}})),
            "PATH_OUTSIDE_WORKSPACE: PATH_OUTSIDE_WORKSPACE");
}

// ---- The streaming pass gives what reading the whole file gives.

struct WholeFacts {
  std::string tag;
  size_t total = 0;
  tools::hashline::ReadWindow window;
};

WholeFacts whole(std::string_view bytes, size_t offset, size_t limit) {
  const tag::NormalizedFile f = tag::normalize_file(bytes);
  WholeFacts out;
  out.tag = tag::tag_of_lf_text(f.text);
  out.total = tag::count_lines(f.text);
  out.window = tools::hashline::format_read_window("p.txt", f.text, out.tag, offset, limit);
  return out;
}

TEST(ReadStream, EqualsTheWholeFileResultForEveryChunkSize) {
  test_files::TempDir dir;
  const std::vector<std::string> texts = {
      "",
      "one line without end",
      "a\nb\n",
      "\xEF\xBB\xBFwith bom\r\nand crlf\r\n",
      "lone\rcr\r\rand\r\n\r\nmix\n\r",
      "trailing blanks  \t\nkept inside  x \n   \n\t",
      "bad \xC3 utf8 \xE2\x82 split \xF0\x9F\x98\x80 emoji\xF0\x9F",
      "\r",
      "\xEF\xBB",
      std::string(70000, 'q') + "\n" + std::string(16384, 'r') + "\nz",
      std::string(20000, ' ') + "x\n" + std::string(5000, '\t'),
  };
  for (size_t t = 0; t < texts.size(); ++t) {
    const fs::path file = dir / ("t" + std::to_string(t));
    test_files::write(file, texts[t]);
    for (size_t chunk : {1, 2, 3, 5, 4096, 1 << 20}) {
      // Every boundary case shows in the short texts; the long ones need only long chunks.
      if (texts[t].size() > 1000 && chunk < 4096) continue;
      for (auto [offset, limit] : {std::pair<size_t, size_t>{0, 2000}, {1, 1}, {2, 4000}, {9, 3}}) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto s = tools::stream_read_window(fd, "p.txt", offset, limit, chunk);
        ::close(fd);
        ASSERT_TRUE(s) << s.error();
        ASSERT_FALSE(s->binary);
        const WholeFacts want = whole(texts[t], offset, limit);
        const std::string where = "text " + std::to_string(t) + " chunk " + std::to_string(chunk) +
                                  " offset " + std::to_string(offset);
        EXPECT_EQ(s->facts.tag, want.tag) << where;
        EXPECT_EQ(s->facts.total_lines, want.total) << where;
        EXPECT_EQ(s->facts.window.text, want.window.text) << where;
        EXPECT_EQ(s->facts.window.shown_lines, want.window.shown_lines) << where;
        EXPECT_EQ(s->facts.window.cut_lines, want.window.cut_lines) << where;
        EXPECT_EQ(s->facts.window.has_more, want.window.has_more) << where;
        EXPECT_EQ(s->facts.window.budget_exhausted, want.window.budget_exhausted) << where;
        EXPECT_EQ(s->facts.window.seen.to_vector(), want.window.seen.to_vector()) << where;
      }
    }
  }
}

TEST(ReadStream, AFileAboveTheThresholdReadsLikeAWholeFile) {
  Workspace w;
  std::string text;
  text.reserve(tools::kStreamedReadBytes + (1 << 20));
  for (size_t i = 0; text.size() <= tools::kStreamedReadBytes; ++i) {
    text +=
        "row " + std::to_string(i) + std::string(60 + i % 40, '.') + (i % 7 == 0 ? " \r\n" : "\n");
  }
  w.put("large.log.txt", text);
  auto r = w.read({{"path", "large.log.txt"}, {"offset", 100000}, {"limit", 5}});
  ASSERT_GT(text.size(), tools::kStreamedReadBytes);
  ASSERT_TRUE(r) << outcome(r);
  const WholeFacts want = whole(text, 100000, 5);
  EXPECT_EQ((*r)["tag"], want.tag);
  EXPECT_EQ((*r)["totalLines"], want.total);
  EXPECT_EQ((*r)["lineCount"], 5);
  EXPECT_EQ((*r)["fileBytes"], text.size());
  std::string content = (*r)["content"];
  EXPECT_EQ(content.substr(content.find('\n')),
            want.window.text.substr(want.window.text.find('\n')));
  // The version is recorded by its tag, without its text, with the lines shown as seen.
  auto snap = w.store().lookup_tag("s1", tools::hashline::store::canonical_key(w / "large.log.txt"),
                                   want.tag);
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->text_kept);
  ASSERT_TRUE(snap->seen);
  EXPECT_TRUE(snap->seen->contains(100001));
  EXPECT_FALSE(snap->seen->contains(1));
}

}  // namespace
}  // namespace file_tools_test
