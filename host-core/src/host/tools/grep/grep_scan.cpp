// The in-process searcher of the Grep tool: each candidate file is scanned on its own (possibly
// ahead, on helper threads, while the walk is still finding files) into a FileScan that keeps
// enough hits for any stopping point, and the scans are merged in candidate order, applying the
// head limit and content budget exactly as a single pass over the files would.
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fd.h"
#include "runtime/blocking_pool.h"
#include "runtime/condvar.h"
#include "text/utf8.h"
#include "tools/display_path.h"
#include "tools/glob/glob_tool.h"
#include "tools/grep/grep_tool.h"
#include "tools/grep/line_reader.h"
#include "tools/grep/scan_pool.h"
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
  std::string display;    // set once the file has a match (or before the scan, when known)
  bool displayed = false;
  // Content mode: the scan, made ahead of the merge, stopped at the bound on the hits kept
  // ahead of it; the file is scanned again when its turn comes.
  bool incomplete = false;
};

// Byte tests sixteen bytes at a time where the compiler offers vector types (the scalar forms
// give the same answers). Each returns at the first sixteen bytes that decide it.
#if defined(__GNUC__)
using Bytes16 = unsigned char __attribute__((vector_size(16)));
inline Bytes16 load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, 16);
  return v;
}
inline bool any_set(Bytes16 v) {
  uint64_t h[2];
  std::memcpy(h, &v, 16);
  return (h[0] | h[1]) != 0;
}
#endif

// Whether `s` holds a byte that the binary rule counts as control (below 0x09, or 0x0E..0x1F;
// a zero byte included).
bool has_counted_control_bytes(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
#if defined(__GNUC__)
  while (n >= 64) {
    Bytes16 acc{};
    for (size_t k = 0; k < 64; k += 16) {
      const Bytes16 v = load16(p + k);
      acc |= reinterpret_cast<Bytes16>(v < 0x09) |
             reinterpret_cast<Bytes16>(static_cast<Bytes16>(v - 0x0E) < 0x12);
    }
    if (any_set(acc)) return true;
    p += 64;
    n -= 64;
  }
#endif
  for (; n > 0; --n, ++p) {
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x09 || (b >= 0x0E && b <= 0x1F)) return true;
  }
  return false;
}

// The binary rule of the file tools (hashline::tag::looks_binary_bytes) for a file's first
// block, with a quick answer for the usual text file: a sample without any counted control byte
// has neither a zero byte nor a share of control bytes.
bool first_block_binary(std::string_view first) {
  if (!has_counted_control_bytes(first.substr(0, hashline::tag::kBinarySampleBytes))) return false;
  return hashline::tag::looks_binary_bytes(first);
}

