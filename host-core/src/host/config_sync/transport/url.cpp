#include "config_sync/transport/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstdlib>

#include "text/case.h"
#include "text/whitespace.h"

namespace config_sync::transport {

namespace {

CURLU* cu(void* h) { return static_cast<CURLU*>(h); }

// Flags for every parse: any scheme (so that "ftp" is refused by our rule, not the parser's),
// blanks accepted and percent-encoded.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;

std::optional<std::string> get_part(void* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(cu(h), part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

Error parser_error(CURLUcode rc) { return err(std::string(curl_url_strerror(rc))); }

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  CURLU* h = curl_url();
  if (h == nullptr) return fail_text("out of memory");
  Url u(h);
  const std::string s(text);
  if (const CURLUcode rc = curl_url_set(h, CURLUPART_URL, s.c_str(), kParseFlags); rc != CURLUE_OK)
    return fail(parser_error(rc));
  return u;
}

Url::Url(const Url& o) : h_(o.h_ ? curl_url_dup(cu(o.h_)) : nullptr) {}

Url& Url::operator=(const Url& o) {
  if (this != &o) {
    Url copy(o);
    std::swap(h_, copy.h_);
  }
  return *this;
}

Url::~Url() {
  if (h_) curl_url_cleanup(cu(h_));
}

Result<Url> Url::resolve(std::string_view reference) const {
  Url out(*this);
  if (out.h_ == nullptr) return fail_text("out of memory");
  const std::string s(reference);
  if (const CURLUcode rc = curl_url_set(cu(out.h_), CURLUPART_URL, s.c_str(), kParseFlags);
      rc != CURLUE_OK)
    return fail(parser_error(rc));
  return out;
}

std::string Url::text() const { return get_part(h_, CURLUPART_URL).value_or(""); }
std::string Url::scheme() const { return get_part(h_, CURLUPART_SCHEME).value_or(""); }
std::optional<std::string> Url::host() const { return get_part(h_, CURLUPART_HOST); }
std::string Url::path() const { return get_part(h_, CURLUPART_PATH).value_or(""); }

std::optional<uint16_t> Url::port() const {
  auto p = get_part(h_, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!p) return std::nullopt;
  const long v = std::strtol(p->c_str(), nullptr, 10);
  if (v <= 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

bool Url::has_userinfo() const {
  return get_part(h_, CURLUPART_USER).has_value() || get_part(h_, CURLUPART_PASSWORD).has_value();
}

bool Url::has_query_or_fragment() const {
  return get_part(h_, CURLUPART_QUERY).has_value() || get_part(h_, CURLUPART_FRAGMENT).has_value();
}

void Url::set_path(std::string_view path) {
  const std::string s(path);
  curl_url_set(cu(h_), CURLUPART_PATH, s.c_str(), 0);
}

void Url::clear_query_and_fragment() {
  curl_url_set(cu(h_), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(cu(h_), CURLUPART_FRAGMENT, nullptr, 0);
}

bool is_local_host(std::string_view raw) {
  std::string_view h = text::trim(raw);
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  const std::string host = text::to_lower_ascii(h);
  if (host == "localhost" || host == "localhost.localdomain") return true;
  if (host.ends_with(".local")) return true;

  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET, host.c_str(), b.data()) == 1) {
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
  }
  if (inet_pton(AF_INET6, host.c_str(), b.data()) == 1) {
    if (b[0] == 0xfc || b[0] == 0xfd) return true;         // unique local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local
    static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
    return b == kLoopback;
  }
  return false;
}

Result<Url> normalize_endpoint(std::string_view endpoint, bool allow_insecure_http) {
  auto parsed = Url::parse(text::trim(endpoint));
  if (!parsed) return fail(std::move(parsed.error()).context("parse WebDAV endpoint"));
  Url url = std::move(*parsed);
  const std::string scheme = url.scheme();
  if (scheme != "https" && scheme != "http")
    return fail("CONFIG_SYNC_INVALID", "WebDAV endpoint must use HTTPS");
  if (scheme == "http" && !allow_insecure_http)
    return fail("CONFIG_SYNC_INVALID", "HTTP requires the relaxed network policy");
  const std::optional<std::string> host = url.host();
  if (!host || host->empty() || url.has_userinfo())
    return fail("CONFIG_SYNC_INVALID", "endpoint must not contain userinfo");
  if (scheme == "http" && !is_local_host(*host))
    return fail("CONFIG_SYNC_INVALID",
                "HTTP is limited to localhost, .local, or private LAN addresses");
  url.clear_query_and_fragment();
  std::string path = url.path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += '/';
  url.set_path(path);
  return url;
}

Result<std::string> normalize_directory(std::string_view directory) {
  std::string_view d = text::trim(directory);
  while (!d.empty() && d.front() == '/') d.remove_prefix(1);
  while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  if (d.empty()) return std::string();
  std::string out;
  for (size_t start = 0;;) {
    const size_t slash = d.find('/', start);
    const std::string_view seg =
        d.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos)
      return fail("CONFIG_SYNC_INVALID", "remote directory contains an unsafe path segment");
    if (seg.size() > 128)
      return fail("CONFIG_SYNC_INVALID", "remote directory contains an unsupported character");
    for (const char c : seg) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == ' ' || c == '-' || c == '.' || c == '_';
      if (!ok)
        return fail("CONFIG_SYNC_INVALID", "remote directory contains an unsupported character");
    }
    if (!out.empty()) out += '/';
    out += seg;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string strip_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace config_sync::transport
