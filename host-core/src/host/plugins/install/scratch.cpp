#include "plugins/install/scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "text/utf8.h"

namespace plugins::install {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_sequence{0};

constexpr int kMaxNameTries = 64;

}  // namespace

fs::path temp_folder() {
  const char* dir = ::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return fs::path(dir);
  return fs::path("/tmp");
}

fs::path download_scratch_path() {
  const uint64_t sequence = g_sequence.fetch_add(1);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::string name = "velt-download-" + std::to_string(::getpid()) + "-" +
                           std::to_string(sequence) + "-" +
                           std::to_string(nanos < 0 ? 0 : static_cast<uint64_t>(nanos)) + ".bin";
  return temp_folder() / name;
}

ScratchFile::ScratchFile(ScratchFile&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::move(o.fd_)) {
  o.path_.clear();
}

ScratchFile::~ScratchFile() {
  if (!path_.empty()) (void)::unlink(path_.c_str());
}

uint64_t ScratchFile::size() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

Result<std::string> ScratchFile::read_all() const {
  std::string out;
  out.resize(size());
  size_t done = 0;
  while (done < out.size()) {
    auto n = platform::read_at(fd_.get(), out.data() + done, out.size() - done, done);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    done += *n;
  }
  out.resize(done);
  return out;
}

Result<ScratchFile> create_scratch_file(const std::function<fs::path()>& next_name) {
  int last_error = EEXIST;
  fs::path path;
  for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
    path = next_name();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return ScratchFile(path, platform::UniqueFd(fd));
    last_error = errno;
    if (last_error != EEXIST) break;
  }
  return fail(platform::os_error(last_error)
                  .context("create scratch file " + text::to_utf8_lossy(path.native())));
}

}  // namespace plugins::install
