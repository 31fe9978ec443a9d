#include "tools/grep/line_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/core.h>
#include <pcre2.h>
#include <cstring>

namespace tools::grep {
namespace {

constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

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

struct LineRegex::Compiled {
  CodePtr line;
  CodePtr block;  // multi-line form, when block search is allowed
  // A case-sensitive plain literal pattern: find_in_block searches its bytes, starting from the
  // one at `rare` (its least common byte).
  std::string literal;
  size_t rare = 0;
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
    if (compiled->block && !case_insensitive && is_plain_literal(pattern)) {
      compiled->literal = std::string(pattern);
      for (size_t i = 1; i < pattern.size(); ++i) {
        if (byte_commonness(pattern[i]) < byte_commonness(pattern[compiled->rare])) {
          compiled->rare = i;
        }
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
  if (const std::string& lit = regex_.compiled_->literal; !lit.empty()) {
    const size_t rare = regex_.compiled_->rare;
    const char* const data = block.data();
    // Candidate starts run from `from` to block.size() - lit.size(); each is found by where
    // its rare byte would be.
    if (block.size() < lit.size() || from > block.size() - lit.size()) return BlockFind::kNone;
    const size_t last_start = block.size() - lit.size();
    size_t start = from;
    while (start <= last_start) {
      const void* hit = std::memchr(data + start + rare, lit[rare], last_start - start + 1);
      if (hit == nullptr) return BlockFind::kNone;
      start = static_cast<size_t>(static_cast<const char*>(hit) - data) - rare;
      if (std::memcmp(data + start, lit.data(), lit.size()) == 0) {
        at = start;
        return BlockFind::kFound;
      }
      ++start;
    }
    return BlockFind::kNone;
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
