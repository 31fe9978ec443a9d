#include "tools/grep/line_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/core.h>
#include <pcre2.h>

#include <cstring>
#include <utility>
#include <vector>

namespace tools::grep {
namespace {

constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;
// A shorter required literal stops the block search at too many lines that then fail: the
// engine's own search is faster there.
constexpr size_t kMinRequiredLiteral = 3;

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;

struct CompileResult {
  CodePtr code;
  int error = 0;
  size_t offset = 0;
};

CompileResult compile_one(std::string_view pattern, uint32_t options) {
  CompileResult out;
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  if (cc == nullptr) {
    out.error = PCRE2_ERROR_NOMEMORY;
    return out;
  }
  // Lines never hold a line feed; fixing the convention keeps "." matching a carriage return
  // whatever the library's build default is.
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  PCRE2_SIZE offset = 0;
  out.code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                               options, &out.error, &offset, cc));
  pcre2_compile_context_free(cc);
  out.offset = offset;
  if (out.code) pcre2_jit_compile(out.code.get(), PCRE2_JIT_COMPLETE);  // else interpreted
  return out;
}

}  // namespace

// A pattern of plain ASCII characters that PCRE2 takes as themselves outside a class: it matches
// exactly where its bytes occur, which a byte search finds faster than the regex engine.
bool is_plain_literal(std::string_view p) {
  if (p.empty()) return false;
  for (const char c : p) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || std::string_view(" _-:/,;'\"<>=!@#%&~`").find(c) !=
                                                     std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

// How common a byte is in source code and prose, higher for more common (0: not listed, taken
// as rare). A literal is looked for by its rarest byte first, which skips most of a block at
// memchr speed. Digits sit among the letters: numbered names, versions and constants make them
// far from rare in code, and a literal searched by a digit stopped at nearly every line.
int byte_commonness(char c) {
  static constexpr std::string_view kByCommonness =
      "zqjxkvbyw9876543210gpfmucdlhrsnioate_(){};=,. ";  // least to most common
  const size_t at = kByCommonness.find(c);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

namespace {

// A byte string looked for by two of its bytes at once: sixteen candidate starts are tested per
// step by comparing the bytes at the offsets of its two least common bytes, and only where both
// agree are the whole bytes compared. Far fewer false starts than a search for one byte, which
// in source text stops every few dozen bytes even for an uncommon letter.
class PairFinder {
 public:
  PairFinder() = default;
  explicit PairFinder(std::string needle) : needle_(std::move(needle)) {
    for (size_t i = 1; i < needle_.size(); ++i) {
      if (byte_commonness(needle_[i]) < byte_commonness(needle_[first_])) first_ = i;
    }
    second_ = first_;
    for (size_t i = 0; i < needle_.size(); ++i) {
      if (i == first_ || needle_[i] == needle_[first_]) continue;
      if (second_ == first_ || byte_commonness(needle_[i]) < byte_commonness(needle_[second_])) {
        second_ = i;
      }
    }
  }

  bool empty() const { return needle_.empty(); }
  const std::string& needle() const { return needle_; }

  // The first start of the needle at or after `from` in `hay`, npos when there is none.
  size_t find(std::string_view hay, size_t from) const {
    const size_t n = needle_.size();
    if (hay.size() < n || from > hay.size() - n) return std::string_view::npos;
    const size_t last = hay.size() - n;  // the last possible start
    const char* const data = hay.data();
    size_t start = from;
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (second_ != first_) {
      using V = unsigned char __attribute__((vector_size(16)));
      V a, b;
      for (int k = 0; k < 16; ++k) {
        a[k] = static_cast<unsigned char>(needle_[first_]);
        b[k] = static_cast<unsigned char>(needle_[second_]);
      }
      // Sixteen starts at a time while both probes stay inside the hay.
      while (last - start >= 16) {
        V x, y;
        std::memcpy(&x, data + start + first_, 16);
        std::memcpy(&y, data + start + second_, 16);
        const V m = reinterpret_cast<V>((x == a) & (y == b));
        uint64_t half[2];
        std::memcpy(half, &m, 16);
        for (size_t h = 0; h < 2; ++h) {
          while (half[h] != 0) {
            // Little-endian: the lowest set byte is the earliest start.
            const size_t k = static_cast<size_t>(__builtin_ctzll(half[h])) / 8;
            const size_t at = start + h * 8 + k;
            if (std::memcmp(data + at, needle_.data(), n) == 0) return at;
            half[h] &= ~(uint64_t{0xFF} << (k * 8));
          }
        }
        start += 16;
      }
    }
#endif
    // The rest (or everything where the vector form is not built): by the least common byte.
    while (start <= last) {
      const void* hit = std::memchr(data + start + first_, needle_[first_], last - start + 1);
      if (hit == nullptr) return std::string_view::npos;
      start = static_cast<size_t>(static_cast<const char*>(hit) - data) - first_;
      if (std::memcmp(data + start, needle_.data(), n) == 0) return start;
      ++start;
    }
    return std::string_view::npos;
  }

 private:
  std::string needle_;
  size_t first_ = 0;   // offset of the least common byte
  size_t second_ = 0;  // offset of the next least common other byte (== first_ when none)
};

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters that stand for themselves outside a class (besides letters and digits).
bool is_plain_symbol(char c) {
  return std::string_view(" _-:/,;'\"<>=!@#%&~`").find(c) != std::string_view::npos;
}

// Escapes of one letter that stand for a class, an assertion or one control character: none of
// them is a literal byte of the pattern text, and none takes an argument.
bool is_simple_escape_letter(char c) {
  return std::string_view("dDwWsShHvVRXbBntrfea").find(c) != std::string_view::npos;
}

// The end of a character class starting at p[i] == '[' (the index after its closing ']'), or
// npos when it cannot be read with certainty.
size_t skip_class(std::string_view p, size_t i) {
  ++i;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a leading ']' is a member
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'Q') return std::string_view::npos;
      i += 2;
      continue;
    }
    if (c == '[' && i + 1 < p.size() && (p[i + 1] == ':' || p[i + 1] == '.' || p[i + 1] == '=')) {
      const size_t end = p.find(std::string{p[i + 1], ']'}, i + 2);
      if (end == std::string_view::npos) return std::string_view::npos;
      i = end + 2;
      continue;
    }
    if (c == ']') return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

// The end of a group starting at p[i] == '(' (the index after its ')'), or npos.
size_t skip_group(std::string_view p, size_t i) {
  int depth = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'Q') return std::string_view::npos;
      i += 2;
      continue;
    }
    if (c == '[') {
      i = skip_class(p, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

// The length of a counted repetition "{n}", "{n,}", "{n,m}" or "{,m}" at p[i] == '{', or 0.
size_t counted_repeat_length(std::string_view p, size_t i) {
  size_t j = i + 1;
  bool digits = false;
  while (j < p.size() && ((p[j] >= '0' && p[j] <= '9') || p[j] == ',' || p[j] == ' ')) {
    digits = digits || (p[j] >= '0' && p[j] <= '9');
    ++j;
  }
  return j < p.size() && p[j] == '}' && digits ? j - i + 1 : 0;
}

}  // namespace

std::string required_literal(std::string_view p) {
  std::vector<std::string> runs;
  std::string run;
  auto end_run = [&] {
    if (!run.empty()) runs.push_back(std::move(run));
    run.clear();
  };
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    bool literal = false;  // p[i .. next) is one literal character, appended to the run
    char byte = c;
    size_t next = i + 1;
    if (c == '\\') {
      if (i + 1 >= p.size()) return {};
      const char e = p[i + 1];
      next = i + 2;
      if (static_cast<unsigned char>(e) >= 0x80) return {};
      if (is_ascii_alnum(e)) {
        // Letters with an argument, back references and octal or hex forms are not read here.
        if (!is_simple_escape_letter(e)) return {};
      } else {
        // An escaped symbol is that symbol; an escaped control byte is left out.
        literal = static_cast<unsigned char>(e) >= 0x20;
        byte = e;
      }
    } else if (c == '[') {
      next = skip_class(p, i);
      if (next == std::string_view::npos) return {};
    } else if (c == '(') {
      // A group may hold alternatives or be repeated zero times: it adds nothing, and only a
      // plain or non-capturing group is read past.
      if (i + 1 < p.size() &&
          (p[i + 1] == '*' || (p[i + 1] == '?' && !(i + 2 < p.size() && p[i + 2] == ':')))) {
        return {};
      }
      next = skip_group(p, i);
      if (next == std::string_view::npos) return {};
    } else if (c == '|') {
      return {};  // alternatives: no part of the pattern is required
    } else if (c == ')' || c == '{') {
      return {};  // not read with certainty
    } else if (c == '*' || c == '+' || c == '?') {
      return {};  // a repetition with nothing before it
    } else if (is_ascii_alnum(c) || is_plain_symbol(c)) {
      literal = true;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      return {};  // a control byte written out in the pattern: left to the engine
    }             // else: '.', '^', '$' or a character beyond ASCII: no literal byte
    // A repetition after the item: the item may occur any number of times (or none), so it
    // ends the run and adds nothing.
    size_t after = next;
    bool repeated = false;
    if (after < p.size()) {
      if (p[after] == '*' || p[after] == '+' || p[after] == '?') {
        repeated = true;
        ++after;
      } else if (p[after] == '{') {
        const size_t len = counted_repeat_length(p, after);
        if (len == 0) return {};
        repeated = true;
        after += len;
      }
      if (repeated && after < p.size() && (p[after] == '?' || p[after] == '+')) ++after;
    }
    if (literal && !repeated) {
      run.push_back(byte);
    } else {
      end_run();
    }
    i = after;
  }
  end_run();
  // The run whose two least common bytes are rarest; ties go to the longer.
  std::string best;
  auto score = [](const std::string& r) {
    int a = 1000, b = 1000;
    for (char ch : r) {
      const int v = byte_commonness(ch);
      if (v < a) {
        b = a;
        a = v;
      } else if (v < b) {
        b = v;
      }
    }
    return std::pair{a, b};
  };
  for (std::string& r : runs) {
    if (best.empty() || score(r) < score(best) ||
        (score(r) == score(best) && r.size() > best.size())) {
      best = std::move(r);
    }
  }
  return best;
}

struct LineRegex::Compiled {
  CodePtr line;
  CodePtr block;  // multi-line form, when block search is allowed
  // Block search by bytes: for a case-sensitive plain literal pattern its own bytes (where they
  // occur, the pattern matches), else a literal that every match holds, of at least
  // kMinRequiredLiteral bytes (where it occurs, the line may match). Empty when neither.
  PairFinder finder;
};

struct LineRegex::Matcher::Data {
  pcre2_match_context* context = nullptr;
  pcre2_match_data* line_data = nullptr;
  pcre2_match_data* block_data = nullptr;
  ~Data() {
    if (block_data != nullptr) pcre2_match_data_free(block_data);
    if (line_data != nullptr) pcre2_match_data_free(line_data);
    if (context != nullptr) pcre2_match_context_free(context);
  }
};

bool pattern_is_line_local(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      const char e = p[i + 1];
      // \K moves a match's reported start, maybe into a later line.
      if (e == 'A' || e == 'z' || e == 'Z' || e == 'G' || e == 'K') return false;
      ++i;  // the escaped character is consumed with its backslash
      continue;
    }
    if (c == '(' && i + 1 < p.size()) {
      const char n = p[i + 1];
      if (n == '*') return false;  // verbs and start-of-pattern settings
      if (n == '?' && !(i + 2 < p.size() && p[i + 2] == ':')) return false;
    }
  }
  return true;
}

