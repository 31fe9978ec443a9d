#include "plugins/install/folders.h"

#include "platform/dir.h"

namespace plugins::install {

Status make_private_dirs(const std::filesystem::path& dir) {
  return platform::make_private_dirs(dir);
}

}  // namespace plugins::install
