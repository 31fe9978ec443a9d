// The file layer: reading whole files, writing files, and replacing a file atomically.
//
// Every file the host writes (secrets, in-flight checkpoints, transcripts and their rewrites,
// layout caches, migration backups, relocation rewrites) goes through here, and so does every
// fault a test wants to inject: in the manner of a replaceable environment, each open for
// writing, write, sync and rename, and each open of a whole-file read, first asks the installed
// FileFaults (see below), so a test makes a step fail, or counts it, without replacing the C
// library (and without relying on permission bits, which do not bind a test run as root).
//
// Errors are the bare operating-system error (os_error_text) unless a function says otherwise;
// the caller adds what it was doing. A path or entry name holding a NUL byte is refused before
// anything else with the error of platform::check_path (platform/fd.h). Every descriptor is
// close-on-exec.
//
// Appending never leaves part of a write behind: a file opened with WritableFile::Create::kAppend
// gets each write whole or not at all (see WritableFile), so a full device or a failed write
// costs the line being written, never the file's earlier content or its line structure.
//
// Replacing a file means writing a sibling temporary file and renaming it over the target, so a
// reader sees either the old or the new content, never a mix. Durability::kDurable also forces
// the temporary file to the device before the rename, and owes the folder after it
// (platform/owed_forces.h: forced at the request's end, or at once outside a request).
//
// Thread safety: the functions may be called from any thread; a WritableFile has one owner.
// The fault seam is process-wide (see ScopedFileFaults).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/fd.h"

namespace platform {

// ---- The fault seam (tests only) ----

// The steps a fault can be injected into.
enum class FileOp {
  kOpen,     // opening a file for writing
  kWrite,    // each write of bytes to it
  kSync,     // forcing it to the device
  kRename,   // renaming it into place
  kListDir,  // opening a folder to list it (platform/dir.h)
  kRemove,   // removing a file (remove_file) or a tree (platform/dir.h remove_tree)
  kTruncate, // cutting an appended file back to an earlier length (a failed append taken back)
  kRead,     // opening a file to read it whole (read_file, read_file_if_exists)
  kLink,     // giving a file a second name (link_file)
  kSyncFolder,  // forcing a folder to the device (sync_dir), with the folder's path
};
inline constexpr int kFileOpCount = static_cast<int>(FileOp::kSyncFolder) + 1;

class FileFaults {
 public:
  virtual ~FileFaults() = default;
  // Asked before every step on `path`: 0 lets the step run, an errno value makes it fail with
  // that error before it touches the file system. Called from whichever thread writes the file,
  // so an implementation must be thread-safe.
  virtual int inject(FileOp op, const std::filesystem::path& path) = 0;

  // How a write of `size` bytes to `path` that inject let run ends: `written` bytes (at most
  // `size`) reach the file, and when `error` is not 0 the write then fails with it, as a write to
  // a device that fills up part-way does (ENOSPC after a short write). By default the whole write
  // is done. Called from whichever thread writes the file.
  struct WriteOutcome {
    size_t written = 0;
    int error = 0;
  };
  virtual WriteOutcome write(const std::filesystem::path& path, size_t size) {
    (void)path;
    return {size, 0};
  }
};

// Installs `faults` for the whole process while it lives, then restores what was installed
// before. Create and destroy it while no other thread writes files.
class ScopedFileFaults {
 public:
  explicit ScopedFileFaults(FileFaults& faults);
  ~ScopedFileFaults();
  ScopedFileFaults(const ScopedFileFaults&) = delete;
  ScopedFileFaults& operator=(const ScopedFileFaults&) = delete;

 private:
  FileFaults* previous_;
};

// The error the installed FileFaults injects into this step, or 0 (none installed: one atomic
// load). Asked by the file layer's own functions, and by the one writer of files that cannot go
// through it: database recovery, whose fresh file SQLite writes (db/recovery.h).
int injected_fault(FileOp op, const std::filesystem::path& path);
// How the installed FileFaults lets a write of `size` bytes end (all of it when none is installed).
FileFaults::WriteOutcome injected_write(const std::filesystem::path& path, size_t size);

// ---- Reading ----

// The whole file. Asks the fault seam first (FileOp::kRead).
Result<std::string> read_file(const std::filesystem::path& path);
// The whole file; none when it does not exist (also when the fault seam injects ENOENT).
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// ---- Writing ----

enum class Durability {
  kAtomic,   // temporary file + rename
  kDurable,  // also force the temporary file to the device before the rename
};

// A file open for writing, with an optional output buffer. Dropping it closes the descriptor
// without writing what is still buffered (a file abandoned after a failure gets no more writes).
//
// A file opened with Create::kAppend is appended to whole or not at all: a write that fails or
// is cut short (a full device) is taken back, the file cut to the length it had before that
// write (ftruncate, then fsync, so the cut is as durable as the append was meant to be); and a
// failed sync takes back everything written since the file was opened or last forced to the
// device, since the caller reports those bytes as not written. The failure reported is the
// write's or the sync's own. A cut that itself fails is logged ("append not taken back"): the
// file then ends in a fragment, which the next line-writing appender closes with a line feed.
// The length is tracked from the open on, so the file must have no other writer meanwhile.
class WritableFile {
 public:
  enum class Create {
    kTruncate,   // create, or truncate an existing file
    kExclusive,  // create; fail when the path exists (EEXIST)
    kAppend,     // create, or append to an existing file; whole writes only (above)
  };
  struct Options {
    Create create = Create::kTruncate;
    unsigned permissions = 0644;  // for a new file, before the umask
    bool no_follow = false;       // refuse a symbolic link as the last component (ELOOP)
    size_t buffer = 0;            // bytes collected before a write; 0 writes at once
  };

