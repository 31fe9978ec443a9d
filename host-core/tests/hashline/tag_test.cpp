#include "tools/hashline/tag.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace tools::hashline::tag;

TEST(HashlineTag, KnownTags) {
  struct Case {
    std::string text;
    std::string tag;
  } cases[] = {
      {"abc", "15AD"},       {"abc\n", "18CB"},
      {"abc  \n", "18CB"},  // trailing blanks do not count
      {"abc\t\r\n", "18CB"}, {"", "B855"},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_of_lf_text(c.text), c.tag) << c.text;
}

TEST(HashlineTag, TrailingBlanksOnlyAreIgnored) {
  EXPECT_EQ(tag_of_lf_text("x\t\n"), tag_of_lf_text("x\n"));
  EXPECT_NE(tag_of_lf_text("x"), tag_of_lf_text("x\n"));
  // Leading blanks and other white space count.
  EXPECT_NE(tag_of_lf_text(" x\n"), tag_of_lf_text("x\n"));
  EXPECT_NE(tag_of_lf_text("x\xC2\xA0\n"), tag_of_lf_text("x\n"));
  // Line structure counts: an all-blank line stays an empty line.
  EXPECT_EQ(tag_of_lf_text("a\n  \nb"), tag_of_lf_text("a\n\nb"));
  EXPECT_NE(tag_of_lf_text("a\n\nb"), tag_of_lf_text("a\nb"));
}

// An independent reading of the tag rule: build the trimmed text, hash it whole with OpenSSL.
std::string reference_tag(const std::string& text) {
  std::string trimmed;
  size_t pos = 0;
  while (true) {
    size_t lf = text.find('\n', pos);
    std::string seg = text.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    while (!seg.empty() && (seg.back() == ' ' || seg.back() == '\t' || seg.back() == '\r')) {
      seg.pop_back();
    }
    trimmed += seg;
    if (lf == std::string::npos) break;
    trimmed += '\n';
    pos = lf + 1;
  }
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(trimmed.data()), trimmed.size(), d);
  char buf[5];
  snprintf(buf, sizeof buf, "%02X%02X", d[30], d[31]);
  return buf;
}

TEST(HashlineTag, EqualsIndependentDigestOnRandomTexts) {
  std::mt19937 rng(12345);
  const std::string alphabet = "ab \t\r\n\n x\xC3\xA9";
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // Mostly short texts; some long enough to span several of the digest's scan blocks.
    const int len = static_cast<int>(round % 10 == 0 ? rng() % 20000 : rng() % 200);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(tag_of_lf_text(text), reference_tag(text)) << round;
  }
}

// The edited text's tag, hashed on from a mark of the original, must equal hashing it whole:
// splices anywhere, many of them right at the ends of the digest's 64 KiB scan blocks where the
// marks lie, some adding or removing the blanks before an LF or the LF itself.
TEST(HashlineTag, EditedTextTagFromMarksEqualsTheWholeDigest) {
  std::mt19937 rng(777);
  const std::string alphabet = "ab  \t\r\n\n\n x\xC3\xA9";
  auto random_text = [&](size_t len) {
    std::string t;
    for (size_t i = 0; i < len; ++i) t += alphabet[rng() % alphabet.size()];
    return t;
  };
  for (int base_round = 0; base_round < 4; ++base_round) {
    const std::string base = random_text(200000 + rng() % 200000);
    TagMarks marks;
    ASSERT_EQ(tag_of_lf_text(base, &marks), reference_tag(base));
    ASSERT_FALSE(marks.empty());
    for (int round = 0; round < 60; ++round) {
      size_t at = rng() % base.size();
      if (round % 2 == 0) {  // near a block end
        const size_t block = 65536 * (1 + rng() % (base.size() / 65536));
        at = std::min(base.size(), block + (rng() % 9) - 4);
      }
      const size_t removed = std::min<size_t>(base.size() - at, rng() % 4);
      const std::string inserted = random_text(rng() % 4);
      std::string edited = base.substr(0, at) + inserted + base.substr(at + removed);
      size_t common = 0;
      while (common < edited.size() && common < base.size() && edited[common] == base[common]) {
        ++common;
      }
      ASSERT_EQ(tag_of_edited_text(edited, common, marks), reference_tag(edited))
          << base_round << "/" << round << " at " << at;
      // Any shorter common beginning is as good.
      ASSERT_EQ(tag_of_edited_text(edited, common / 2, marks), reference_tag(edited));
    }
    // No marks: the whole text is hashed.
    ASSERT_EQ(tag_of_edited_text(base, base.size(), TagMarks()), reference_tag(base));
  }
}

