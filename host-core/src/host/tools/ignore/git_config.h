// Git's configuration files, read for the two values the host needs of them: `core.excludesFile`
// of the user's configuration (where the global excludes file is, for the ignore rules) and
// `core.hooksPath` of a repository (a folder of programs git runs later, outside the shell
// sandbox, which keeps it read-only).
//
// A small reader of git's syntax: `[section]` headers (a subsection, `[core "x"]`, is not the
// plain section), `key = value` lines, `#` and `;` comments on their own line or after a value,
// double quotes and the escapes \" \\ \n \t \b in values. Includes are not followed (their
// paths are read by include_paths). The last assignment wins, as in git.
//
// The global excludes file: `core.excludesFile` of ~/.gitconfig (which git reads after
// $XDG_CONFIG_HOME/git/config, so it wins), else of $XDG_CONFIG_HOME/git/config, else
// $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore. A leading "~/" in the configured value
// means the home folder. Looked up again at every call; nothing is cached.
//
// Thread safety: reads the environment and files only (through platform/file.h, so a descriptor
// never outlives the read in a child started meanwhile); safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::ignore {

// The value of `core.<key>` in one git configuration text, or none. Only the plain `[core]`
// section counts; the key is compared without regard to case. The value ends at a NUL byte.
std::optional<std::string> core_value(std::string_view config_text, std::string_view key);

// core_value(config_text, "excludesFile").
std::optional<std::string> core_excludes_file(std::string_view config_text);

// core_value of the configuration file at `path`; none when it is missing or cannot be read.
std::optional<std::string> core_value_in_file(const std::filesystem::path& path,
                                              std::string_view key);

// The values of `include.path` and `includeIf.<condition>.path` in one git configuration text,
// in order, whatever the condition (a file that may be included counts): each a file git reads
// as more configuration. Values as written (relative ones are relative to the configuration
// file; "~/" is the home folder).
std::vector<std::string> include_paths(std::string_view config_text);

// The path of the global excludes file (it may not exist), or none when no home folder and no
// XDG folder can be found.
std::optional<std::filesystem::path> global_excludes_file();

}  // namespace tools::ignore
