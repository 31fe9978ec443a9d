#include "tools/glob/glob_pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <bitset>
#include <cstdio>

namespace tools::glob {
namespace {

// Enough for any sensible glob over one path; a pathological pattern stops here and the path
// counts as not matching.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

void append_byte(std::string& out, unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
    out.push_back(static_cast<char>(c));
    return;
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  out.append(buf);
}

struct Translation {
  std::string expression;
  std::string suffix;  // plain literal bytes at the very end of the pattern, outside braces
};

std::unexpected<ToolError> parse_error(std::string_view pattern, std::string_view what) {
  return tool_fail("INVALID_ARGUMENT",
                   "error parsing glob '" + std::string(pattern) + "': " + std::string(what));
}

ToolResult<Translation> translate(std::string_view pat) {
  Translation t;
  std::string& re = t.expression;
  re = "\\A(?:";
  int depth = 0;
  size_t i = 0;
  auto starts_component = [&](size_t at) {
    if (at == 0) return true;
    char c = pat[at - 1];
    return c == '/' || (depth > 0 && (c == '{' || c == ','));
  };
  auto ends_component = [&](size_t at) {
    if (at == pat.size()) return true;
    char c = pat[at];
    return c == '/' || (depth > 0 && (c == '}' || c == ','));
  };
  while (i < pat.size()) {
    const unsigned char c = static_cast<unsigned char>(pat[i]);
    switch (c) {
      case '\\': {
        if (i + 1 >= pat.size()) return parse_error(pat, "dangling '\\'");
        append_byte(re, static_cast<unsigned char>(pat[i + 1]));
        if (depth == 0) t.suffix.push_back(pat[i + 1]);
        i += 2;
        continue;
      }
      case '*': {
        size_t j = i;
        while (j < pat.size() && pat[j] == '*') ++j;
        if (j - i >= 2 && starts_component(i) && ends_component(j)) {
          if (j < pat.size() && pat[j] == '/') {
            re += "(?:.*/)?";
            ++j;
          } else {
            re += ".*";
          }
        } else {
          re += "[^/]*";
        }
        t.suffix.clear();
        i = j;
        continue;
      }
      case '?':
        re += "[^/]";
        t.suffix.clear();
        ++i;
        continue;
      case '[': {
        size_t j = i + 1;
        bool negated = false;
        if (j < pat.size() && (pat[j] == '!' || pat[j] == '^')) {
          negated = true;
          ++j;
        }
        std::bitset<256> members;
        bool first = true;
        bool closed = false;
        while (j < pat.size()) {
          unsigned char m = static_cast<unsigned char>(pat[j]);
          if (m == ']' && !first) {
            closed = true;
            ++j;
            break;
          }
          first = false;
          if (m == '\\') {
            if (++j >= pat.size()) break;
            m = static_cast<unsigned char>(pat[j]);
          }
          ++j;
          if (j + 1 < pat.size() && pat[j] == '-' && pat[j + 1] != ']') {
            unsigned char hi = static_cast<unsigned char>(pat[j + 1]);
            j += 2;
            if (hi == '\\') {
              if (j >= pat.size()) break;
              hi = static_cast<unsigned char>(pat[j]);
              ++j;
            }
            if (hi < m) return parse_error(pat, "invalid range in character class");
            for (unsigned v = m; v <= hi; ++v) members.set(v);
          } else {
            members.set(m);
          }
        }
        if (!closed) return parse_error(pat, "unclosed character class; missing ']'");
        if (negated) members.flip();
        members.reset('/');
        if (members.none()) {
          re += "(?!)";
        } else {
          re += '[';
          for (unsigned v = 0; v < 256; ++v) {
            if (!members.test(v)) continue;
            unsigned w = v;
            while (w + 1 < 256 && members.test(w + 1)) ++w;
            char buf[16];
            if (w == v) {
              std::snprintf(buf, sizeof buf, "\\x%02x", v);
            } else {
              std::snprintf(buf, sizeof buf, "\\x%02x-\\x%02x", v, w);
            }
            re += buf;
            v = w;
          }
          re += ']';
        }
        t.suffix.clear();
        i = j;
        continue;
      }
      case '{':
        ++depth;
        re += "(?:";
        t.suffix.clear();
        ++i;
        continue;
      case ',':
        if (depth > 0) {
          re += '|';
          ++i;
          continue;
        }
        break;
      case '}':
        if (depth > 0) {
          --depth;
          re += ')';
          ++i;
          continue;
        }
        break;
      default:
        break;
    }
    append_byte(re, c);
    if (depth == 0) t.suffix.push_back(static_cast<char>(c));
    ++i;
  }
  if (depth > 0) return parse_error(pat, "unclosed alternate group; missing '}'");
  re += ")\\z";
  return t;
}

}  // namespace

struct GlobSet::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_match_data* data = nullptr;

  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() {
    if (data != nullptr) pcre2_match_data_free(data);
    if (context != nullptr) pcre2_match_context_free(context);
    if (code != nullptr) pcre2_code_free(code);
  }
};

ToolResult<GlobSet> build_glob_set(std::string_view pattern) {
  auto translated = translate(pattern);
  if (!translated) return std::unexpected(std::move(translated.error()));
  auto compiled = std::make_shared<GlobSet::Compiled>();
  int error_code = 0;
  PCRE2_SIZE offset = 0;
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->expression.data()),
                                 translated->expression.size(), PCRE2_DOTALL, &error_code,
                                 &offset, nullptr);
  if (compiled->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    return parse_error(pattern, reinterpret_cast<const char*>(message));
  }
  pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);  // the interpreter serves otherwise
  compiled->context = pcre2_match_context_create(nullptr);
  compiled->data = pcre2_match_data_create_from_pattern(compiled->code, nullptr);
  if (compiled->context == nullptr || compiled->data == nullptr) {
    return tool_fail("INVALID_ARGUMENT", "error compiling glob: out of memory");
  }
  pcre2_set_match_limit(compiled->context, kMatchLimit);
  pcre2_set_depth_limit(compiled->context, kDepthLimit);
  GlobSet set;
  set.expression_ = std::move(translated->expression);
  set.required_suffix_ = std::move(translated->suffix);
  set.compiled_ = std::move(compiled);
  return set;
}

bool GlobSet::is_match(std::string_view path) const {
  if (!path.ends_with(required_suffix_)) return false;
  int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(path.data()), path.size(), 0,
                       0, compiled_->data, compiled_->context);
  return rc >= 0;
}

}  // namespace tools::glob
