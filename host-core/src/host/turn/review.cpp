#include "turn/review.h"

#include <system_error>

#include "text/utf8.h"

namespace review {

namespace fs = std::filesystem;

void sweep(const fs::path& data_root, const std::unordered_set<std::string>& known_session_ids) {
  std::error_code ec;
  fs::directory_iterator it(data_root / "review-changes", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    // symlink_status: a link is not a folder of ours, and must never be followed for deletion.
    if (!fs::is_directory(it->symlink_status(type_ec)) || type_ec) continue;
    std::string name = text::to_utf8_lossy(it->path().filename().string());
    if (known_session_ids.count(name)) continue;
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
  }
}

void remove_session(const fs::path& data_root, const std::string& session_id) {
  if (session_id.empty() || session_id.find('/') != std::string::npos || session_id == "." ||
      session_id == "..")
    return;
  std::error_code ec;
  fs::remove_all(data_root / "review-changes" / session_id, ec);
}

}  // namespace review
