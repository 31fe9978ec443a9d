// The in-process searcher of the Grep tool: each candidate file is scanned on its own (possibly
// ahead, on helper threads, while the walk is still finding files) into a FileScan that keeps
// enough hits for any stopping point, and the scans are merged in candidate order, applying the
// head limit and content budget exactly as a single pass over the files would.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <atomic>
#include <cstring>
#include <deque>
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
  // Content mode: the scan, made ahead of the merge, stopped at the bound on the hits kept
  // ahead of it; the file is scanned again when its turn comes.
  bool incomplete = false;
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
  // `ahead`, when given, counts the bytes of hits kept by every scan made ahead of the merge; a
  // scan that would take it past `ahead_limit` stops and is incomplete.
  FileScanner(const LineRegex& regex, OutputMode mode, size_t head_limit, const LinkBounds& links,
              std::atomic<size_t>* ahead = nullptr, size_t ahead_limit = 0)
      : matcher_(regex), block_search_(regex.block_search()), mode_(mode),
        keep_hits_(head_limit + 1), links_(links), ahead_(ahead), ahead_limit_(ahead_limit) {}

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
    const size_t cost = display_bytes_ + l.text.size() + kGrepRecordOverhead;
    kept_bytes_ += cost;
    if (ahead_ != nullptr &&
        ahead_->fetch_add(cost, std::memory_order_relaxed) + cost > ahead_limit_) {
      out.incomplete = true;
      return false;
    }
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
  std::atomic<size_t>* ahead_;
  size_t ahead_limit_;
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

// One candidate on its way through a search: found by the walk, scanned by a job, merged.
struct Slot {
  explicit Slot(Candidate c) : file(std::move(c)) {}
  const Candidate file;
  // Guarded by SharedScan::mu.
  FileScan scan;
  bool ready = false;
  bool posted = false;
};

// The state shared by one search and its scan jobs; a job may outlive the search that gave up
// on it, so everything it touches lives here or in its slot.
struct SharedScan {
  SharedScan(const LineRegex& r, OutputMode m, size_t limit, ToolPathDisplay d, LinkBounds l,
             size_t ahead_limit, size_t window)
      : regex(r), mode(m), head_limit(limit), display(std::move(d)), links(std::move(l)),
        ahead_limit(ahead_limit), window(window) {}
  const LineRegex regex;
  const OutputMode mode;
  const size_t head_limit;
  const ToolPathDisplay display;
  const LinkBounds links;
  const size_t ahead_limit;
  const size_t window;  // jobs of this search on the pool at a time
  std::atomic<bool> stop{false};
  std::atomic<size_t> ahead_bytes{0};  // hits kept by the jobs' scans
  std::mutex mu;
  // Guarded by `mu`: the slots waiting for a job, in the order to scan them, and the jobs
  // posted and not yet finished.
  std::deque<std::shared_ptr<Slot>> backlog;
  size_t outstanding = 0;
  runtime::CondVar cv{runtime::Handoff::kNo};
};

// The next slot of the backlog that has no job yet; the caller holds s.mu.
std::shared_ptr<Slot> take_backlog_locked(SharedScan& s) {
  while (!s.backlog.empty()) {
    std::shared_ptr<Slot> next = std::move(s.backlog.front());
    s.backlog.pop_front();
    if (!next->posted) {
      next->posted = true;
      return next;
    }
  }
  return nullptr;
}

void post_scan(const std::shared_ptr<SharedScan>& s, std::shared_ptr<Slot> slot);

// A job scans its file, then starts the next one of the backlog itself, so the pool stays busy
// however late the searching thread gets to run.
void scan_job(const std::shared_ptr<SharedScan>& s, const std::shared_ptr<Slot>& slot) {
  FileScan scan;
  if (!s->stop.load(std::memory_order_relaxed)) {
    scan.display = s->display.show(slot->file.path);
    FileScanner scanner(s->regex, s->mode, s->head_limit, s->links, &s->ahead_bytes,
                        s->ahead_limit);
    scanner.scan(slot->file.path, scan.display.size(), scan);
  }
  std::shared_ptr<Slot> next;
  {
    std::lock_guard lock(s->mu);
    slot->scan = std::move(scan);
    slot->ready = true;
    next = take_backlog_locked(*s);
    if (!next) --s->outstanding;
  }
  s->cv.notify_all();
  if (next) post_scan(s, std::move(next));
}

