// The user's home folder.
#pragma once

#include <filesystem>

#include "error.h"

namespace platform {

// $HOME when set and absolute, else the password database entry of the current user. Error
// "HOME_UNAVAILABLE: ..." when neither gives an absolute path.
Result<std::filesystem::path> home_dir();

}  // namespace platform