// True when every byte of `s` is ASCII and none is a carriage return.
bool ascii_without_cr(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
#if defined(__GNUC__)
  while (n >= 64) {
    Bytes16 acc{};
    for (size_t k = 0; k < 64; k += 16) {
      const Bytes16 v = load16(p + k);
      acc |= reinterpret_cast<Bytes16>(v >= 0x80) | reinterpret_cast<Bytes16>(v == '\r');
    }
    if (any_set(acc)) return false;
    p += 64;
    n -= 64;
  }
#endif
  for (; n > 0; --n, ++p) {
    const auto b = static_cast<unsigned char>(*p);
    if (b >= 0x80 || b == '\r') return false;
  }
  return true;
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
  const bool ascii = ascii_without_cr(b);
  if (!ascii && std::memchr(b.data(), '\r', b.size()) != nullptr) return false;
  size_t p = 0;
  while (p < b.size()) {
    const size_t window = std::min(b.size() - p, kClipChars + 1);
    const void* nl = ::memrchr(b.data() + p, '\n', window);
    if (nl == nullptr) return false;
    p = static_cast<size_t>(static_cast<const char*>(nl) - b.data()) + 1;
  }
  return ascii || text::is_valid_utf8(b);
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
    for (const std::string& p : r.left_out) {
      std::filesystem::path c = std::filesystem::canonical(p, ec);
      if (!ec) left_out_.push_back(std::move(c));
    }
  }
  // The link's real location when it may be read.
  std::optional<std::filesystem::path> target(const std::string& link) const {
    std::error_code ec;
    std::filesystem::path t = std::filesystem::canonical(link, ec);
    if (ec) return std::nullopt;
    for (const auto& out : left_out_) {
      if (workspace::path_is_within(out, t)) return std::nullopt;
    }
    for (const auto& root : roots_) {
      if (workspace::path_is_within(root, t)) return t;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::filesystem::path> roots_;
  std::vector<std::filesystem::path> left_out_;  // never read through a link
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
              const ToolPathDisplay& display, std::atomic<size_t>* ahead = nullptr,
              size_t ahead_limit = 0)
      : matcher_(regex),
        block_search_(regex.block_search()),
        mode_(mode),
        keep_hits_(head_limit + 1),
        links_(links),
        display_(display),
        ahead_(ahead),
        ahead_limit_(ahead_limit),
        buffer_(new char[grep::kReadBufferBytes]) {}

  // Scans the file at `path` (its display text is worked out when it has a match).
  void scan(const std::string& path, FileScan& out) {
    platform::UniqueFd fd = open_candidate(path, links_);
    if (fd.valid()) scan_open(fd.get(), path, out);
  }

  // Scans the open file `fd` found at `path`.
  void scan_open(int fd, const std::string& path, FileScan& out) {
    LineReader reader(fd, buffer_.get());
    if (first_block_binary(reader.first_fill())) return;
    out.searched = true;
    path_ = &path;
    kept_bytes_ = 0;
    uint64_t line = 0;
    LineReader::Block block;
    while (reader.next_block(block)) {
      if (block.kind == LineReader::Block::kSingle) {
        if (!test(++line, grep::scan_line(block.bytes, block.cut, scratch_), out)) break;
        continue;
      }
      if (!scan_lines(block.bytes, line, out)) break;
    }
    if (out.matched > 0) show(out);
  }

 private:
  void show(FileScan& out) const {
    if (out.displayed) return;
    out.display = display_.show(*path_);
    out.displayed = true;
  }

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
    show(out);
    const size_t cost = out.display.size() + l.text.size() + kGrepRecordOverhead;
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
  const ToolPathDisplay& display_;
  std::atomic<size_t>* ahead_;
  size_t ahead_limit_;
  std::unique_ptr<char[]> buffer_;  // lent to each file's reader in turn
  const std::string* path_ = nullptr;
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

namespace grep {

runtime::BlockingPool& scan_pool() {
  static runtime::BlockingPool pool(std::max(2u, std::thread::hardware_concurrency()),
                                    "velt-grep");
  return pool;
}

void for_each_on_scan_pool(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  // Shared with the helper jobs, which may start after the call has returned.
  struct State {
    std::atomic<size_t> next{0};
    std::mutex mu;
    size_t running = 0;          // helpers inside `fn`'s loop; guarded by `mu`
    bool closed = false;         // every index taken; guarded by `mu`
    std::exception_ptr failure;  // the first exception of a call; guarded by `mu`
    runtime::CondVar cv{runtime::Handoff::kNo};
  };
  auto state = std::make_shared<State>();
  const std::function<void(size_t)>* call = &fn;
  auto take = [state, call, n] {
    for (size_t i; (i = state->next.fetch_add(1, std::memory_order_relaxed)) < n;) {
      try {
        (*call)(i);
      } catch (...) {  // handed to the calling thread, which rethrows it at the end
        std::lock_guard lock(state->mu);
        if (!state->failure) state->failure = std::current_exception();
      }
    }
  };
  const size_t helpers = std::min(scan_pool().threads(), n - 1);
  for (size_t h = 0; h < helpers; ++h) {
    scan_pool().post([state, take] {
      {
        std::lock_guard lock(state->mu);
        if (state->closed) return;  // `fn` may be gone
        ++state->running;
      }
      take();
      bool last;
      {
        std::lock_guard lock(state->mu);
        last = --state->running == 0 && state->closed;
      }
      if (last) state->cv.notify_all();
    });
  }
  take();
  std::unique_lock lock(state->mu);
  state->closed = true;
  state->cv.wait(
      lock, [&] { return state->running == 0; }, nullptr);
  if (state->failure) std::rethrow_exception(state->failure);
}

}  // namespace grep

using grep::scan_pool;

namespace {

// A duplicate of the descriptor of a folder the walk met, kept while files found in it wait to
// be opened (opening by name in the folder spares the kernel the look-up of the whole path).
// How many a search keeps open at a time is bounded (kDirHandleShare of the descriptor limit).
struct DirHandle {
  DirHandle(int fd, std::atomic<size_t>& live) : fd(fd), live(live) {}
  ~DirHandle() { live.fetch_sub(1, std::memory_order_relaxed); }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  platform::UniqueFd fd;
  std::atomic<size_t>& live;
};

size_t dir_handle_bound() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 256;
  return std::clamp<size_t>(static_cast<size_t>(r.rlim_cur) / 16, 4, 256);
}

// One candidate on its way through a search: found by the walk, timed, scanned, merged.
struct Slot {
  Slot(Candidate c, bool timed, bool link, std::shared_ptr<DirHandle> dir)
      : file(std::move(c)), timed(timed), link(link), dir(std::move(dir)) {}
  // The time is filled in by whichever job first has the file (its scan or the timing pass),
  // before the slot is handed back under SharedScan::mu.
  Candidate file;
  bool timed;
  const bool link;
  std::shared_ptr<DirHandle> dir;  // none for a link, or when too many folders are held
  // Guarded by SharedScan::mu.
  FileScan scan;
  bool ready = false;
  bool posted = false;

  // The name of the file inside its folder.
  const char* name() const {
    const size_t slash = file.path.rfind('/');
    return file.path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  }
};

// The state shared by one search and its jobs; a job may outlive the search that gave up on it,
// so everything it touches lives here.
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
  const size_t window;  // scan loops of this search on the pool at a time
  std::atomic<bool> stop{false};
  std::atomic<size_t> ahead_bytes{0};  // hits kept by the jobs' scans
  std::atomic<size_t> live_dirs{0};    // DirHandles open
  // Every candidate, in walk order; only the searching thread adds to it (a deque keeps the
  // slots in place as it grows).
  std::deque<Slot> slots;
  std::mutex mu;
  // Guarded by `mu`: the slots waiting for a scan, in the order to scan them; the scan loops
  // running and the timing jobs not finished; what the searching thread waits for, so that
  // jobs wake it only then.
  std::deque<Slot*> backlog;
  size_t active = 0;
  size_t timing = 0;
  const Slot* awaited = nullptr;
  bool awaiting_idle = false;
  runtime::CondVar cv{runtime::Handoff::kNo};

  // Whether the searching thread waits for what the caller, holding `mu`, has just changed.
  bool wake_locked(const Slot* done) const {
    return (awaited != nullptr && awaited == done) || (awaiting_idle && active == 0 && timing == 0);
  }
};