  static Result<WritableFile> open(const std::filesystem::path& path, const Options& options);
  // The same for the entry `name` of the open folder `dir_fd` (no path walk above it);
  // `dir_path` names that folder for the fault seam and for path().
  static Result<WritableFile> open_at(int dir_fd, const std::filesystem::path& dir_path,
                                      std::string_view name, const Options& options);

  WritableFile(WritableFile&&) noexcept = default;
  WritableFile& operator=(WritableFile&&) noexcept = default;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  Status append(std::string_view data);
  // Writes what is buffered.
  Status flush();
  // Flushes, then forces data and metadata to the device (fsync).
  Status sync();
  // Flushes and closes; a failure of the close itself is reported.
  Status close();

 private:
  WritableFile(std::filesystem::path path, UniqueFd fd, size_t buffer);
  // For Create::kAppend: notes the file's length, from which appends are counted.
  Status start_appending();
  Status write_out(std::string_view data);
  // Cuts an appended file back to `length` and forces the cut (logged when it fails).
  void take_back(uint64_t length);

  std::filesystem::path path_;
  UniqueFd fd_;
  size_t capacity_ = 0;
  std::string buffer_;
  bool appending_ = false;  // opened with Create::kAppend
  uint64_t end_ = 0;        // appending: the file's length after the last whole write
  uint64_t forced_ = 0;     // appending: its length when opened or last forced to the device
};

// Cuts the file at `path` back to `length` bytes (ftruncate) and forces it to the device: how a
// caller takes back an append whose later step failed. Errors: the bare operating-system error.
Status truncate_file(const std::filesystem::path& path, uint64_t length);

// rename(2) of `from` over `to` (atomic within one file system).
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// link(2): `to` becomes a second name of the file `from` (no data is copied, so it needs no free
// space beyond a folder entry). Never replaces: an existing `to` fails with EEXIST.
Status link_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes one file (a link itself, never its target); a missing file is success.
Status remove_file(const std::filesystem::path& path);
// Removes the entry `name` of the open folder `dir_fd` (a link itself, never its target; never
// a folder), which `dir_path` names for the fault seam. Unlike remove_file, a missing entry is
// an error (ENOENT).
Status remove_file_at(int dir_fd, const std::filesystem::path& dir_path, std::string_view name);

// Moves a file the host could not read out of the way, so that what is written in its place
// never destroys it: `path` is renamed, in its own folder, to "<name>.<label>-<UTC time>" (time
// as 20261216T041522Z; "-2", "-3", ... appended while that name is taken; an existing entry is
// never replaced). Returns the new path. Errors: "set aside <path>: <the rename's own error>",
// carrying its errno (the rename asks the fault seam as FileOp::kRename). The folder is not
// synced.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view label);

// How many names set_aside tries (aside_name's attempts 1 to kAsideTries) before it gives up.
inline constexpr int kAsideTries = 1000;

// The name set_aside gives `name` on its `attempt`th try (from 1) at the time `now`:
// "<name>.<label>-<UTC time>", with "-<attempt>" appended from the second try on. For what the
// host sets aside outside a folder (a database row), so that it is named as a file would be.
std::string aside_name(std::string_view name, std::string_view label, std::time_t now,
                       int attempt);
// set_aside for a file that stands in for another: the new name is made from the file name of
// `named_after` (a path of the same folder), "<its name>.<label>-<UTC time>".
Result<std::filesystem::path> set_aside_as(const std::filesystem::path& path,
                                           const std::filesystem::path& named_after,
                                           std::string_view label);

// fsync on a folder, so a rename, create or removal inside it is durable. Asks the fault seam
// first (FileOp::kSyncFolder, with the folder's path). A caller that runs inside a request owes the
// folder instead (platform/owed_forces.h), so the request's end forces it once.
Status sync_dir(const std::filesystem::path& dir);

struct ReplaceOptions {
  // The temporary file. Empty: a hidden sibling ".<name>.<uuid>.tmp", created exclusively. A
  // given path is created or truncated (a leftover of an earlier failure is reused).
  std::filesystem::path temporary{};
  unsigned permissions = 0644;  // of the new file, before the umask
  // Leave the temporary file behind on failure (for files whose format says so); by default it
  // is removed.
  bool keep_temporary_on_failure = false;
};

// Replaces `target` with `bytes` through a temporary file in the same folder, which must exist.
// Errors: opening or writing the temporary file: the bare operating-system error; forcing it to
// the device: "flush <temporary>" over it; the rename: "replace <target>" over it. On failure
// `target` is as it was.
Status replace_file(const std::filesystem::path& target, std::string_view bytes,
                    Durability durability = Durability::kAtomic,
                    const ReplaceOptions& options = {});

// replace_file in two steps, for a caller that has the temporary file written (and forced to the
// device) while it does other work, and the target replaced only later, or not at all: `prepare`
// does everything but the rename, `commit` renames. The errors are replace_file's, each from the
// step that makes it. A Replacement that ends without a successful commit removes its temporary
// file, unless options.keep_temporary_on_failure says to leave it.
// Thread safety: one thread at a time; prepare and commit may run on different threads.
class Replacement {
 public:
  static Result<Replacement> prepare(const std::filesystem::path& target, std::string_view bytes,
                                     Durability durability, const ReplaceOptions& options = {});
  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&& other) noexcept;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  const std::filesystem::path& temporary() const { return temporary_; }
  // Renames the temporary file over the target. Only once.
  Status commit();

