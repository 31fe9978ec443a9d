// Reading the names out of a WebDAV "PROPFIND, depth 1" answer.
//
// The answer is not parsed as XML: the href elements (any namespace prefix or none, with or
// without attributes) are found with a fixed pattern, in document order. Each href is
// unescaped, cut at "?" or "#", and resolved against the listed collection's URL; only entries
// of the same origin (scheme, host, port) that lie exactly one level below the collection are
// children. A name is the last path segment as written: percent escapes are not decoded, so a
// name read here can be put back into a URL unchanged. Duplicates stay, nothing is sorted.
//
// Thread safety: pure; the compiled pattern is shared, read-only, by every thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config_sync/transport/url.h"
#include "error.h"

namespace config_sync::transport {

inline constexpr size_t kMaxListingNames = 4096;

// The body of the listing request: an XML declaration, a line feed and a propfind of
// resourcetype (113 bytes).
inline constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/></D:prop></D:propfind>";

// The child names in `body` (UTF-8, else the context "decode WebDAV directory listing"), the
// listing of the collection at `base`. A 4097th name fails with the too-many-entries text.
Result<std::vector<std::string>> parse_listing(std::string_view body, const Url& base);

}  // namespace config_sync::transport