// The next slot of the backlog that has no job yet; the caller holds s.mu.
Slot* take_backlog_locked(SharedScan& s) {
  while (!s.backlog.empty()) {
    Slot* next = s.backlog.front();
    s.backlog.pop_front();
    if (!next->posted) {
      next->posted = true;
      return next;
    }
  }
  return nullptr;
}

// Files a scan loop takes before it steps back in the pool's queue behind other searches' jobs.
constexpr size_t kLoopFiles = 64;

void post_loop(const std::shared_ptr<SharedScan>& s);

// Opens and scans one slot's file; a regular file's time is taken from the open file.
void scan_slot(SharedScan& s, FileScanner& scanner, Slot& slot, FileScan& out) {
  platform::UniqueFd fd;
  if (slot.dir) {
    fd.reset(
        ::openat(slot.dir->fd.get(), slot.name(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  }
  if (!fd.valid()) fd = open_candidate(slot.file.path, s.links);
  if (!fd.valid()) return;
  if (!slot.timed) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) slot.file.modified = st.st_mtim;
    slot.timed = true;
  }
  scanner.scan_open(fd.get(), slot.file.path, out);
}

// A scan loop: takes slots from the backlog and scans them until the backlog is empty (then
// ends: it never waits) or kLoopFiles are done (then queues itself again).
void scan_loop(const std::shared_ptr<SharedScan>& s) {
  FileScanner scanner(s->regex, s->mode, s->head_limit, s->links, s->display, &s->ahead_bytes,
                      s->ahead_limit);
  for (size_t done = 0;; ++done) {
    Slot* slot = nullptr;
    bool end = false, wake = false;
    {
      std::lock_guard lock(s->mu);
      if (done < kLoopFiles) slot = take_backlog_locked(*s);
      if (slot == nullptr && (done < kLoopFiles || s->backlog.empty())) {
        --s->active;
        end = true;
        wake = s->wake_locked(nullptr);
      }
    }
    if (end) {
      if (wake) s->cv.notify_all();
      return;
    }
    if (slot == nullptr) {  // a turn for the other jobs in the pool's queue
      post_loop(s);
      return;
    }
    FileScan scan;
    if (!s->stop.load(std::memory_order_relaxed)) scan_slot(*s, scanner, *slot, scan);
    slot->dir.reset();
    {
      std::lock_guard lock(s->mu);
      slot->scan = std::move(scan);
      slot->ready = true;
      wake = s->wake_locked(slot);
    }
    if (wake) s->cv.notify_all();
  }
}

void post_loop(const std::shared_ptr<SharedScan>& s) {
  scan_pool().post([s] { scan_loop(s); });
}

// Starts scan loops for the backlog up to the search's window.
void top_up(const std::shared_ptr<SharedScan>& s) {
  size_t more = 0;
  {
    std::lock_guard lock(s->mu);
    if (s->active < s->window && !s->backlog.empty()) {
      more = std::min(s->window - s->active, s->backlog.size());
      s->active += more;
    }
  }
  for (size_t i = 0; i < more; ++i) post_loop(s);
}

// Takes the time of each slot of `batch` that has none yet (the entry's own, as the walk would).
void time_slots(const std::shared_ptr<SharedScan>& s, std::vector<Slot*> batch) {
  for (Slot* slot : batch) {
    struct stat st {};
    const int rc = slot->dir
                       ? ::fstatat(slot->dir->fd.get(), slot->name(), &st, AT_SYMLINK_NOFOLLOW)
                       : ::lstat(slot->file.path.c_str(), &st);
    if (rc == 0) slot->file.modified = st.st_mtim;
    slot->timed = true;
  }
  bool wake;
  {
    std::lock_guard lock(s->mu);
    --s->timing;
    wake = s->wake_locked(nullptr);
  }
  if (wake) s->cv.notify_all();
}

}  // namespace

