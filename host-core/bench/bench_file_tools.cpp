// The Read and Edit tools on a 100,000-line file against plain file I/O of the same file, in
// the same run:
//  - Read of the last window (offset 98,000, 2,000 lines) against reading the whole file into
//    memory (open, read to the end, close). Target: at most 3x.
//  - Edit of one line (tagged ops, the tag of the previous edit, through one hashline store)
//    against reading the whole file and writing it back whole (open, truncate, write, close).
//    Target: at most 3x. The Edit replaces the file through a temporary file forced to the
//    device, so the same read and write with an fsync is printed beside it for reference.
// Prints p50, p90 and the thread-CPU p50 of each, and the ratios of the p50s. The allocator is
// set up as in the serve process (serve/allocator.h).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "serve/allocator.h"
#include "timing.h"
#include "tools/edit_tool.h"
#include "tools/hashline/store.h"
#include "tools/read_tool.h"
#include "tools/write_tool.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kLines = 100000;
constexpr int kRuns = 60;

std::string read_all(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::string out;
  out.resize(static_cast<size_t>(fs::file_size(p)));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) std::abort();
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return out;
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

  const json read_args = {{"path", "big.rs"}, {"offset", 98000}, {"limit", 2000}};
  bool ok = true;
  const bench::Timing read_tool = bench::time_ms(kRuns, [&] {
    auto r = tools::tool_read(ws, std::nullopt, read_args, false, ctx);
    ok = ok && r.has_value();
  });
  const bench::Timing plain_read = bench::time_ms(kRuns, [&] {
    if (read_all(copy).size() != text.size()) ok = false;
  });

  // Every edit changes line 50,000, by turns to two different texts, with the tag of the last.
  std::string tag;
  {
    auto w =
        tools::tool_write(ws, std::nullopt, {{"path", "big.rs"}, {"content", text}}, false, ctx);
    if (!w) return 1;
    tag = (*w)["tag"];
  }
  int turn = 0;
  const bench::Timing edit_tool = bench::time_ms(kRuns, [&] {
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
  });
  const bench::Timing plain_rw =
      bench::time_ms(kRuns, [&] { write_all(copy, read_all(copy), false); });
  const bench::Timing plain_rw_sync =
      bench::time_ms(kRuns, [&] { write_all(copy, read_all(copy), true); });

  row("Read, last window (tool_read)", read_tool);
  row("plain read of the file", plain_read);
  row("Edit, one line (tool_edit)", edit_tool);
  row("plain read + write of the file", plain_rw);
  row("plain read + write + fsync (reference)", plain_rw_sync);
  std::printf("Read / plain read:          %.2f (target <= 3.0)\n", read_tool.p50 / plain_read.p50);
  std::printf("Edit / plain read + write:  %.2f (target <= 3.0)\n", edit_tool.p50 / plain_rw.p50);
  std::printf("Edit / read + write + fsync: %.2f (reference)\n", edit_tool.p50 / plain_rw_sync.p50);

  std::error_code ec;
  fs::remove_all(ws, ec);
  if (!ok) {
    std::fprintf(stderr, "a tool call failed\n");
    return 1;
  }
  return 0;
}
