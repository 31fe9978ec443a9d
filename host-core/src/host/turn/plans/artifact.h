// Plan artifacts: the markdown file of each submitted plan or goal, written into the session's
// workspace so the user can read it with ordinary tools, and checked byte for byte before an
// approval, so the approval is tied to exactly the text the user read.
//
// Layout: <workspace root>/.tarn/<kind>/<stamp>-<slug>.md, or <stamp>-<slug>-<n>.md (n = 2 ..
// 10,000) when that name is taken. The root is the canonical workspace path; the stamp is the
// local date and time of publication, "%Y%m%d-%H%M" (local_zone.h: `TZ` is honoured); the slug
// is made from the title (slug_of). The stored relative path is ".tarn/<kind>/<file name>" with
// forward slashes. Folders are made 0777 and files 0666, before the umask; a file is created new
// and never overwritten.
//
// Everything below the canonical root is reached through folder descriptors: the root, `.tarn`
// and the kind folder are each opened with O_NOFOLLOW|O_DIRECTORY relative to the one before
// (made with mkdirat when missing), and the file is created or opened relative to the kind
// folder without following a link. The agent's own shell can replace `.tarn` or the kind folder
// with a link at any moment; a check followed by a path-based open would then write or read
// through that link. With descriptors, what was checked is what is used.
//
// Failures are bare code words (the file-system error is dropped):
//   PLAN_WORKSPACE_REQUIRED        the workspace cannot be canonicalised or opened
//   PLAN_ARTIFACT_PATH_UNSAFE      the root is not a folder; `.tarn` or the kind folder is not a
//                                  real folder or cannot be made; on verification, a missing
//                                  folder, a malformed relative path, or an entry that is not a
//                                  regular file
//   PLAN_INVALID_ARGUMENT          empty markdown
//   PLAN_MARKDOWN_TOO_LARGE        markdown over 524,288 bytes
//   PLAN_ARTIFACT_COLLISION_LIMIT  all 10,000 names of the minute and slug are taken
//   PLAN_ARTIFACT_WRITE_FAILED     creating (other than a taken name), writing or syncing failed;
//                                  the partial file is removed
//   PLAN_ARTIFACT_NOT_READY        on verification, the file is missing or cannot be read
//   PLAN_ARTIFACT_HASH_MISMATCH    on verification, size or SHA-256 differ from the record
// Folders made before a later failure stay.
//
// Thread safety: no shared state. The plan manager calls in under the application state lock, so
// two plan operations of the host never interleave; create-new opening keeps any other writer
// from sharing a file name.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/fd.h"
#include "sessions/plans/model.h"

namespace plans::artifact {

inline constexpr size_t kMaxMarkdownBytes = 524'288;
inline constexpr int kMaxAttempts = 10'000;

// The folder of one kind's plan files, held open.
struct PlanFolder {
  std::filesystem::path root;    // the canonical workspace root
  std::filesystem::path folder;  // root/.tarn/<kind>, for messages and the fault seam only
  platform::UniqueFd fd;         // the kind folder (an O_PATH descriptor)
};

// Canonicalises the workspace and opens root, `.tarn` and the kind folder, making the two
// folders when `create` is true.
Result<PlanFolder> plan_directory(const std::filesystem::path& workspace, std::string_view kind,
                                  bool create);

// The entry `name` of the open folder `parent_fd`, accepted only when it is a real folder (a
// link to one is refused); a missing one is made first when `create` is true. The folder opened
// as an O_PATH descriptor, or "PLAN_ARTIFACT_PATH_UNSAFE".
Result<platform::UniqueFd> safe_directory(int parent_fd, std::string_view name, bool create);

// A file publish_artifact wrote.
struct PublishedArtifact {
  model::PlanArtifact artifact;
  std::filesystem::path absolute_path;
  platform::UniqueFd folder;  // where it was written
  std::string file_name;

  // Deletes the file again through the folder it was written in (for a submission whose row
  // could not be stored); a failure is ignored.
  void remove();
};

// Writes the markdown as a new file (write, then fsync) and describes it. `at` is the moment
// whose local time names the file (now for the first overload).
Result<PublishedArtifact> publish_artifact(const std::filesystem::path& workspace,
                                           std::string_view kind, std::string_view title,
                                           std::string_view markdown);
Result<PublishedArtifact> publish_artifact(const std::filesystem::path& workspace,
                                           std::string_view kind, std::string_view title,
                                           std::string_view markdown,
                                           std::chrono::system_clock::time_point at);

// Succeeds only when the file the artifact names is in place under this workspace's kind
// folder, is a regular file and has exactly the recorded size and SHA-256. Never makes a folder.
Status verify_artifact(const std::filesystem::path& workspace, std::string_view kind,
                       const model::PlanArtifact& artifact);

// The checks of verify_artifact after the folder is open: the relative path's shape, then the
// entry in place, opened for reading without following a link and confirmed a regular file.
Result<platform::UniqueFd> safe_artifact_path(const PlanFolder& folder, std::string_view kind,
                                              std::string_view relative_path);

// The file name of a stored relative path, or none when the path is not exactly ".tarn", the
// kind and a file name (valid UTF-8, at least 3 bytes, ending ".md", no backslash). Repeated
// and trailing separators and "." components after the first do not count; an absolute path,
// a leading "." or any ".." does.
std::optional<std::string> artifact_file_name(std::string_view relative_path,
                                              std::string_view kind);

// At most 64 characters from the trimmed title: letters and numerals of any script (only A-Z
// lowered), every run of other characters one hyphen (none leading), the walk stopping once past
// 63 characters, trailing hyphens dropped; the kind when nothing is left.
std::string slug_of(std::string_view title, std::string_view kind);

// "%Y%m%d-%H%M" of `at` in local time.
std::string stamp_of(std::chrono::system_clock::time_point at);

}  // namespace plans::artifact
