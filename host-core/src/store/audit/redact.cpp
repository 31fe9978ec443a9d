// Redaction of audit payloads: key rules, text patterns, path placeholders and size cuts.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/core.h>
#include <pcre2.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audit/redact.h"
#include "text/utf8.h"

namespace audit {
namespace {

using json = nlohmann::json;

constexpr std::string_view kRedacted = "***REDACTED***";
constexpr std::string_view kHome = "<home>";
constexpr std::string_view kLocalPath = "<local-path>";
constexpr std::string_view kDepthLimited = "[DepthLimited]";
constexpr std::string_view kTruncatedSuffix = "\xE2\x80\xA6[truncated]";
constexpr std::string_view kOmittedFields = "_omittedFields";
constexpr uint32_t kMaxDepth = 4;
constexpr size_t kMaxListItems = 32;
constexpr size_t kMaxObjectFields = 48;
constexpr size_t kMaxStringChars = 2048;

// A key is sensitive when its ASCII-lower-cased form contains one of these.
constexpr std::array<std::string_view, 13> kSensitiveKeyParts = {
    "secret",    "api_key",    "apikey", "authorization", "token",      "password",   "api-key",
    "x-api-key", "passphrase", "cookie", "credential",    "privatekey", "private_key"};
// A key whose ASCII-lower-cased form ends in one of these holds a path.
constexpr std::array<std::string_view, 9> kPathKeySuffixes = {
    "path", "cwd", "root", "file", "filename", "dir", "directory", "workspace", "project"};

// Bounds on the work one pattern may do on one text, so a hostile payload cannot stall the
// writer with catastrophic backtracking.
constexpr uint32_t kMatchLimit = 5'000'000;
constexpr uint32_t kDepthLimit = 10'000;
constexpr uint32_t kHeapLimitKiB = 20 * 1024;

struct Rule {
  const char* pattern;
  const char* replacement;
};

// Applied in this order, each to the text the previous one left.
constexpr std::array<Rule, 5> kRules = {{
    // user information of an http(s) URL
    {R"((?i)(https?://)[^/\s:@]+:[^@\s]+@)", "$1***:***@"},
    // Bearer / Basic credentials of at least 8 characters
    {R"((?i)\b(bearer|basic)\s+[A-Za-z0-9+/_=.-]{8,})", "$1 ***REDACTED***"},
    // the value of a secret key-value pair
    {R"((?i)\b((?:access[_-]?token|refresh[_-]?token|id[_-]?token|token|secret|password|api[_-]?key|apikey|authorization|proxy-authorization|cookie|set-cookie|credential|private[_-]?key|client[_-]?secret)\s*[:=]\s*)[^\s,;&}"']+)",
     "$1***REDACTED***"},
    // vendor keys and access tokens: "sk-", "pk-", "rk-" keys; GitHub, GitLab, Slack, AWS and
    // Google token forms
    {R"((?i)\b(?:(?:sk|pk|rk)-[A-Za-z0-9_-]{10,}|(?:gh[pousr]_|github_pat_|glpat-|xox[abprs]-|akia|aiza)[A-Za-z0-9._-]{8,})\b)",
     "***REDACTED***"},
    // absolute paths (POSIX, drive letter, UNC)
    {R"((^|[\s("'=])((?:/|[A-Za-z]:[\\/]|\\\\)[^\s"'=,;)}]*))", "$1<local-path>"},
}};

class CompiledRules {
 public:
  CompiledRules() {
    mctx_ = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(mctx_, kMatchLimit);
    pcre2_set_depth_limit(mctx_, kDepthLimit);
    pcre2_set_heap_limit(mctx_, kHeapLimitKiB);
    for (size_t i = 0; i < kRules.size(); ++i) {
      int code = 0;
      PCRE2_SIZE offset = 0;
      codes_[i] =
          pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kRules[i].pattern), PCRE2_ZERO_TERMINATED,
                        PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
      if (codes_[i] == nullptr) std::abort();  // the patterns are constants: a build fault
      pcre2_jit_compile(codes_[i], PCRE2_JIT_COMPLETE);  // falls back to the interpreter
    }
  }
  ~CompiledRules() {
    for (auto* c : codes_) pcre2_code_free(c);
    pcre2_match_context_free(mctx_);
  }

  // Replaces every match of rule `i`; false when the matcher gave up (a limit was reached).
  bool substitute(size_t i, std::string& text) const {
    std::string out(text.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE out_len = out.size();
      const int rc = pcre2_substitute(
          codes_[i], reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
          PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH |
              PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_NO_UTF_CHECK,
          nullptr, mctx_, reinterpret_cast<PCRE2_SPTR>(kRules[i].replacement),
          PCRE2_ZERO_TERMINATED, reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
      if (rc >= 0) {
        out.resize(out_len);
        text = std::move(out);
        return true;
      }
      if (rc != PCRE2_ERROR_NOMEMORY) return false;
      out.assign(out_len, '\0');
    }
    return false;
  }

 private:
  std::array<pcre2_code*, kRules.size()> codes_{};
  pcre2_match_context* mctx_ = nullptr;
};

