// The in-process searcher of the Grep tool: each candidate file is scanned on its own (possibly
// ahead, on helper threads) into a FileScan that keeps enough hits for any stopping point, and
// the scans are merged in candidate order, applying the head limit and content budget exactly
// as a single pass over the files would.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/fd.h"
#include "runtime/blocking_pool.h"
#include "runtime/condvar.h"
#include "text/utf8.h"
#include "tools/display_path.h"
#include "tools/glob/glob_tool.h"
#include "tools/grep/grep_tool.h"
#include "tools/grep/line_reader.h"
#include "tools/hashline/tag.h"
#include "tools/tool_call.h"
#include "tools/workspace.h"

namespace tools {
namespace {

using grep::LineReader;
using grep::LineRegex;
using grep::ScannedLine;

struct Hit {
  uint64_t line = 0;
  std::string text;
  bool cut = false;
};

struct FileScan {
  bool searched = false;  // opened and not binary
  uint64_t matched = 0;   // matching lines read
  uint64_t cut = 0;       // of which cut
  std::vector<Hit> hits;  // content mode: the first ones, as many as any stop could take
  std::string display;
};

bool all_ascii(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t acc = 0;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc |= w;
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    acc |= static_cast<unsigned char>(*p++);
    --n;
  }
  return (acc & 0x8080808080808080ull) == 0;
}

// The number of line feeds in [p, p + n), eight bytes at a time: a byte of w ^ 0x0A.. is zero
// exactly where w holds a line feed, and the expression below sets the top bit of each zero
// byte only (no borrow crosses bytes), so its bit count is exact.
uint64_t count_newlines(const char* p, size_t n) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  constexpr uint64_t kFeeds = 0x0A0A0A0A0A0A0A0Aull;
  uint64_t count = 0;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t x = w ^ kFeeds;
    const uint64_t zero_tops = ~(((x & kLow7) + kLow7) | x | kLow7);
    count += static_cast<uint64_t>(__builtin_popcountll(zero_tops));
    p += 8;
    n -= 8;
  }
  while (n-- > 0) count += *p++ == '\n' ? 1 : 0;
  return count;
}

// Whether a block of whole lines may be searched in one call (see line_regex.h): valid UTF-8,
// no carriage return, and no line long enough to be cut to kClipChars characters.
bool block_searchable(std::string_view b) {
  if (std::memchr(b.data(), '\r', b.size()) != nullptr) return false;
  size_t p = 0;
  while (p < b.size()) {
    const size_t window = std::min(b.size() - p, kClipChars + 1);
    const void* nl = ::memrchr(b.data() + p, '\n', window);
    if (nl == nullptr) return false;
    p = static_cast<size_t>(static_cast<const char*>(nl) - b.data()) + 1;
  }
  return all_ascii(b) || text::is_valid_utf8(b);
}

// Where a linked candidate may lead: the walk lists links to files, but reading through one
// must not reach past what the caller may search (a link in a cloned repository can point at a
// key in the home folder). A link is read only when its real location lies inside the
// workspace or inside the search root.
class LinkBounds {
 public:
  explicit LinkBounds(const GrepRequest& r) {
    std::error_code ec;
    for (const std::filesystem::path& p : {r.workspace_root, r.search_root}) {
      std::filesystem::path c = std::filesystem::canonical(p, ec);
      if (!ec) roots_.push_back(std::move(c));
    }
  }
  // The link's real location when it may be read.
  std::optional<std::filesystem::path> target(const std::string& link) const {
    std::error_code ec;
    std::filesystem::path t = std::filesystem::canonical(link, ec);
    if (ec) return std::nullopt;
    for (const auto& root : roots_) {
      if (workspace::path_is_within(root, t)) return t;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::filesystem::path> roots_;
};

platform::UniqueFd open_candidate(const std::string& path, const LinkBounds& links) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  platform::UniqueFd fd(::open(path.c_str(), kFlags));
  if (fd.valid() || errno != ELOOP) return fd;
  auto target = links.target(path);
  if (!target) return fd;
  return platform::UniqueFd(::open(target->c_str(), kFlags));
}

class FileScanner {
 public:
  FileScanner(const LineRegex& regex, OutputMode mode, size_t head_limit, const LinkBounds& links)
      : matcher_(regex), block_search_(regex.block_search()), mode_(mode),
        keep_hits_(head_limit + 1), links_(links) {}