ToolResult<LineRegex> LineRegex::compile(std::string_view pattern, bool case_insensitive) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (case_insensitive) options |= PCRE2_CASELESS;
  CompileResult line = compile_one(pattern, options);
  if (!line.code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(line.error, message, sizeof message);
    return tool_fail("INVALID_ARGUMENT",
                     fmt::format("regex parse error: {} at offset {}",
                                 reinterpret_cast<const char*>(message), line.offset));
  }
  auto compiled = std::make_shared<Compiled>();
  uint32_t match_empty = 1;
  pcre2_pattern_info(line.code.get(), PCRE2_INFO_MATCHEMPTY, &match_empty);
  if (match_empty == 0 && pattern_is_line_local(pattern)) {
    CompileResult block = compile_one(pattern, options | PCRE2_MULTILINE);
    compiled->block = std::move(block.code);  // a failure only turns block search off
    if (compiled->block && !case_insensitive) {
      if (is_plain_literal(pattern)) {
        compiled->finder = PairFinder(std::string(pattern));
      } else if (std::string lit = required_literal(pattern); lit.size() >= kMinRequiredLiteral) {
        compiled->finder = PairFinder(std::move(lit));
      }
    }
  }
  compiled->line = std::move(line.code);
  LineRegex out;
  out.compiled_ = std::move(compiled);
  return out;
}

