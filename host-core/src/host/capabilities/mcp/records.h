// MCP server definitions as the registry stores, takes and reports them.
//
// A definition tells the agent how to reach one Model Context Protocol server: a program started
// as a child and spoken to over its standard streams (transport "stdio") or a server reached over
// HTTP (transport "http"). The host never starts, contacts or checks a server itself.
//
// Definition file (`McpConfig`), one per server in the `servers` folder of a capability level,
// named by its identifier with ".json" (the registry reads any *.json of the folder; the `id`
// inside counts). Written pretty, two blanks, keys in this order, no final newline:
//   {
//     "id": "docs",
//     "label": "Docs",
//     "description": null,            null when absent
//     "transport": "http",
//     "command": null,                null when absent
//     "args": [],                     [] when empty
//     "env": {},                      {} when empty; names in ascending byte order
//     "url": "https://example.test/mcp",
//     "headers": {                    like env
//       "Authorization": "Bearer …"
//     },
//     "timeoutSeconds": 30            left out when absent
//   }
// Reading: `id`, `label` and `transport` required; `description`, `command`, `url` and
// `timeoutSeconds` optional (null is absent); `args`, `env` and `headers` default to empty when
// missing, but null is refused. Unknown keys are skipped; a repeated key or a wrong type (a
// number in `env`, a negative or fractional `timeoutSeconds`) refuses the file. No definition
// rule is applied on reading: the scan takes a file as it is and checks only its identifier.
//
// `env` and `headers` may hold tokens: they are stored and reported exactly as given (the
// desktop shows and edits them), so nothing here or in the registry logs them.
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "capabilities/activation.h"
#include "error.h"

namespace json {
template <class T>
class RecordFields;
}  // namespace json

namespace mcp_servers {

using StringMap = std::map<std::string, std::string>;

inline constexpr size_t kMaxIdBytes = 64;
inline constexpr size_t kMaxTextBytes = 4096;
inline constexpr size_t kMaxArgs = 64;
inline constexpr size_t kMaxEnv = 64;
inline constexpr size_t kMaxHeaders = 32;
inline constexpr size_t kMaxServersPerLevel = 128;
inline constexpr uint64_t kMinTimeoutSeconds = 1;
inline constexpr uint64_t kMaxTimeoutSeconds = 600;

// 1 to 64 bytes: an ASCII letter, then ASCII letters, digits, '_' and '-'. Case is kept and
// significant.
bool valid_id(std::string_view id);

struct McpConfig {
  std::string id;
  std::string label;
  std::optional<std::string> description;
  std::string transport;
  std::optional<std::string> command;
  std::vector<std::string> args;
  StringMap env;
  std::optional<std::string> url;
  StringMap headers;
  std::optional<uint64_t> timeout_seconds;

  friend bool operator==(const McpConfig&, const McpConfig&) = default;
};

const json::RecordFields<McpConfig>& json_record_fields(const McpConfig*);

// Reads a whole file text (failures end with " at line L column C").
Result<McpConfig> read_config(std::string_view text);
// The file bytes, as laid out above.
std::string write_config(const McpConfig& config);

// What a caller asks `upsert` to store. Only `id` is required; every other member may be left
// out, and null counts as left out, except for `timeoutSeconds`, which has three states: missing
// keeps the stored limit, null removes it, a number sets it. Nothing is trimmed or checked here.
struct McpServerInput {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> level;
  std::optional<std::string> project_path;
  std::optional<std::string> description;
  std::optional<std::string> transport;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<StringMap> env;
  std::optional<std::string> url;
  std::optional<StringMap> headers;
  // Outer: the key was given; inner: its value (none for null).
  std::optional<std::optional<uint64_t>> timeout_seconds;
  std::optional<bool> enabled;
  std::optional<activation::ActivationScope> scope;  // read for its form only
};

const json::RecordFields<McpServerInput>& json_record_fields(const McpServerInput*);

// Reads an input from a parsed value (failures carry the reader's text, without position).
Result<McpServerInput> read_server_input(const nlohmann::json& value);

// The reported view of one stored definition.
struct McpServerRecord {
  McpConfig config;
  std::string level;                        // "global" or "project"
  std::optional<std::string> project_path;  // normalised; project definitions only
  std::string path;       // the file's path, ill-formed UTF-8 replaced by U+FFFD
  bool enabled = true;
  std::string created_at;  // the file's modification time (+00:00 form); updatedAt repeats it
  // The file's path exactly as found on disk (not part of the JSON form).
  std::filesystem::path file;

  const std::string& id() const { return config.id; }
  const std::string& label() const { return config.label; }
};

// The scope a definition has by its level: global, or "projects" with its one project.
activation::ActivationScope record_scope(const McpServerRecord& record);

// {id, label, level, projectPath?, path, description?, transport, command?, args?, env?, url?,
// headers?, timeoutSeconds?, enabled, scope, createdAt, updatedAt}: absent texts and empty
// lists or maps left out (a generic value: keys come out in ascending byte order).
nlohmann::json record_to_json(const McpServerRecord& record);

}  // namespace mcp_servers
