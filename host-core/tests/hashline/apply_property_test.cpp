// Random files and random valid edits: the engine's text must equal a naive model that edits a
// list of line and gap tokens directly.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tools/hashline/apply.h"
#include "tools/hashline/tag.h"

namespace {

using tools::hashline::LineSet;
using tools::hashline::apply::apply_edit;
using tools::hashline::store::HashlineContext;
using tools::hashline::store::HashlineStore;
namespace tag = tools::hashline::tag;

// The file as a list of tokens: gap markers 0..n (plus gap 1 in an empty file, which sits after
// gap 0) with the lines between them. An edit removes line tokens and puts rows right after a
// gap marker; since no gap or line is addressed twice, the order of the edits does not matter.
struct Token {
  bool is_gap;
  uint32_t number;  // gap index or line number
  std::string text;
};

struct Model {
  std::vector<Token> tokens;

  explicit Model(const std::vector<std::string>& lines) {
    tokens.push_back({true, 0, ""});
    for (size_t i = 0; i < lines.size(); ++i) {
      tokens.push_back({false, static_cast<uint32_t>(i + 1), lines[i]});
      tokens.push_back({true, static_cast<uint32_t>(i + 1), ""});
    }
    if (lines.empty()) tokens.push_back({true, 1, ""});
  }
  void remove(uint32_t first, uint32_t last) {
    std::erase_if(
        tokens, [&](const Token& t) { return !t.is_gap && t.number >= first && t.number <= last; });
  }
  void insert(uint32_t gap, const std::vector<std::string>& rows) {
    auto it = std::find_if(tokens.begin(), tokens.end(),
                           [&](const Token& t) { return t.is_gap && t.number == gap; });
    ASSERT_NE(it, tokens.end());
    ++it;
    for (const auto& r : rows) it = tokens.insert(it, Token{false, 0, r}) + 1;
  }
  std::string text(bool file_had_lines, bool trailing) const {
    std::vector<std::string> out;
    for (const auto& t : tokens) {
      if (!t.is_gap) out.push_back(t.text);
    }
    return tag::join_lines(out, file_had_lines ? trailing : !out.empty());
  }
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  size_t below(size_t n) { return n == 0 ? 0 : rng_() % n; }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

  std::string word() {
    static const std::vector<std::string> words = {
        "", "a", "b", "x y", "  ", "z\t", "\xC3\xA9", "int x = 1;", "}", "return"};
    return words[below(words.size())];
  }

 private:
  std::mt19937 rng_;
};

TEST(HashlineApplyProperty, EngineEqualsNaiveModel) {
  Generator g(20240611);
  int applied = 0, unchanged = 0;
  for (int round = 0; round < 3000; ++round) {
    // A random file.
    const size_t n = g.below(25);
    std::vector<std::string> lines;
    for (size_t i = 0; i < n; ++i) lines.push_back(g.word());
    const bool trailing = n > 0 && g.chance(70);
    // Without a final LF an empty last line would not be a line at all.
    if (n > 0 && !trailing && lines.back().empty()) lines.back() = "last";
    const bool crlf = g.chance(30);
    std::string lf_text = tag::join_lines(lines, trailing);
    const std::string bytes = tag::encode_bytes(lf_text, crlf, g.chance(10));
    ASSERT_EQ(tag::normalize_file(bytes).text, lf_text);

    // Random valid operations.
    const uint32_t max_line = n == 0 ? 1 : static_cast<uint32_t>(n);
    Model model(lines);
    LineSet claimed_lines;
    std::set<uint32_t> claimed_gaps;
    std::map<std::string, std::vector<std::string>> registers;
    std::string ops;
    const size_t count = 1 + g.below(8);
    for (size_t k = 0; k < count; ++k) {
      const size_t kind = g.below(6);
      uint32_t first = 1 + static_cast<uint32_t>(g.below(max_line));
      uint32_t last = first + static_cast<uint32_t>(g.below(max_line - first + 1));
      std::vector<std::string> rows;
      for (size_t r = 0, nr = 1 + g.below(3); r < nr; ++r) rows.push_back(g.word());
      auto body = [&](const std::string& head) {
        ops += head + ":\n";
        for (const auto& r : rows) ops += "+" + r + "\n";
      };
      auto free_range = [&] { return !claimed_lines.first_in(first, last); };
      if (kind == 0 || kind == 5) {  // CUT, sometimes into a register
        if (!free_range()) continue;
        claimed_lines.insert_range(first, last);
        model.remove(first, last);
        ops += "CUT " + std::to_string(first) + ".=" + std::to_string(last);
        if (kind == 5 && n > 0) {
          const std::string name = "r" + std::to_string(k);
          registers[name] =
              std::vector<std::string>(lines.begin() + first - 1, lines.begin() + last);
          ops += " @" + name;
        }
        ops += "\n";
        continue;
      }
      uint32_t gap;
      std::string head;
      if (kind == 1) {
        gap = first - 1;
        head = "PUT " + std::to_string(first) + ".=" + std::to_string(last);
        if (!free_range() || claimed_gaps.contains(gap)) continue;
        claimed_lines.insert_range(first, last);
        model.remove(first, last);
      } else if (kind == 2) {
        gap = first - 1;
        head = "PUT <" + std::to_string(first);
      } else if (kind == 3) {
        gap = first;
        head = "PUT >" + std::to_string(first);
      } else {
        gap = static_cast<uint32_t>(n);
        head = "PUT >$";
      }
      if (claimed_gaps.contains(gap)) continue;
      claimed_gaps.insert(gap);
      // Sometimes paste a register filled earlier in this call instead of a body.
      if (!registers.empty() && g.chance(40)) {
        auto it = registers.begin();
        std::advance(it, static_cast<long>(g.below(registers.size())));
        rows = it->second;
        ops += head + " @" + it->first + "\n";
      } else {
        body(head);
      }
      model.insert(gap, rows);
    }
    if (ops.empty()) continue;

    auto store = HashlineStore::create();
    const std::string live_tag = tag::tag_of_lf_text(lf_text);
    LineSet seen;
    seen.insert_range(1, max_line);  // every line shown (line 1 of an empty file included)
    store->record("s", "/k", lf_text, live_tag, seen);
    auto r = apply_edit("p", "/k", live_tag, ops, bytes, HashlineContext{"s", store});

    const std::string expected = model.text(n > 0, trailing);
    if (expected == lf_text) {
      ASSERT_FALSE(r) << ops;
      ASSERT_EQ(r.error().code, "EDIT_NO_CHANGE") << ops << r.error().message;
      ++unchanged;
      continue;
    }
    ASSERT_TRUE(r) << "round " << round << "\n" << ops << "\n" << r.error().message;
    ASSERT_EQ(r->text, expected) << "round " << round << "\nfile:\n"
                                 << lf_text << "\nops:\n"
                                 << ops;
    ASSERT_EQ(r->tag, tag::tag_of_lf_text(expected));
    // The flags are those of the file as read.
    ASSERT_EQ(r->crlf, crlf && (n > 1 || (n == 1 && trailing)));
    ++applied;
  }
  EXPECT_GT(applied, 2000);
  EXPECT_GT(unchanged, 0);
}

}  // namespace