  // Scans one file; `display_bytes` is the length of its display text (for the budget).
  void scan(const std::string& path, size_t display_bytes, FileScan& out) {
    platform::UniqueFd fd = open_candidate(path, links_);
    if (!fd.valid()) return;
    LineReader reader(fd.get());
    if (hashline::tag::looks_binary_bytes(reader.first_fill())) return;
    out.searched = true;
    display_bytes_ = display_bytes;
    kept_bytes_ = 0;
    uint64_t line = 0;
    LineReader::Block block;
    while (reader.next_block(block)) {
      if (block.kind == LineReader::Block::kSingle) {
        if (!test(++line, grep::scan_line(block.bytes, block.cut, scratch_), out)) return;
        continue;
      }
      if (!scan_lines(block.bytes, line, out)) return;
    }
  }

 private:
  // False when the file needs no more reading.
  bool test(uint64_t line, const ScannedLine& l, FileScan& out) {
    if (!matcher_.matches(l.text)) return true;
    ++out.matched;
    if (l.cut) ++out.cut;
    switch (mode_) {
      case OutputMode::kFilesWithMatches:
        return false;
      case OutputMode::kCount:
        return true;
      case OutputMode::kContent:
        break;
    }
    kept_bytes_ += display_bytes_ + l.text.size() + kGrepRecordOverhead;
    out.hits.push_back({line, std::string(l.text), l.cut});
    // Past these no merge can take another hit of this file.
    return out.hits.size() < keep_hits_ && kept_bytes_ <= kGrepContentBudget;
  }

  bool scan_one_by_one(std::string_view b, size_t from, uint64_t& line, FileScan& out) {
    while (from < b.size()) {
      const size_t nl = b.find('\n', from);
      if (!test(++line, grep::scan_line(b.substr(from, nl - from), false, scratch_), out)) {
        return false;
      }
      from = nl + 1;
    }
    return true;
  }

  bool scan_lines(std::string_view b, uint64_t& line, FileScan& out) {
    if (!block_search_ || !block_searchable(b)) return scan_one_by_one(b, 0, line, out);
    size_t pos = 0;
    while (pos < b.size()) {
      size_t at = 0;
      switch (matcher_.find_in_block(b, pos, at)) {
        case LineRegex::Matcher::BlockFind::kNone:
          if (mode_ == OutputMode::kContent) line += count_newlines(b.data() + pos, b.size() - pos);
          return true;
        case LineRegex::Matcher::BlockFind::kLimit:
          return scan_one_by_one(b, pos, line, out);
        case LineRegex::Matcher::BlockFind::kFound:
          break;
      }
      // The line holding the match start; the lines before it cannot match.
      size_t start = pos;
      if (at > pos) {
        const void* prev = ::memrchr(b.data() + pos, '\n', at - pos);
        if (prev != nullptr) start = static_cast<size_t>(static_cast<const char*>(prev) - b.data()) + 1;
      }
      // Line numbers are shown in content mode only.
      if (mode_ == OutputMode::kContent) line += count_newlines(b.data() + pos, start - pos);
      const size_t nl = b.find('\n', start);
      // A searchable block is valid UTF-8 without carriage returns or long lines: the line's
      // bytes are its text.
      if (!test(++line, ScannedLine{b.substr(start, nl - start), false}, out)) return false;
      pos = nl + 1;
    }
    return true;
  }

  LineRegex::Matcher matcher_;
  bool block_search_;
  OutputMode mode_;
  size_t keep_hits_;
  const LinkBounds& links_;
  size_t display_bytes_ = 0;
  size_t kept_bytes_ = 0;
  std::string scratch_;
};

// Adds one file's scan to the outcome; false when the search stops here.
bool merge(OutputMode mode, size_t head_limit, FileScan& scan, GrepOutcome& o,
           size_t& budget) {
  if (!scan.searched || scan.matched == 0) return true;
  switch (mode) {
    case OutputMode::kContent:
      for (Hit& h : scan.hits) {
        ++o.total;
        if (h.cut) ++o.cut_count;
        if (o.matches.size() >= head_limit) {
          o.truncated = true;
          return false;
        }
        budget += scan.display.size() + h.text.size() + kGrepRecordOverhead;
        if (budget > kGrepContentBudget) {
          o.truncated = true;
          return false;
        }
        o.matches.push_back({scan.display, h.line, std::move(h.text), h.cut});
      }
      o.files.push_back(std::move(scan.display));
      return true;
    case OutputMode::kFilesWithMatches:
    case OutputMode::kCount:
      o.total += scan.matched;
      o.cut_count += scan.cut;
      if (mode == OutputMode::kCount) o.counts.emplace_back(scan.display, scan.matched);
      o.files.push_back(std::move(scan.display));
      if (o.files.size() >= head_limit) {
        o.truncated = true;
        return false;
      }
      return true;
  }
  return true;
}

}  // namespace

