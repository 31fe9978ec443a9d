#include "config_sync/transport/webdav.h"

#include "config_sync/transport/errors.h"
#include "config_sync/transport/listing.h"
#include "runtime/sleep.h"
#include "text/whitespace.h"

namespace config_sync::transport {

namespace {

bool is_2xx(uint16_t status) { return status >= 200 && status <= 299; }

// An answer that is only its status (a 404 page, say) is read to its end when it is short, so
// its connection serves the next request instead of being closed with the unread body; a longer
// one is cut off with its connection. Whatever happens while reading it does not change the
// answer.
constexpr uint64_t kShortAnswerBytes = 64 * 1024;

void finish_short_answer(Response& response) {
  if (response.declared_length() && *response.declared_length() > kShortAnswerBytes) return;
  (void)response.read_body(kShortAnswerBytes);
}

// A write answered "423 Locked" is sent again, at most kLockedAttempts times in all, after
// 50 ms, then 100 ms: servers answer it while another client's request on the same collection
// (a concurrent MKCOL, say) is under way, and the lock is gone a moment later.
constexpr int kLockedAttempts = 3;

std::chrono::milliseconds locked_wait(int attempt) {
  return std::chrono::milliseconds(50 + 50 * attempt);
}

}  // namespace

Result<WebDavTransport> WebDavTransport::create(const WebDavConfig& config) {
  auto endpoint = normalize_endpoint(config.endpoint, config.allow_insecure_http);
  if (!endpoint) return fail(std::move(endpoint.error()));
  auto directory = normalize_directory(config.directory);
  if (!directory) return fail(std::move(directory.error()));
  auto client = HttpClient::make();
  if (!client) return fail(std::move(client.error()).context("build WebDAV client"));
  WebDavTransport t;
  t.endpoint_ = std::move(*endpoint);
  t.endpoint_text_ = t.endpoint_.text();
  t.directory_ = std::move(*directory);
  t.client_ = std::move(*client);
  t.username_ = std::string(text::trim(config.username));
  t.password_ = config.app_password;
  if (config.missing_object_status == 502) t.missing_object_status_ = 502;
  return t;
}

namespace {

// True when `relative` resolves below an endpoint that ends in "/" to the endpoint's text
// followed by `relative` unchanged: plain segments of characters that need no escape, none empty,
// "." or "..", and no scheme, query, fragment or escape to read.
bool appends_verbatim(std::string_view relative) {
  size_t segment_start = 0;
  for (size_t i = 0; i <= relative.size(); ++i) {
    if (i == relative.size() || relative[i] == '/') {
      const std::string_view segment = relative.substr(segment_start, i - segment_start);
      if (segment.empty() || segment == "." || segment == "..") return false;
      segment_start = i + 1;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(relative[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

Result<std::string> WebDavTransport::url(std::string_view path) const {
  if (path.empty() || path.front() == '/' || path.find("..") != std::string_view::npos)
    return fail(err_coded("CONFIG_SYNC_INVALID", std::string(kUnsafePathText)));
  std::string relative;
  if (!directory_.empty()) {
    relative = directory_;
    relative += '/';
  }
  relative += path;
  // Object paths are hex ids, UUIDs and fixed names: appended to the endpoint as they stand, they
  // give the text that the parser's reference resolution gives, without a parse per request.
  if (appends_verbatim(relative)) return endpoint_text_ + relative;
  auto resolved = endpoint_.resolve(relative);
  if (!resolved) return fail(std::move(resolved.error()).context("resolve WebDAV object URL"));
  return resolved->text();
}

Result<Response> WebDavTransport::exchange(std::string_view method, const std::string& url,
                                           const Headers& headers,
                                           std::optional<std::string_view> body,
                                           bool discard_body) const {
  Request rq;
  rq.method = method;
  rq.url = url;
  rq.headers = &headers;
  rq.body = body;
  rq.username = username_;
  rq.password = password_;
  rq.discard_body = discard_body;
  auto response = client_.send(rq);
  if (!response) return response;
  if (response->status() >= 300 && response->status() <= 399)
    return fail(err_coded("CONFIG_SYNC_REDIRECT", std::string(kRedirectText)));
  return response;
}

Result<Response> WebDavTransport::write(std::string_view method, const std::string& url,
                                        const Headers& headers,
                                        std::optional<std::string_view> body) const {
  for (int attempt = 0;; ++attempt) {
    auto response = exchange(method, url, headers, body, /*discard_body=*/true);
    if (!response || response->status() != 423 || attempt + 1 == kLockedAttempts)
      return response;
    finish_short_answer(*response);
    runtime::sleep_for(locked_wait(attempt));
  }
}

Result<Response> WebDavTransport::send_url(std::string_view method, const std::string& url,
                                           const Headers& headers,
                                           std::optional<std::string_view> body) const {
  return exchange(method, url, headers, body, /*discard_body=*/false);
}

Result<Response> WebDavTransport::send(std::string_view method, std::string_view path,
                                       const Headers& headers,
                                       std::optional<std::string_view> body) const {
  auto u = url(path);
  if (!u) return fail(std::move(u.error()));
  return send_url(method, *u, headers, body);
}

Result<std::optional<RemoteFile>> WebDavTransport::get(std::string_view path) const {
  auto u = url(path);
  if (!u) return fail(std::move(u.error()));
  auto response = send_url("GET", *u, {}, std::nullopt);
  if (!response) return fail(std::move(response.error()));
  const uint16_t status = response->status();
  if (status == 404 || (missing_object_status_ && status == *missing_object_status_)) {
    finish_short_answer(*response);
    return std::optional<RemoteFile>();
  }
  if (!is_2xx(status)) return fail(status_error(kActionGet, status));
  RemoteFile file;
  file.etag = strong_etag(*response);
  auto body = limited_bytes(*response);
  if (!body) return fail(std::move(body.error()));
  file.body = std::move(*body);
  return std::optional<RemoteFile>(std::move(file));
}

Result<bool> WebDavTransport::put_if_none(std::string_view path, std::string_view body) const {
  auto u = url(path);
  if (!u) return fail(std::move(u.error()));
  const Headers headers{{"if-none-match", "*"}};
  auto response = write("PUT", *u, headers, body);
  if (!response) return fail(std::move(response.error()));
  if (is_2xx(response->status())) return true;
  if (response->status() == 412) return false;
  return fail(status_error(kActionCreate, response->status()));
}

Result<bool> WebDavTransport::put_if_match(std::string_view path, std::string_view body,
                                           std::string_view etag) const {
  auto u = url(path);
  if (!u) return fail(std::move(u.error()));
  if (!header_value_is_valid(etag))
    return fail(err("invalid header value").context("invalid WebDAV ETag"));
  const Headers headers{{"if-match", std::string(etag)}};
  auto response = write("PUT", *u, headers, body);
  if (!response) return fail(std::move(response.error()));
  if (is_2xx(response->status())) return true;
  if (response->status() == 412) return false;
  return fail(status_error(kActionConditionalWrite, response->status()));
}

Status WebDavTransport::put_unconditional(std::string_view path, std::string_view body) const {
  auto u = url(path);
  if (!u) return fail(std::move(u.error()));
  auto response = write("PUT", *u, {}, body);
  if (!response) return fail(std::move(response.error()));
  if (is_2xx(response->status())) return {};
  return fail(status_error(kActionUnconditionalWrite, response->status()));
}

Status WebDavTransport::remove(std::string_view path) const {
  auto u = url(path);
  if (!u) return fail(std::move(u.error()));
  auto response = write("DELETE", *u, {}, std::nullopt);
  if (!response) return fail(std::move(response.error()));
  if (is_2xx(response->status()) || response->status() == 404) return {};
  return fail(status_error(kActionDelete, response->status()));
}

Status WebDavTransport::ensure_collection(std::string_view path) const {
  auto target_text = url(path);
  if (!target_text) return fail(std::move(target_text.error()));
  auto target = Url::parse(*target_text);
  if (!target) return fail(std::move(target.error()).context("resolve WebDAV object URL"));
  const std::string root = strip_trailing_slashes(endpoint_.path());
  const std::string rest = strip_trailing_slashes(target->path());
  if (!rest.starts_with(root))
    return fail("CONFIG_SYNC_INVALID", "collection escaped endpoint");
  std::string current = root;
  const std::string_view tail = std::string_view(rest).substr(root.size());
  for (size_t start = 0; start <= tail.size();) {
    size_t slash = tail.find('/', start);
    if (slash == std::string_view::npos) slash = tail.size();
    const std::string_view segment = tail.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty()) continue;
    current += '/';
    current += segment;
    // A collection's URL ends with "/"; some servers (nginx) refuse MKCOL without it.
    Url level = endpoint_;
    level.set_path(current + "/");
    auto response = write("MKCOL", level.text(), {}, std::nullopt);
    if (!response) return fail(std::move(response.error()));
    const uint16_t status = response->status();
    if (is_2xx(status) || status == 405 || status == 412) continue;
    // MKCOL answers 409 when the collection's parent is missing.
    if (status == 409) return fail(missing_folder_error());
    return fail(status_error(kActionCollectionCreate, status));
  }
  return {};
}

Status WebDavTransport::remove_collection(std::string_view path) const {
  auto u = url(path);
  if (!u) return fail(std::move(u.error()));
  auto response = write("DELETE", *u + "/", {}, std::nullopt);
  if (!response) return fail(std::move(response.error()));
  if (is_2xx(response->status()) || response->status() == 404) return {};
  return fail(status_error(kActionDelete, response->status()));
}

Result<std::vector<std::string>> WebDavTransport::list_children(std::string_view path) const {
  auto u = url(path);
  if (!u) return fail(std::move(u.error()));
  const Headers headers{{"depth", "1"}, {"content-type", "application/xml; charset=utf-8"}};
  auto response = send_url("PROPFIND", *u, headers, kPropfindBody);
  if (!response) return fail(std::move(response.error()));
  const uint16_t status = response->status();
  if (status == 405 || status == 501)
    return fail(err_coded("CONFIG_SYNC_UNSUPPORTED", std::string(kListingUnsupportedText)));
  if (!is_2xx(status)) return fail(status_error(kActionDirectoryListing, status));
  auto body = limited_bytes(*response);
  if (!body) return fail(std::move(body.error()));
  auto base = Url::parse(*u);
  if (!base) return fail(std::move(base.error()).context("resolve WebDAV object URL"));
  return parse_listing(*body, *base);
}

Result<std::string> limited_bytes(Response& response) {
  if (response.declared_length() && *response.declared_length() > kMaxBodyBytes)
    return fail(too_large_error());
  return response.read_body(kMaxBodyBytes);
}

std::optional<std::string> strong_etag_value(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (const char ch : *value) {
    const auto u = static_cast<unsigned char>(ch);
    if ((u < 32 && ch != '\t') || u > 126) return std::nullopt;
  }
  const std::string_view v = text::trim(*value);
  if (v.empty() || v.starts_with("W/")) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> strong_etag(const Response& response) {
  return strong_etag_value(response.header("etag"));
}

}  // namespace config_sync::transport