GrepOutcome search_in_process(const GrepRequest& request, const LineRegex& regex,
                              const glob::GlobSet* include, size_t ahead_hit_bytes) {
  GrepOutcome out;
  // Files are scanned on the helper pool from the moment the walk finds them, by at most
  // `window` loops at a time. The walk does not look up the files' times (the scans take them
  // from the files they open); when it ends, the files not yet started are timed on the pool,
  // and the order in which files are merged (newest first) is known. The files not yet started
  // are then queued in that order, and the merge takes every file strictly in that order, so
  // the result and the stopping points are those of one pass over the sorted list. Scans run
  // ahead of the merge, so the content-mode hits they keep share one bound; a file whose scan
  // stopped at it is scanned again by the merge at its turn.
  auto shared =
      std::make_shared<SharedScan>(regex, request.mode, request.head_limit,
                                   ToolPathDisplay(request.root_kind, request.workspace_root),
                                   LinkBounds(request), ahead_hit_bytes, scan_pool().threads());
  SharedScan& s = *shared;
  const size_t dir_bound = dir_handle_bound();
  std::string held_dir;  // the folder of `held`, as the walk spells it
  std::shared_ptr<DirHandle> held;
  // Found and not yet handed to the loops: the walk hands them on in small batches.
  constexpr size_t kHandOn = 16;
  std::vector<Slot*> found;
  auto hand_on = [&] {
    {
      std::lock_guard lock(s.mu);
      s.backlog.insert(s.backlog.end(), found.begin(), found.end());
    }
    found.clear();
    top_up(shared);
  };
  out.truncated = walk_untimed_candidates(
      request.search_root, request.base, request.explicit_mode, include, kGrepCandidateCap,
      [&](WalkedCandidate&& w) {
        std::shared_ptr<DirHandle> dir;
        if (!w.timed && w.dir_fd >= 0) {
          const std::string_view path = w.file.path;
          const size_t slash = path.rfind('/');
          const std::string_view folder =
              path.substr(0, slash == std::string_view::npos ? 0 : slash);
          if (!held || folder != held_dir) {
            held.reset();
            if (s.live_dirs.load(std::memory_order_relaxed) < dir_bound) {
              const int copy = ::fcntl(w.dir_fd, F_DUPFD_CLOEXEC, 0);
              if (copy >= 0) {
                s.live_dirs.fetch_add(1, std::memory_order_relaxed);
                held = std::make_shared<DirHandle>(copy, s.live_dirs);
                held_dir.assign(folder);
              }
            }
          }
          dir = held;
        }
        s.slots.emplace_back(std::move(w.file), w.timed, w.link, std::move(dir));
        found.push_back(&s.slots.back());
        // A lone candidate (a search of one file) is scanned right here after the walk.
        if (s.slots.size() >= 2 && found.size() >= kHandOn) hand_on();
      },
      request.left_out);
  held.reset();
  size_t budget = 0;
  if (s.slots.size() < 2) {
    FileScanner scanner(regex, request.mode, request.head_limit, s.links, s.display);
    for (Slot& slot : s.slots) {
      FileScan scan;
      scanner.scan(slot.file.path, scan);
      if (!merge(request.mode, request.head_limit, scan, out, budget)) break;
    }
    return out;
  }
  if (!found.empty()) hand_on();

  // The walk has ended: take the files not yet started back from the loops, time those the walk
  // did not, and wait until every slot is either scanned or timed.
  std::vector<Slot*> waiting;
  {
    std::lock_guard lock(s.mu);
    for (Slot* slot : s.backlog) {
      if (!slot->posted) waiting.push_back(slot);
    }
    s.backlog.clear();
  }
  std::vector<Slot*> untimed;
  for (Slot* slot : waiting) {
    if (!slot->timed) untimed.push_back(slot);
  }
  const size_t batch = std::max<size_t>(64, untimed.size() / (2 * s.window) + 1);
  {
    std::lock_guard lock(s.mu);
    s.timing = (untimed.size() + batch - 1) / batch;
  }
  for (size_t i = 0; i < untimed.size(); i += batch) {
    std::vector<Slot*> part(
        untimed.begin() + static_cast<ptrdiff_t>(i),
        untimed.begin() + static_cast<ptrdiff_t>(std::min(untimed.size(), i + batch)));
    scan_pool().post(
        [shared, part = std::move(part)]() mutable { time_slots(shared, std::move(part)); });
  }
  {
    std::unique_lock lock(s.mu);
    s.awaiting_idle = true;
    s.cv.wait(
        lock, [&] { return s.active == 0 && s.timing == 0; }, nullptr);
    s.awaiting_idle = false;
  }

  std::vector<Slot*> order;
  order.reserve(s.slots.size());
  for (Slot& slot : s.slots) order.push_back(&slot);
  std::sort(order.begin(), order.end(),
            [](const Slot* a, const Slot* b) { return candidate_newer_first(a->file, b->file); });
  {
    std::lock_guard lock(s.mu);
    for (Slot* slot : order) {
      if (!slot->posted) s.backlog.push_back(slot);
    }
  }
  top_up(shared);
  for (size_t i = 0; i < order.size(); ++i) {
    FileScan scan;
    {
      std::unique_lock lock(s.mu);
      s.awaited = order[i];
      s.cv.wait(
          lock, [&] { return order[i]->ready; }, nullptr);
      s.awaited = nullptr;
      scan = std::move(order[i]->scan);
    }
    if (scan.incomplete) {
      // The scan stopped at the shared bound on kept hits: scan the file again now that it is
      // its turn.
      FileScan again;
      again.display = std::move(scan.display);
      again.displayed = scan.displayed;
      FileScanner scanner(regex, request.mode, request.head_limit, s.links, s.display);
      scanner.scan(order[i]->file.path, again);
      scan = std::move(again);
    }
    if (!merge(request.mode, request.head_limit, scan, out, budget)) break;
  }
  // Loops still running end without scanning, and take no more.
  s.stop = true;
  {
    std::lock_guard lock(s.mu);
    s.backlog.clear();
  }
  return out;
}

}  // namespace tools