// The helpers that scan files ahead of the merge: one process-wide pool, as many threads as the
// machine has cores. Their jobs never wait on anything, so a Grep call on the blocking pool may
// wait for them without tying up threads that other work needs.
static runtime::BlockingPool& scan_pool() {
  static runtime::BlockingPool pool(std::max(2u, std::thread::hardware_concurrency()),
                                    "velt-grep");
  return pool;
}

namespace {

// The state shared by one search and its scan jobs; a job may outlive the search that gave up
// on it, so everything it touches lives here.
struct SharedScan {
  SharedScan(const LineRegex& r, OutputMode m, size_t limit, ToolPathDisplay d, LinkBounds l)
      : regex(r), mode(m), head_limit(limit), display(std::move(d)), links(std::move(l)) {}
  const LineRegex regex;
  const OutputMode mode;
  const size_t head_limit;
  const ToolPathDisplay display;
  const LinkBounds links;
  std::vector<Candidate> files;
  std::vector<FileScan> slots;
  std::vector<char> ready;
  std::atomic<bool> stop{false};
  std::mutex mu;
  runtime::CondVar cv{runtime::Handoff::kNo};
};

void scan_job(const std::shared_ptr<SharedScan>& s, size_t i) {
  FileScan scan;
  if (!s->stop.load(std::memory_order_relaxed)) {
    scan.display = s->display.show(s->files[i].path);
    FileScanner scanner(s->regex, s->mode, s->head_limit, s->links);
    scanner.scan(s->files[i].path, scan.display.size(), scan);
  }
  {
    std::lock_guard lock(s->mu);
    s->slots[i] = std::move(scan);
    s->ready[i] = 1;
  }
  s->cv.notify_all();
}

}  // namespace

GrepOutcome search_in_process(const GrepRequest& request, const LineRegex& regex,
                              const glob::GlobSet* include) {
  GrepOutcome out;
  Candidates found = candidate_files(request.search_root, request.base, request.explicit_mode,
                                     include, kGrepCandidateCap);
  out.truncated = found.truncated;
  ToolPathDisplay display(request.root_kind, request.workspace_root);
  LinkBounds links(request);
  size_t budget = 0;
  if (found.files.size() < 2) {
    FileScanner scanner(regex, request.mode, request.head_limit, links);
    for (const Candidate& c : found.files) {
      FileScan scan;
      scan.display = display.show(c.path);
      scanner.scan(c.path, scan.display.size(), scan);
      if (!merge(request.mode, request.head_limit, scan, out, budget)) break;
    }
    return out;
  }

  // Files are scanned ahead on the helper pool, at most `window` beyond the merge, and merged
  // strictly in candidate order, so the stopping points are those of one pass.
  auto shared = std::make_shared<SharedScan>(regex, request.mode, request.head_limit,
                                             std::move(display), std::move(links));
  shared->files = std::move(found.files);
  const size_t n = shared->files.size();
  shared->slots.resize(n);
  shared->ready.assign(n, 0);
  const size_t window = 4 * scan_pool().threads();
  size_t submitted = 0;
  auto submit_until = [&](size_t limit) {
    for (; submitted < std::min(limit, n); ++submitted) {
      scan_pool().post([shared, i = submitted] { scan_job(shared, i); });
    }
  };
  submit_until(window);
  for (size_t i = 0; i < n; ++i) {
    FileScan scan;
    {
      std::unique_lock lock(shared->mu);
      shared->cv.wait(lock, [&] { return shared->ready[i] != 0; }, nullptr);
      scan = std::move(shared->slots[i]);
    }
    submit_until(i + 1 + window);
    if (!merge(request.mode, request.head_limit, scan, out, budget)) break;
  }
  shared->stop = true;  // jobs still queued skip their file
  return out;
}

}  // namespace tools
