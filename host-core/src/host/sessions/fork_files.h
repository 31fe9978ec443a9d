// The pasted files a fork takes along: the files under the parent's scratch folder `pasted` that
// the child's copied messages or compactions refer to are copied into the child's own `pasted`
// folder, and the references are rewritten to point at the copies. Files nothing refers to stay
// behind (and the child's scratch folder is then not made).
//
// A reference is a whole occurrence of a file's path: it starts the text or follows white space
// (Unicode White_Space), a double or single quote, '(', ':', '=', '@', '[', '`' or '{', and it
// ends the text or is followed by white space, a quote, ')', ',', ';', ']', '`' or '}'. So a
// longer name that merely begins with the path is not taken for it.
//
// Agent tools write into the scratch folder while the host runs, so nothing found there is
// trusted to stay what the listing said: the folders are reached one component at a time
// without following links, each entry is opened relative to the `pasted` folder without
// following a link (and without blocking on a pipe), and what was opened must be a regular file.
// Copies are created exclusively, never over an existing file.
//
// Failures: "invalid source session id", "invalid child session id", "fork scratch directory
// already exists", "fork input directory is not a regular directory" (a folder on the way is a
// link or not a folder), "referenced fork input is not a regular file", file-system errors
// (under "open fork input", "create fork input copy" or "copy fork input" for those steps).
//
// Thread safety: touches only the file system and the values given; callers hold the
// application state lock, so no other fork writes the same child folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/reader.h"
#include "transcripts/records.h"

namespace sessions::fork_files {

// The child's scratch folder while a fork is under way. Until committed, dropping it removes the
// folder with everything in it (a failure is logged as "fork attachment rollback failed").
class ForkFiles {
 public:
  explicit ForkFiles(std::filesystem::path child_dir) : child_dir_(std::move(child_dir)) {}
  ForkFiles(ForkFiles&& other) noexcept;
  ForkFiles& operator=(ForkFiles&&) = delete;
  ForkFiles(const ForkFiles&) = delete;
  ForkFiles& operator=(const ForkFiles&) = delete;
  ~ForkFiles();

  // Keeps the copies.
  static void commit(ForkFiles files) { files.committed_ = true; }

  const std::filesystem::path& child_dir() const { return child_dir_; }

 private:
  std::filesystem::path child_dir_;
  bool committed_ = false;
};

// Copies the referenced pasted files of `parent_id` for `child_id` and rewrites the references
// in `records` and `compactions`.
Result<ForkFiles> preserve(const std::filesystem::path& data_root, std::string_view parent_id,
                           std::string_view child_id,
                           std::vector<transcripts::MessageRecord>& records,
                           std::vector<transcripts::CompactionRecord>& compactions);

// Rewrites references from `old_path` to `new_path`: in each record's blocks and meta, in each
// compaction's summary, retainedTail and details. True when anything changed.
bool rewrite(std::vector<transcripts::MessageRecord>& records,
             std::vector<transcripts::CompactionRecord>& compactions, std::string_view old_path,
             std::string_view new_path);
// Every string in the value (array elements and member values, not member names).
bool rewrite_value(json::Value& value, std::string_view old_path, std::string_view new_path);
// Each whole reference in the text, searched from the start without overlapping.
bool replace_reference(std::string& text, std::string_view old_path, std::string_view new_path);

}  // namespace sessions::fork_files