// Marks taken while hashing an edited text serve the next edit of it just as marks of a whole
// hash do: a chain of edits, each hashed from the marks the previous one left.
TEST(HashlineTag, MarksOfAnEditedTextServeTheNextEdit) {
  std::mt19937 rng(4242);
  const std::string alphabet = "ab  \t\n\n\n x\xC3\xA9";
  std::string text;
  for (size_t i = 0; i < 500000; ++i) text += alphabet[rng() % alphabet.size()];
  TagMarks marks;
  ASSERT_EQ(tag_of_lf_text(text, &marks), reference_tag(text));
  for (int round = 0; round < 40; ++round) {
    const size_t at = rng() % text.size();
    const size_t removed = std::min<size_t>(text.size() - at, rng() % 200);
    std::string inserted;
    for (size_t i = rng() % 300; i > 0; --i) inserted += alphabet[rng() % alphabet.size()];
    std::string edited = text.substr(0, at) + inserted + text.substr(at + removed);
    TagMarks next;
    ASSERT_EQ(tag_of_edited_text(edited, at, marks, &next), reference_tag(edited)) << round;
    ASSERT_FALSE(next.empty());
    text = std::move(edited);
    marks = std::move(next);
  }
  // The marks left by the last edit, used from any common beginning, still give the whole digest.
  ASSERT_EQ(tag_of_edited_text(text, text.size(), marks), reference_tag(text));
  ASSERT_EQ(tag_of_edited_text(text, text.size() / 3, marks), reference_tag(text));
}

TEST(HashlineTag, TagForm) {
  EXPECT_TRUE(is_tag_form("00ff"));
  EXPECT_TRUE(is_tag_form("ABCD"));
  EXPECT_FALSE(is_tag_form("ABC"));
  EXPECT_FALSE(is_tag_form("ABCDE"));
  EXPECT_FALSE(is_tag_form("ABCG"));
  EXPECT_FALSE(is_tag_form(""));
}

TEST(HashlineNormalize, Table) {
  struct Case {
    std::string bytes;
    std::string text;
    bool crlf;
    bool bom;
  } cases[] = {
      {"\xEF\xBB\xBF", "", false, true},
      {"\xEF\xBB", "\xEF\xBF\xBD", false, false},  // two bytes of a mark: decoded lossily
      {"a\r\nb\n", "a\nb\n", false, false},        // one CRLF, one LF: a tie
      {"a\r\nb\r\nc\n", "a\nb\nc\n", true, false},
      {"a\rb", "a\nb", false, false},       // a lone CR is a line break
      {"a\r\r\nb", "a\n\nb", true, false},  // one CRLF, no bare LF
      {"x\xFFy\n", "x\xEF\xBF\xBDy\n", false, false},
      {"\xEF\xBB\xBFq\r\n", "q\n", true, true},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    const NormalizedFile f = normalize_file(c.bytes);
    EXPECT_EQ(f.text, c.text) << c.bytes;
    EXPECT_EQ(f.crlf, c.crlf) << c.bytes;
    EXPECT_EQ(f.bom, c.bom) << c.bytes;
  }
  // The tag of a file with invalid bytes is the tag of the replaced text.
  EXPECT_EQ(tag_of_lf_text(normalize_file("x\xFF").text), tag_of_lf_text("x\xEF\xBF\xBD"));
}

TEST(HashlineNormalize, RoundTripsUniformEndings) {
  const std::string inputs[] = {
      "a\nb\n",
      "a\r\nb\r\n",
      "\xEF\xBB\xBF"
      "a\r\nb",
      "\xEF\xBB\xBF",
      "no newline at all",
      "\r\n\r\n",
      "",
      "caf\xC3\xA9\r\nok\r\n",
  };
  for (const auto& in : inputs) {
    const NormalizedFile f = normalize_file(in);
    EXPECT_EQ(encode_bytes(f.text, f.crlf, f.bom), in) << in;
  }
  // Mixed endings come back uniform.
  const NormalizedFile mixed = normalize_file("a\rb\n");
  EXPECT_EQ(encode_bytes(mixed.text, mixed.crlf, mixed.bom), "a\nb\n");
  const NormalizedFile most = normalize_file("a\r\nb\r\nc\n");
  EXPECT_EQ(encode_bytes(most.text, most.crlf, most.bom), "a\r\nb\r\nc\r\n");
}

