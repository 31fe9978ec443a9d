#include "config_sync/transport/listing.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "config_sync/transport/errors.h"
#include "text/case.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace config_sync::transport {

namespace {

constexpr const char* kHrefPattern =
    "<(?:[A-Za-z_][A-Za-z0-9_.-]*:)?href[^>]*>(.*?)</(?:[A-Za-z_][A-Za-z0-9_.-]*:)?href\\s*>";

// Bounds on one scan of a listing, so a hostile body cannot make the pattern run away.
constexpr uint32_t kMatchLimit = 50'000'000;
constexpr uint32_t kDepthLimit = 10'000;

class HrefPattern {
 public:
  HrefPattern() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kHrefPattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_CASELESS | PCRE2_DOTALL | PCRE2_UTF | PCRE2_UCP, &error, &offset,
                          nullptr);
    if (code_) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // the interpreter if JIT fails
    mctx_ = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(mctx_, kMatchLimit);
    pcre2_set_depth_limit(mctx_, kDepthLimit);
  }
  ~HrefPattern() {
    pcre2_code_free(code_);
    pcre2_match_context_free(mctx_);
  }
  const pcre2_code* code() const { return code_; }
  pcre2_match_context* context() const { return mctx_; }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_context* mctx_ = nullptr;
};

const HrefPattern& href_pattern() {
  static const HrefPattern pattern;
  return pattern;
}

struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
};

std::optional<std::string> lower_host(const Url& u) {
  auto h = u.host();
  if (h) *h = text::to_lower_ascii(*h);
  return h;
}

}  // namespace

Result<std::vector<std::string>> parse_listing(std::string_view body, const Url& base) {
  if (auto ok = text::check_utf8(body); !ok)
    return fail(std::move(ok.error()).context("decode WebDAV directory listing"));
  const HrefPattern& pattern = href_pattern();
  if (pattern.code() == nullptr)
    return fail(err("listing pattern failed to compile").context("decode WebDAV directory listing"));

  const std::string scheme = base.scheme();
  const std::optional<std::string> host = lower_host(base);
  const std::optional<uint16_t> port = base.port();
  const std::string prefix = strip_trailing_slashes(base.path()) + "/";

  std::vector<std::string> names;
  MatchData match(pattern.code());
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(body.data());
  size_t offset = 0;
  while (offset <= body.size()) {
    const int rc = pcre2_match(pattern.code(), subject, body.size(), offset, PCRE2_NO_UTF_CHECK,
                               match.md, pattern.context());
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0)
      return fail(err("listing too complex to read").context("decode WebDAV directory listing"));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.md);
    offset = ov[1] > ov[0] ? ov[1] : ov[0] + 1;  // the pattern never matches empty text

    std::string href =
        xml_unescape(text::trim(body.substr(ov[2], ov[3] - ov[2])));
    if (const size_t cut = href.find_first_of("?#"); cut != std::string::npos) href.resize(cut);
    auto resolved = base.resolve(href);
    if (!resolved) continue;
    if (resolved->scheme() != scheme || lower_host(*resolved) != host ||
        resolved->port() != port)
      continue;
    const std::string path = strip_trailing_slashes(resolved->path());
    if (!path.starts_with(prefix)) continue;
    std::string name = path.substr(prefix.size());
    if (name.empty() || name.find('/') != std::string::npos) continue;
    if (names.size() == kMaxListingNames)
      return fail(err_coded("CONFIG_SYNC_LIMIT_EXCEEDED", std::string(kTooManyEntriesText)));
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace config_sync::transport