bool LineRegex::block_search() const { return compiled_->block != nullptr; }

LineRegex::Matcher::Matcher(const LineRegex& regex) : regex_(regex), data_(new Data) {
  data_->context = pcre2_match_context_create(nullptr);
  if (data_->context == nullptr) throw std::bad_alloc();
  pcre2_set_match_limit(data_->context, kMatchLimit);
  pcre2_set_depth_limit(data_->context, kDepthLimit);
  data_->line_data = pcre2_match_data_create_from_pattern(regex.compiled_->line.get(), nullptr);
  if (data_->line_data == nullptr) throw std::bad_alloc();
  if (regex.compiled_->block) {
    data_->block_data =
        pcre2_match_data_create_from_pattern(regex.compiled_->block.get(), nullptr);
    if (data_->block_data == nullptr) throw std::bad_alloc();
  }
}

LineRegex::Matcher::~Matcher() = default;

bool LineRegex::Matcher::matches(std::string_view line) {
  const int rc = pcre2_match(regex_.compiled_->line.get(),
                             reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0,
                             PCRE2_NO_UTF_CHECK, data_->line_data, data_->context);
  return rc >= 0;
}

LineRegex::Matcher::BlockFind LineRegex::Matcher::find_in_block(std::string_view block,
                                                                size_t from, size_t& at) {
  if (const PairFinder& finder = regex_.compiled_->finder; !finder.empty()) {
    const size_t hit = finder.find(block, from);
    if (hit == std::string_view::npos) return BlockFind::kNone;
    at = hit;
    return BlockFind::kFound;
  }
  const int rc = pcre2_match(regex_.compiled_->block.get(),
                             reinterpret_cast<PCRE2_SPTR>(block.data()), block.size(), from,
                             PCRE2_NO_UTF_CHECK, data_->block_data, data_->context);
  if (rc == PCRE2_ERROR_NOMATCH) return BlockFind::kNone;
  if (rc < 0) return BlockFind::kLimit;
  at = pcre2_get_ovector_pointer(data_->block_data)[0];
  return BlockFind::kFound;
}

}  // namespace tools::grep
