// Scratch files of downloads and plug-in centre requests, in the system's temporary folder.
//
// Names: "velt-download-<pid>-<sequence>-<nanoseconds>.bin", where <sequence> is a process-wide
// counter (from 0, one step per name handed out) and <nanoseconds> the wall-clock time since
// the Unix epoch (0 before it). The temporary folder is $TMPDIR when set and not empty, else
// /tmp.
//
// The temporary folder is shared with other users, and the names can be guessed, so the host
// creates every scratch file itself before any child process writes to it: O_CREAT | O_EXCL |
// O_NOFOLLOW, mode 0600. A name that exists already (a file, or a link someone planted) is
// never opened; the next name is taken instead. The child is then handed the path of a file
// the host owns, and the host reads the result back through its own descriptor.
//
// Thread safety: any thread; the counter is atomic.
#pragma once

#include <filesystem>
#include <functional>

#include "error.h"
#include "platform/fd.h"

namespace plugins::install {

// $TMPDIR when set and not empty, else "/tmp".
std::filesystem::path temp_folder();

// A fresh scratch name (nothing is created).
std::filesystem::path download_scratch_path();

// A scratch file created by the host; removed (by name) when the owner goes, on every way out.
class ScratchFile {
 public:
  ScratchFile(std::filesystem::path path, platform::UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  ScratchFile(ScratchFile&& o) noexcept;
  ScratchFile& operator=(ScratchFile&&) = delete;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

  const std::filesystem::path& path() const { return path_; }
  // Open for reading and writing.
  int fd() const { return fd_.get(); }

  // Current size through the descriptor (0 when it cannot be read).
  uint64_t size() const;
  // The whole content through the descriptor; the bare operating-system error on failure.
  Result<std::string> read_all() const;

 private:
  std::filesystem::path path_;
  platform::UniqueFd fd_;
};

// Creates a scratch file under the next free name from `next_name` (download_scratch_path by
// default). Names that exist are skipped; after 64 of them, or on any other error, the
// operating system's error with the context "create scratch file <path>".
Result<ScratchFile> create_scratch_file(
    const std::function<std::filesystem::path()>& next_name = download_scratch_path);

}  // namespace plugins::install
