// Where the user's global git excludes file is: `core.excludesFile` of the user's git
// configuration (~/.gitconfig, which git reads after $XDG_CONFIG_HOME/git/config, so it wins),
// else $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore. A leading "~/" in the configured
// value means the home folder. Looked up again at every call; nothing is cached.
//
// Thread safety: reads the environment and files only; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tools::ignore {

// The path of the global excludes file (it may not exist), or none when no home folder and no
// XDG folder can be found.
std::optional<std::filesystem::path> global_excludes_file();

// The value of `core.excludesFile` in one git configuration text, or none. Only the plain
// `[core]` section counts; the key is compared without regard to case.
std::optional<std::string> core_excludes_file(std::string_view config_text);

}  // namespace tools::ignore
