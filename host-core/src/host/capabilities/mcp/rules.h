// The definition rules an MCP server definition must pass before `upsert` writes it.
//
// Checked in this order on the fully resolved definition; the first failure is the error, all
// texts beginning with "MCP_INVALID: ". Sizes count UTF-8 bytes, lists and maps count entries.
//   1. id passes valid_id                 "id must match [a-zA-Z][a-zA-Z0-9_-]{0,63}"
//   2. label not blank                    "label is required"
//   3. label <= 4096 bytes                "label is too long"
//   4. description <= 4096 bytes          "description is too long"
//   5. timeoutSeconds within 1..600       "timeoutSeconds must be between 1 and 600"
//   6. transport "stdio": command present and not blank, without "..", <= 4096; <= 64 args of
//      <= 4096; <= 64 env entries, each name [A-Za-z_][A-Za-z0-9_]* then its value <= 4096
//      (names in ascending byte order); no url and no headers.
//   7. transport "http": url present and not blank, <= 4096, passing the address check; no
//      command, args or env; <= 32 headers, each name [A-Za-z0-9][A-Za-z0-9-]* then its value
//      <= 4096.
//   8. any other transport (compared exactly)  "transport must be \"stdio\" or \"http\""
//
// The address check works on a full-Unicode lower-cased copy of the trimmed url (the stored url
// keeps its case): it must hold "://" ("url must be absolute"); the authority after it, cut at
// the first '/', '?' or '#', loses any user information up to its last '@'; the host is then
// the text up to and including the first ']' when there is one (a bracketed address), else up
// to the first ':' ("url must include a host" when empty); last, the scheme before "://" must
// be "http" or "https" ("url must use http or https"). Nothing else (port, host characters,
// path) is checked.
//
// Pure functions, safe from any thread.
#pragma once

#include <string_view>

#include "capabilities/mcp/records.h"
#include "error.h"

namespace mcp_servers {

Status check_definition(const McpConfig& config);

Status check_address(std::string_view url);

}  // namespace mcp_servers