const CompiledRules& rules() {
  static const CompiledRules compiled;
  return compiled;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_sensitive_key(std::string_view lower) {
  for (auto part : kSensitiveKeyParts) {
    if (lower.find(part) != std::string_view::npos) return true;
  }
  return false;
}

bool is_path_key(std::string_view lower) {
  for (auto suffix : kPathKeySuffixes) {
    if (lower.ends_with(suffix)) return true;
  }
  return false;
}

// Cuts a valid UTF-8 text longer than kMaxStringChars scalar values.
void cap_length(std::string& s) {
  if (s.size() <= kMaxStringChars) return;  // fewer bytes than the limit: fewer characters too
  size_t pos = 0;
  size_t chars = 0;
  while (pos < s.size() && chars < kMaxStringChars) {
    pos += text::decode_utf8_unit(s, pos).length;
    ++chars;
  }
  if (pos < s.size()) {
    s.resize(pos);
    s += kTruncatedSuffix;
  }
}

std::optional<std::string> home_folder() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::string redact_string(std::string_view input) {
  std::string s = text::is_valid_utf8(input) ? std::string(input) : text::to_utf8_lossy(input);
  const CompiledRules& compiled = rules();
  for (size_t i = 0; i < kRules.size(); ++i) {
    // A text the matcher cannot finish with may hide anything: keep none of it.
    if (!compiled.substitute(i, s)) return std::string(kRedacted);
  }
  cap_length(s);
  return s;
}

std::string redact_path(std::string_view p, std::optional<std::string_view> home) {
  if (home && !home->empty() && text::is_valid_utf8(*home)) {
    if (p == *home) return std::string(kHome);
    for (char sep : {'/', '\\'}) {
      if (p.size() > home->size() && p.starts_with(*home) && p[home->size()] == sep) {
        return std::string(kHome) + redact_string(p.substr(home->size() + 1));
      }
    }
  }
  if (!p.empty() && (p[0] == '/' || p[0] == '\\' || (p.size() >= 2 && p[1] == ':'))) {
    return std::string(kLocalPath);
  }
  return redact_string(p);
}

std::string redact_path(std::string_view p) {
  const auto home = home_folder();
  return redact_path(p, home ? std::optional<std::string_view>(*home) : std::nullopt);
}

json redact_value_internal(json value, uint32_t depth) {
  switch (value.type()) {
    case json::value_t::string:
      return redact_string(value.get_ref<const std::string&>());
    case json::value_t::array: {
      if (depth > kMaxDepth) return std::string(kDepthLimited);
      auto& items = value.get_ref<json::array_t&>();
      json out = json::array();
      const size_t kept = std::min(items.size(), kMaxListItems);
      for (size_t i = 0; i < kept; ++i) {
        out.push_back(redact_value_internal(std::move(items[i]), depth + 1));
      }
      if (items.size() > kMaxListItems) {
        out.push_back(fmt::format("[{} items omitted]", items.size() - kMaxListItems));
      }
      return out;
    }
    case json::value_t::object: {
      if (depth > kMaxDepth) return std::string(kDepthLimited);
      auto& fields = value.get_ref<json::object_t&>();
      json out = json::object();
      size_t visited = 0;
      for (auto& [key, v] : fields) {  // ascending byte order of the keys
        if (visited++ == kMaxObjectFields) break;
        const std::string lower = ascii_lower(key);
        if (is_sensitive_key(lower)) {
          out[key] = std::string(kRedacted);
        } else if (is_path_key(lower) && v.is_string()) {
          out[key] = redact_path(v.get_ref<const std::string&>());
        } else {
          out[key] = redact_value_internal(std::move(v), depth + 1);
        }
      }
      if (fields.size() > kMaxObjectFields) {
        out[std::string(kOmittedFields)] = static_cast<uint64_t>(fields.size() - kMaxObjectFields);
      }
      return out;
    }
    default:
      return value;
  }
}

json summary_record(const json& redacted, size_t text_bytes) {
  json summary = json::object();
  if (redacted.is_object()) {
    json fields = json::array();
    for (const auto& [key, v] : redacted.items()) {
      if (fields.size() == kMaxObjectFields) break;
      fields.push_back(key);
    }
    summary["fields"] = std::move(fields);
    summary["type"] = "object";
  } else if (redacted.is_array()) {
    summary["itemCount"] = static_cast<uint64_t>(redacted.size());
    summary["type"] = "array";
  } else {
    summary["type"] = "value";
  }
  summary["originalBytes"] = static_cast<uint64_t>(text_bytes);
  summary["truncated"] = true;
  return summary;
}

}  // namespace audit
