#include "common/scratch.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <system_error>

#include "text/utf8.h"

namespace scratch {

namespace fs = std::filesystem;

namespace {

fs::path scratch_root(const fs::path& data_root) { return data_root / "scratch"; }

// Unknown (unreadable metadata, or a time after `now`) counts as fresh.
bool is_stale(const fs::path& dir, std::chrono::system_clock::time_point now) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return false;
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (mtime > now) return false;
  return now - mtime > kStaleAfter;
}

}  // namespace

bool is_usable_session_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<fs::path> session_dir(const fs::path& data_root, std::string_view session_id) {
  if (!is_usable_session_id(session_id)) return std::nullopt;
  return scratch_root(data_root) / std::string(session_id);
}

void remove_session_dir(const fs::path& data_root, std::string_view session_id) {
  std::optional<fs::path> dir = session_dir(data_root, session_id);
  if (!dir) return;
  struct stat st;
  if (::lstat(dir->c_str(), &st) != 0) return;
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (ec) spdlog::warn("scratch cleanup failed path={} error={}", dir->string(), ec.message());
}

void sweep(const fs::path& data_root, const std::unordered_set<std::string>& known) {
  sweep(data_root, known, std::chrono::system_clock::now());
}

void sweep(const fs::path& data_root, const std::unordered_set<std::string>& known,
           std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(scratch_root(data_root), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // symlink_status: a link to a folder is not a folder of ours and is left alone.
    fs::file_status status = it->symlink_status(type_ec);
    if (type_ec || status.type() != fs::file_type::directory) continue;
    const fs::path& dir = it->path();
    std::string name = text::to_utf8_lossy(dir.filename().native());
    if (known.contains(name) && !is_stale(dir, now)) continue;
    std::error_code rm_ec;
    fs::remove_all(dir, rm_ec);
    if (rm_ec) spdlog::warn("scratch sweep failed path={} error={}", dir.string(), rm_ec.message());
  }
}

}  // namespace scratch
