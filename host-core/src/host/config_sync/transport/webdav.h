// The WebDAV transport: the only code of configuration sync that speaks HTTP.
//
// A WebDavTransport is bound to one endpoint, one remote directory below it and one account,
// and offers the few requests the remote layout needs: read a file with its strong entity tag,
// create a file only when absent, replace it only while its tag still matches, write it
// unconditionally, delete it, create a chain of collections, list a collection's children, and
// the server probe (probe.cpp). Every path given to an operation is relative to the remote
// directory; paths that are empty, absolute or contain ".." are refused before any request.
//
// Failures are Errors whose displayed text begins with a CONFIG_SYNC_ code word (errors.h) or
// is a fixed context text. Any 3xx answer fails with the redirect text: redirects are never
// followed. Bodies read are limited to 64 MiB (a larger declared length is refused before
// reading; an undeclared one is cut off as soon as it passes the limit); listings to 4096 names.
//
// Waiting: every request waits through the runtime kit, so it throws runtime::Cancelled when the
// calling thread's request context is cancelled or its deadline passes; there is no time-out of
// the transport's own.
//
// Thread safety: a transport has no mutable state besides its client's connection pool; its
// operations may run on several threads at once. It takes no lock; callers that need one sync
// operation at a time hold config_sync_lock. Never hold the application state lock across a call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_sync/transport/http.h"
#include "config_sync/transport/url.h"
#include "error.h"

namespace config_sync::transport {

inline constexpr uint64_t kMaxBodyBytes = 67'108'864;  // 64 MiB; exactly this much is accepted

struct WebDavConfig {
  std::string endpoint;
  std::string username;      // may be empty: then no authentication is sent
  std::string app_password;  // used unchanged (not trimmed)
  std::string directory;     // below the endpoint; may be empty
  // The status this server answers for a missing file when it is not 404; only 502 is honoured.
  std::optional<uint16_t> missing_object_status;
  bool allow_insecure_http = false;  // the relaxed network policy
};

// A file read: its body and its strong entity tag (quotes included), if the server gave one.
struct RemoteFile {
  std::string body;  // bytes
  std::optional<std::string> etag;
};

struct ProbeReport {
  std::optional<uint16_t> missing_object_status;  // 502, or none
  bool conditional_writes = false;  // strict mode can run: if_none_match and if_match both held
  // Append-only mode can run: a depth-1 listing of ".probe" named the file just written.
  bool directory_listing = false;
  // What each observation found:
  bool strong_etags = false;  // the first GET of the file answered a strong entity tag
  // A PUT with "If-None-Match: *" over the file was refused (412) and the file kept its first
  // content.
  bool if_none_match = false;
  // A PUT under the current tag went through, one under that tag, stale by then, was refused
  // (412), and the file then held what the first of them wrote; none when there was no strong
  // tag to try it with.
  std::optional<bool> if_match;
};

class WebDavTransport {
 public:
  // Checks and normalises the endpoint and directory (url.h) and builds the HTTP client
  // (failure: context "build WebDAV client").
  static Result<WebDavTransport> create(const WebDavConfig& config);

  // The absolute URL of a relative path: "CONFIG_SYNC_INVALID: unsafe remote object path" for
  // an empty path, one beginning with "/" or one containing ".." anywhere; context "resolve
  // WebDAV object URL" when it cannot be resolved. A path of plain segments (letters, digits,
  // '-', '_', '.', '~') is appended to the endpoint's text without a parse: the same text.
  Result<std::string> url(std::string_view path) const;

  // Sends a request (authenticated when there is an account name) and returns the answer with
  // its body unread; any status but 3xx. No response: request_error(). Throws Cancelled.
  Result<Response> send(std::string_view method, std::string_view path, const Headers& headers,
                        std::optional<std::string_view> body) const;
  Result<Response> send_url(std::string_view method, const std::string& url,
                            const Headers& headers, std::optional<std::string_view> body) const;

  // nullopt when the file is missing (404, or 502 when that is this server's missing status).
  // The missing answer's body is read and dropped when it is at most 64 KiB, so the connection
  // stays open for the next request.
  Result<std::optional<RemoteFile>> get(std::string_view path) const;
  // The writes below (PUT, DELETE, MKCOL) are sent again while the server answers "423 Locked",
  // three times in all, 50 and 100 ms apart; the third such answer is the write's error.
  // True when created; false when the file existed already (412).
  Result<bool> put_if_none(std::string_view path, std::string_view body) const;
  // True when replaced; false when the tag no longer matched (412). The tag is sent byte for
  // byte; one unfit for a header fails with the context "invalid WebDAV ETag", unsent.
  Result<bool> put_if_match(std::string_view path, std::string_view body,
                            std::string_view etag) const;
  Status put_unconditional(std::string_view path, std::string_view body) const;
  // A file already gone (404) counts as deleted.
  Status remove(std::string_view path) const;
  // MKCOL for every level from the first segment below the endpoint down to `path`, each URL
  // ending with "/"; a level answered 405 (exists) or 412 goes on; 409 (its parent is missing)
  // fails with kMissingFolderText. Levels made before a failure stay.
  Status ensure_collection(std::string_view path) const;
  // DELETE of the collection `path` with all it holds, its URL ending with "/"; one already
  // gone (404) counts as deleted.
  Status remove_collection(std::string_view path) const;
  // The names directly inside a collection (listing.h). 405/501: "CONFIG_SYNC_UNSUPPORTED:
  // WebDAV directory listing is not supported".
  Result<std::vector<std::string>> list_children(std::string_view path) const;

  // Finds out which guarantees the server gives, with real requests on a file of its own in
  // ".probe", making the remote directory's missing levels on the way (they stay). ".probe" is
  // removed again with all it holds, also after a failure, unless the server could not be
  // reached or did not answer in time, or the probe was cancelled (probe.cpp).
  Result<ProbeReport> probe() const;

  const Url& endpoint() const { return endpoint_; }
  const std::string& directory() const { return directory_; }

 private:
  WebDavTransport() = default;
  Result<ProbeReport> probe_in_collection() const;  // the probe's steps once ".probe" exists
  Result<Response> exchange(std::string_view method, const std::string& url,
                            const Headers& headers, std::optional<std::string_view> body,
                            bool discard_body) const;
  // exchange() of a write (body of the answer discarded), sent again after a short wait while
  // the server answers "423 Locked", three times in all; the last answer is returned.
  Result<Response> write(std::string_view method, const std::string& url, const Headers& headers,
                         std::optional<std::string_view> body) const;

  Url endpoint_;
  std::string endpoint_text_;  // endpoint_.text(), which every object URL starts with
  std::string username_;
  std::string password_;
  std::string directory_;
  std::optional<uint16_t> missing_object_status_;
  HttpClient client_;
};

// The whole body of a response, at most 64 MiB (kMaxBodyBytes), checked against the declared
// length before anything is read. Throws Cancelled.
Result<std::string> limited_bytes(Response& response);

// The strong entity tag of an answer: none without an ETag header, for a value with a byte
// outside 32..126 (tab allowed), an empty one, or a weak one ("W/"); else the trimmed value,
// quotes included.
std::optional<std::string> strong_etag(const Response& response);
std::optional<std::string> strong_etag_value(std::optional<std::string_view> header_value);

}  // namespace config_sync::transport