TEST(HashlineLines, SplitAndJoin) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},     {"a\nb\n", {"a", "b"}}, {"a\nb", {"a", "b"}},
      {"\n", {""}}, {"a\n\n", {"a", ""}},   {"\n\nx", {"", "", "x"}},
  };
  for (const auto& c : cases) {
    const auto views = split_lines(c.text);
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), c.lines) << c.text;
    EXPECT_EQ(count_lines(c.text), c.lines.size()) << c.text;
  }
  EXPECT_EQ(join_lines(std::vector<std::string>{}, true), "\n");
  EXPECT_EQ(join_lines(std::vector<std::string>{}, false), "");
  EXPECT_EQ(join_lines(std::vector<std::string>{"a", "b"}, true), "a\nb\n");
  EXPECT_EQ(join_lines(std::vector<std::string>{"a", ""}, false), "a\n");
}

TEST(HashlineBinary, Threshold) {
  // 100 bytes with k control bytes (0x01) among printable ones.
  auto sample = [](size_t k) {
    std::string s(100, 'a');
    for (size_t i = 0; i < k; ++i) s[i * 3 % 100] = '\x01';
    return s;
  };
  EXPECT_FALSE(looks_binary_bytes(sample(30)));
  EXPECT_TRUE(looks_binary_bytes(sample(31)));
  EXPECT_FALSE(looks_binary_bytes(""));
  EXPECT_TRUE(looks_binary_bytes(std::string("abc\0def", 7)));
  // TAB, LF, VT, FF, CR and high bytes never count.
  EXPECT_FALSE(looks_binary_bytes(std::string(100, '\t') + "\n\v\f\r\xC3\xA9\xFF"));
  EXPECT_TRUE(looks_binary_bytes(std::string(100, '\x1F')));
  EXPECT_TRUE(looks_binary_bytes(std::string(100, '\x0E')));
  // Only the first 4096 bytes are looked at.
  EXPECT_FALSE(looks_binary_bytes(std::string(4096, 'a') + std::string(10, '\0')));
  EXPECT_TRUE(looks_binary_bytes(std::string(4095, 'a') + std::string(1, '\0')));
}

TEST(HashlineHeader, ParseTable) {
  struct Case {
    std::string line;
    bool ok;
    std::string path;
    std::string tag;
  } cases[] = {
      {"[src/a#b.rs#00ff]", true, "src/a#b.rs", "00ff"},
      {"[#ABCD]", true, "", "ABCD"},
      {"[p.txt#1A2B]\r\n", true, "p.txt", "1A2B"},
      {"[x#ABCDE]", false, "", ""},
      {"[x#ABC]", false, "", ""},
      {" [x#ABCD]", false, "", ""},
      {"[x#ABCD] ", false, "", ""},
      {"[x#ABCG]", false, "", ""},
      {"[xABCD]", false, "", ""},
      {"x#ABCD]", false, "", ""},
      {"[]", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto h = parse_section_header(c.line);
    ASSERT_EQ(h.has_value(), c.ok) << c.line;
    if (h) {
      EXPECT_EQ(h->path, c.path);
      EXPECT_EQ(h->tag, c.tag);
    }
  }
  EXPECT_EQ(section_header("p.txt", "1A2B"), "[p.txt#1A2B]");
  const auto back = parse_section_header(section_header("a#b", "00FF"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path, "a#b");
}

TEST(HashlineStripMarkup, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"hello", "hello"},
      {"[a.txt#1A2B]\n1:x\n2:\n3:y:z\n", "x\n\ny:z\n"},
      {"[a#ABCD]", ""},
      {"[a#ABCD]\n", "\n"},
      {"1:x\n2:y\n", "1:x\n2:y\n"},  // no header: never changed
      {"[a#ABCD]\n10:30 start\n", "30 start\n"},
      {"[a#ABCD]\nplain\n:no number\n1a:x", "plain\n:no number\n1a:x"},
      {"[a#ABCD]\r\n1:x", "x"},
      {"[a#ABCD]\n\n", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_write_markup(c.in), c.out) << c.in;
}

}  // namespace
