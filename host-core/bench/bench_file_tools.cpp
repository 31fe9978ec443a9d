// The Read and Edit tools on a 100,000-line file against plain file I/O of the same file, in
// the same run (each pair timed in alternation, so load changing during the run falls on both):
//  - Read of the last window (offset 98,000, 2,000 lines) against reading the whole file into
//    memory (open, read to the end into a buffer kept from the previous call, close). Target: at most 3x. The file is left to settle
//    first (its times older than the tag cache's settle window), as a file an agent reads
//    usually is; the same Read with the tag cache emptied before every call (the file hashed
//    each time, as on a first read) is printed beside it.
//  - Edit of one line (tagged ops, the tag of the previous edit, through one hashline store)
//    against reading the whole file and writing it back whole (open, truncate, write, close).
//    Target: at most 3x. Every Edit follows the previous one at once, so the file is always
//    just written: its tag comes from what the previous Edit recorded, checked by the digest of
//    the bytes read. The Edit replaces the file through a temporary file forced to the device,
//    so the same read and write with an fsync is printed beside it for reference.
//    Each side leaves work behind that lands on the other when they alternate without a pause:
//    the plain write truncates and rewrites a file, which the file system (ext4) follows by
//    writing the data out in the background, where the Edit's own flush then queues behind it;
//    the Edit leaves the replaced file's pages and blocks to be freed on its helper thread while
//    the plain call's truncation frees its own. So the pair is timed twice: as it comes, and
//    with that leftover work finished (untimed) before each call, which is what one Edit
//    among an agent's other calls meets. The second is the figure for the target.
// Also prints the SHA-256 rate of this machine (text::sha256 over the file's bytes), the floor
// of any Read or Edit that must hash the file. Prints p50, p90 and the thread-CPU p50 of each,
// and the ratios of the p50s. The allocator is set up as in the serve process
// (serve/allocator.h).
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "serve/allocator.h"
#include "text/sha256.h"
#include "timing.h"
#include "tools/edit_tool.h"
#include "tools/hashline/store.h"
#include "tools/hashline/tag_cache.h"
#include "tools/read_tool.h"
#include "tools/write_tool.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kLines = 100000;
constexpr int kRuns = 60;

// Reads the whole file into `out`, whose memory is reused from call to call as a program that
// reads files over and over would (a fresh buffer each time would time page faults, not I/O).
void read_into(const fs::path& p, std::string& out) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  struct stat st {};
  if (::fstat(fd, &st) != 0) std::abort();
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) std::abort();
    got += static_cast<size_t>(n);
  }
  ::close(fd);
}

void write_all(const fs::path& p, const std::string& data, bool sync) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  if (sync) ::fsync(fd);
  ::close(fd);
}

void row(const char* name, const bench::Timing& t) {
  std::printf("%-44s p50 %8.3f ms  p90 %8.3f ms  cpu p50 %8.3f ms\n", name, t.p50, t.p90,
              t.cpu_p50);
}

}  // namespace

