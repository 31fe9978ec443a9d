#include "transcripts/list_sessions.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "platform/fd.h"
#include "text/utf8.h"
#include "transcripts/files.h"

namespace fs = std::filesystem;

namespace transcripts {

Result<std::vector<std::string>> list_session_files(const fs::path& data_root,
                                                    std::string_view suffix,
                                                    std::optional<std::string_view> excluded_tail) {
  const fs::path folder = data_root / "sessions";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return fail(platform::os_error(errno).context("read " + folder.string()));
  }
  std::vector<std::string> ids;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (!ent) {
      int e = errno;
      ::closedir(dir);
      if (e != 0) return fail(platform::os_error(e));
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    if (!text::is_valid_utf8(name)) continue;
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    std::string_view stem = name.substr(0, name.size() - suffix.size());
    if (excluded_tail && stem.ends_with(*excluded_tail)) continue;
    if (!is_valid_session_id(stem)) continue;
    ids.emplace_back(stem);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace transcripts
