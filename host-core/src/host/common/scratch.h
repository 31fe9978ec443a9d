// Per-session scratch folders: "<data root>/scratch/<session id>".
//
// A session id is usable only when it is non-empty and made of ASCII letters, digits, '-' and
// '_', so a session folder can never lie outside the scratch root. Nothing here fails towards
// its caller: removal errors are logged as warnings, listing and metadata errors are ignored.
//
// Thread safety: no shared state; the functions touch only the file system.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace scratch {

// A folder is stale when its last modification lies more than this before the sweep started.
inline constexpr std::chrono::seconds kStaleAfter{604800};  // 7 days

bool is_usable_session_id(std::string_view session_id);

// The session's folder, or none for an unusable id. Touches nothing on disk.
std::optional<std::filesystem::path> session_dir(const std::filesystem::path& data_root,
                                                 std::string_view session_id);

// Removes the session's folder with everything in it. An unusable id or a missing folder does
// nothing; a failed removal logs "scratch cleanup failed" (path, error).
void remove_session_dir(const std::filesystem::path& data_root, std::string_view session_id);

// Removes every sub-folder of the scratch root that belongs to no known session, and every
// stale one. Plain files, symbolic links and other entries stay. A missing scratch root is a
// no-op; a failed removal logs "scratch sweep failed" (path, error) and the sweep goes on.
void sweep(const std::filesystem::path& data_root, const std::unordered_set<std::string>& known);
// The same with the sweep's start time given (tests).
void sweep(const std::filesystem::path& data_root, const std::unordered_set<std::string>& known,
           std::chrono::system_clock::time_point now);

}  // namespace scratch