int main() {
  // As in the serve process: large buffers come from memory the allocator keeps mapped.
  serve::reserve_allocator_memory();
  std::string tmpl = (fs::temp_directory_path() / "velt-bench-file-tools-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path ws = fs::canonical(tmpl);
  const fs::path file = ws / "big.rs";
  const fs::path copy = ws / "plain.rs";
  std::string text;
  for (int i = 1; i <= kLines; ++i) {
    text += "    let value_" + std::to_string(i) + " = compute(" + std::to_string(i * 7) +
            ", &table); // step " + std::to_string(i) + "\n";
  }
  write_all(file, text, false);
  write_all(copy, text, false);
  std::printf("file: %d lines, %.2f MB\n", kLines, static_cast<double>(text.size()) / 1e6);

  auto store = tools::hashline::store::HashlineStore::create();
  const std::optional<tools::hashline::store::HashlineContext> ctx =
      tools::hashline::store::HashlineContext{"bench", store};

  // Let the file settle: the tag cache trusts only files whose times are older than its
  // settle window.
  {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 1;
    const auto settle = tools::hashline::TagCache::Limits{}.settle;
    for (;;) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      const auto age = std::chrono::seconds(now.tv_sec - st.st_ctim.tv_sec) +
                       std::chrono::nanoseconds(now.tv_nsec - st.st_ctim.tv_nsec);
      if (age > settle + std::chrono::milliseconds(100)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  const json read_args = {{"path", "big.rs"}, {"offset", 98000}, {"limit", 2000}};
  bool ok = true;
  auto read_tool_call = [&] {
    auto r = tools::tool_read(ws, std::nullopt, read_args, false, ctx);
    ok = ok && r.has_value();
  };
  std::string plain_buf;
  auto plain_read_call = [&] {
    read_into(copy, plain_buf);
    if (plain_buf.size() != text.size()) ok = false;
  };
  const auto [read_tool, plain_read] = bench::time_pair_ms(kRuns, read_tool_call, plain_read_call);
  const auto [read_cold, plain_read_2] = bench::time_pair_ms(
      kRuns,
      [&] {
        store->tag_cache().clear();
        read_tool_call();
      },
      plain_read_call);
  volatile uint8_t digest_byte = 0;
  const bench::Timing sha = bench::time_ms(kRuns, [&] { digest_byte = text::sha256(text)[0]; });

  // Every edit changes line 50,000, by turns to two different texts, with the tag of the last.
  std::string tag;
  {
    auto w =
        tools::tool_write(ws, std::nullopt, {{"path", "big.rs"}, {"content", text}}, false, ctx);
    if (!w) return 1;
    tag = (*w)["tag"];
  }
  int turn = 0;
  auto edit_call = [&] {
    const std::string ops =
        "PUT 50000.=50000:\n+    let changed = " + std::to_string(turn++ % 2) + ";\n";
    auto r = tools::tool_edit(ws, std::nullopt, {{"path", "big.rs"}, {"tag", tag}, {"ops", ops}},
                              false, ctx);
    if (!r) {
      std::fprintf(stderr, "edit failed: %s\n", r.error().message.c_str());
      ok = false;
      return;
    }
    tag = (*r)["tag"];
  };
  auto plain_rw_call = [&](bool sync) {
    read_into(copy, plain_buf);
    write_all(copy, plain_buf, sync);
  };
  const auto [edit_tool, plain_rw] =
      bench::time_pair_ms(kRuns, edit_call, [&] { plain_rw_call(false); });
  const int copy_fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  if (copy_fd < 0) return 1;
  auto leftovers_done = [&] {
    ::fdatasync(copy_fd);
    tools::finish_edit_background_work();
  };
  const auto [edit_settled, plain_rw_settled] =
      bench::time_pair_ms(kRuns, edit_call, [&] { plain_rw_call(false); }, leftovers_done);
  const auto [edit_tool_2, plain_rw_sync] =
      bench::time_pair_ms(kRuns, edit_call, [&] { plain_rw_call(true); }, leftovers_done);
  ::close(copy_fd);

  row("Read, last window, settled file (tool_read)", read_tool);
  row("plain read of the file", plain_read);
  row("Read, last window, tag cache emptied", read_cold);
  row("plain read of the file (second pair)", plain_read_2);
  row("SHA-256 of the file's bytes", sha);
  std::printf("SHA-256 rate: %.0f MB/s\n", static_cast<double>(text.size()) / 1e3 / sha.p50);
  row("Edit, one line (tool_edit), back to back", edit_tool);
  row("plain read + write of the file, back to back", plain_rw);
  row("Edit, one line, leftovers finished", edit_settled);
  row("plain read + write, leftovers finished", plain_rw_settled);
  row("Edit, one line (third pair)", edit_tool_2);
  row("plain read + write + fsync (reference)", plain_rw_sync);
  std::printf("Read / plain read:             %.2f (target <= 3.0)\n",
              read_tool.p50 / plain_read.p50);
  std::printf("Read, cache emptied / plain:   %.2f (reference)\n",
              read_cold.p50 / plain_read_2.p50);
  std::printf("Edit / plain read + write:     %.2f (back to back)\n",
              edit_tool.p50 / plain_rw.p50);
  std::printf("Edit / plain read + write:     %.2f (leftovers finished; target <= 3.0)\n",
              edit_settled.p50 / plain_rw_settled.p50);
  std::printf("Edit / read + write + fsync:   %.2f (reference)\n",
              edit_tool_2.p50 / plain_rw_sync.p50);

  std::error_code ec;
  fs::remove_all(ws, ec);
  if (!ok) {
    std::fprintf(stderr, "a tool call failed\n");
    return 1;
  }
  return 0;
}
