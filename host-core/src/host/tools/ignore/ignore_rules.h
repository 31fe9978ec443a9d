// The two kinds of rules that keep files away from the agent's file tools, in one place.
//
// Sensitive files (private keys, `.env` files, credential bundles, a git repository's object
// store) are never read, written, edited, listed or searched by any built-in tool, whatever the
// caller asks for. Default-ignored folders and files (dependency folders, build output, caches,
// `.DS_Store`, log files, and the patterns of the workspace and user-wide ignore files) are skipped
// by the search tools unless the caller names a search path (explicit mode), which lets an agent
// look inside an ignored tree on purpose. The sensitive rules hold in both modes.
//
// The name tests are plain byte comparisons after folding ASCII A-Z to a-z; no pattern matching.
// Everything here depends only on its arguments, the environment and the file system at the
// moment of the call; nothing is cached, so an edited ignore file counts from the next search.
//
// Thread safety: no shared state; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_error.h"
#include "tools/ignore/walk.h"

namespace tools::ignore_rules {

// True for a sensitive file name (the last path component):
//   ".env"; names beginning ".env." unless they end ".example", ".sample" or ".template";
//   exactly "credentials.json", "id_rsa", "id_ed25519", "id_ecdsa", "id_dsa", ".netrc",
//   ".pgpass"; names of five or more bytes ending ".pem", ".key", ".p12" or ".pfx".
// Compared after folding ASCII capitals; the empty name is not sensitive.
bool is_sensitive_file_name(std::string_view name);

// True when the last component is valid UTF-8 and a sensitive name, or when the path holds the
// component ".git" immediately followed by "objects" (both exact).
bool is_sensitive_path(const std::filesystem::path& path);

// The fifteen folder names the search tools skip in normal mode, in their fixed order.
const std::vector<std::string_view>& default_ignored_dir_names();
bool is_default_ignored_dir_name(std::string_view name);

// `.veltignore` directly in the workspace root when it is a regular file (a link to one counts),
// else `.quor-agentignore` there when it is, else none.
std::optional<std::filesystem::path> workspace_ignore_file(const std::filesystem::path& root);

// The file `ignore` directly in the data root when it is a regular file. The data root is
// $QUOR_AGENT_DATA_DIR when set (taken as it is, even empty: then the current folder), else
// `.velt` in the home folder; none when neither can be found.
std::optional<std::filesystem::path> user_global_ignore_file();

// In normal mode adds the workspace ignore file of `base` and then the user-wide ignore file as
// additional ignore files anchored at `base`; in both modes installs the entry filter (replacing
// any set before): a folder is skipped when it is a default ignored name (normal mode) or, in
// explicit mode, when it is `objects` inside `.git`; another entry is skipped when its name is
// sensitive, and in normal mode also when it is `.DS_Store` or a name of five or more bytes ending
// ".log". Names that are not valid UTF-8 are kept. In both modes an entry whose path (as the
// walk gives it) is one of `left_out` is skipped, a folder not entered.
void configure_walker(walk::WalkBuilder& builder, const std::filesystem::path& base,
                      bool explicit_mode, std::vector<std::string> left_out = {});

// The same rules as arguments for the system search program: 18 arguments in explicit mode;
// in normal mode also the default folders, `.DS_Store`, `*.log` and `--ignore-file` for each
// ignore file present. Paths as text with invalid UTF-8 replaced by U+FFFD.
std::vector<std::string> rg_args(const std::filesystem::path& base, bool explicit_mode);

// WORKSPACE_PATH_DENIED with the path text exactly as the caller wrote it.
ToolError denied_error(std::string_view path_text);

}  // namespace tools::ignore_rules