void post_scan(const std::shared_ptr<SharedScan>& s, std::shared_ptr<Slot> slot) {
  scan_pool().post([s, slot = std::move(slot)] { scan_job(s, slot); });
}

// Starts jobs for the backlog up to the search's window.
void top_up(const std::shared_ptr<SharedScan>& s) {
  for (;;) {
    std::shared_ptr<Slot> next;
    {
      std::lock_guard lock(s->mu);
      if (s->outstanding >= s->window) return;
      next = take_backlog_locked(*s);
      if (!next) return;
      ++s->outstanding;
    }
    post_scan(s, std::move(next));
  }
}

}  // namespace

GrepOutcome search_in_process(const GrepRequest& request, const LineRegex& regex,
                              const glob::GlobSet* include, size_t ahead_hit_bytes) {
  GrepOutcome out;
  // Files are scanned on the helper pool from the moment the walk finds them, at most `window`
  // jobs at a time, each job starting the next when it ends. The order in which they are merged
  // (newest first) is known only once the walk has ended: the files not yet started are then
  // queued in that order, and the merge takes every file strictly in that order, so the result
  // and the stopping points are those of one pass over the sorted list. Scans run ahead of the
  // merge, so the content-mode hits they keep share one bound; a file whose scan stopped at it
  // is scanned again by the merge at its turn.
  auto shared = std::make_shared<SharedScan>(
      regex, request.mode, request.head_limit,
      ToolPathDisplay(request.root_kind, request.workspace_root), LinkBounds(request),
      ahead_hit_bytes, 4 * scan_pool().threads());
  std::vector<std::shared_ptr<Slot>> slots;
  out.truncated = walk_candidate_files(
      request.search_root, request.base, request.explicit_mode, include, kGrepCandidateCap,
      [&](Candidate&& c) {
        slots.push_back(std::make_shared<Slot>(std::move(c)));
        // A lone candidate (a search of one file) is scanned right here after the walk.
        if (slots.size() < 2) return;
        {
          std::lock_guard lock(shared->mu);
          if (slots.size() == 2) shared->backlog.push_back(slots[0]);
          shared->backlog.push_back(slots.back());
        }
        top_up(shared);
      });
  size_t budget = 0;
  if (slots.size() < 2) {
    FileScanner scanner(regex, request.mode, request.head_limit, shared->links);
    for (const auto& slot : slots) {
      FileScan scan;
      scan.display = shared->display.show(slot->file.path);
      scanner.scan(slot->file.path, scan.display.size(), scan);
      if (!merge(request.mode, request.head_limit, scan, out, budget)) break;
    }
    return out;
  }

  std::vector<std::shared_ptr<Slot>> order = std::move(slots);
  std::sort(order.begin(), order.end(),
            [](const std::shared_ptr<Slot>& a, const std::shared_ptr<Slot>& b) {
              return candidate_newer_first(a->file, b->file);
            });
  {
    std::lock_guard lock(shared->mu);
    shared->backlog.clear();
    for (const auto& slot : order) {
      if (!slot->posted) shared->backlog.push_back(slot);
    }
  }
  top_up(shared);
  for (size_t i = 0; i < order.size(); ++i) {
    FileScan scan;
    {
      std::unique_lock lock(shared->mu);
      shared->cv.wait(lock, [&] { return order[i]->ready; }, nullptr);
      scan = std::move(order[i]->scan);
    }
    if (scan.incomplete) {
      // The scan stopped at the shared bound on kept hits: scan the file again now that it is
      // its turn.
      std::string display = std::move(scan.display);
      scan = FileScan();
      scan.display = std::move(display);
      FileScanner scanner(regex, request.mode, request.head_limit, shared->links);
      scanner.scan(order[i]->file.path, scan.display.size(), scan);
    }
    if (!merge(request.mode, request.head_limit, scan, out, budget)) break;
  }
  // Jobs still running end without scanning, and start no more.
  shared->stop = true;
  {
    std::lock_guard lock(shared->mu);
    shared->backlog.clear();
  }
  return out;
}

}  // namespace tools