 private:
  Replacement(std::filesystem::path target, std::filesystem::path temporary, bool keep,
              bool durable);
  void abandon();

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  bool keep_on_failure_ = false;
  bool durable_ = false;  // Durability::kDurable: the folder is owed after the rename
  bool open_ = false;  // the temporary file is there and not yet renamed
};

// Saves a small document that other programs may also edit (state files, capability documents
// and definitions, the market cache): save_file_at (below) in the folder where the target
// finally lives, a target reached through symbolic links being followed to that place. So the
// content goes through a sibling temporary file, forced to the device and renamed over the
// target, and a failed or interrupted save leaves the old content whole; an existing file keeps
// its permission bits (a new one gets `new_mode`); a file with several hard links, or one in a
// folder that takes no new entry (a read-only folder holding a writable file), is rewritten in
// place, where a save that fails halfway (a full device) leaves it cut short. The folder must
// exist. A save by rename owes its folder (as Durability::kDurable does). Errors: the bare
// operating-system error under the context "save <path where the file lives>" (shown as
// "save <path>: <error>"), carrying its errno.
Status save_file(const std::filesystem::path& target, std::string_view data,
                 unsigned new_mode = 0644);

// Copies the regular file `from` (followed when it is a link; anything else is EINVAL) to `to`,
// created or truncated, with exactly the permission bits of `from`. A symbolic link at `to` is
// replaced, never written through. Forced to the device when `durability` says so. On failure
// `to` may be left partly written.
Status copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                 Durability durability);

// The save of save_file for a file the caller reached itself (without following links): the
// entry `name` of the open folder `dir_fd`, which `dir_path` names for the fault seam. No path
// is walked and no link is followed: a symbolic link at `name` fails with ELOOP, a folder with
// EISDIR. A new file or a file with one link goes through a sibling temporary file (created
// exclusively in the same folder with the old file's permission bits, forced to the device,
// then renamed over `name`), so a crash or a full disk mid-save leaves the old content whole. A
// file with several hard links, or one whose folder refuses a new entry (other than for lack of
// space), is rewritten in place. A save by rename owes the folder (platform/owed_forces.h);
// outside a request it forces `dir_fd` itself ("sync folder <dir_path>: <cause>"). Errors are
// the bare operating-system error, so the caller can tell them apart with is_os_error().
//
// A content of at least twice kWritebackPiece bytes is written in pieces of that size, and the
// device is asked to start writing each one back (sync_file_range) as soon as it is written, so
// that little is left for the fsync but the journal.
Status save_file_at(int dir_fd, const std::filesystem::path& dir_path, std::string_view name,
                    std::string_view data, unsigned new_mode = 0644);
// The same for a content made of `pieces`, written in order as one (small pieces gathered into
// fewer writes).
Status save_file_at(int dir_fd, const std::filesystem::path& dir_path, std::string_view name,
                    std::span<const std::string_view> pieces, unsigned new_mode = 0644);
inline constexpr size_t kWritebackPiece = size_t{1} << 20;

}  // namespace platform
