#include "transcripts/replace.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <unordered_set>

#include "platform/fd.h"
#include "platform/file.h"
#include "text/whitespace.h"
#include "transcripts/line_reader.h"
#include "transcripts/session_layout.h"
#include "transcripts/sniff.h"

namespace fs = std::filesystem;

namespace transcripts {
namespace {

// The session whose cached layout a change of `target` (<id>.jsonl) makes stale.
std::string session_of(const fs::path& target) { return target.stem().string(); }

// A line the transcript readers skip, so that a rewrite from what they read would drop it.
bool unreadable(std::string_view line) {
  std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return false;
  auto kind = sniff_line_kind(text::trim_end(line));
  if (!kind) return true;
  if (*kind == "session") return false;
  if (*kind == "message") return !read_message_record(trimmed).has_value();
  if (*kind == "compaction") return !read_compaction_record(trimmed).has_value();
  return true;  // a revision line has no place in a transcript; no reader returns it
}

// Gives the earlier transcript its second name: a hard link, or a copy forced to the device
// where the file system has no hard links.
Status hold_earlier(const fs::path& target, const fs::path& earlier) {
  Status linked = platform::link_file(target, earlier);
  if (!linked && (platform::is_os_error(linked.error(), EPERM) ||
                  platform::is_os_error(linked.error(), EOPNOTSUPP) ||
                  platform::is_os_error(linked.error(), EMLINK))) {
    linked = platform::copy_file(target, earlier, platform::Durability::kDurable);
    if (!linked) (void)platform::remove_file(earlier);
  }
  if (!linked) return fail(std::move(linked.error()).context("keep " + target.string()));
  return {};
}

Status remove_or_warn(const fs::path& path) {
  if (auto s = platform::remove_file(path); !s) {
    spdlog::warn("rewrite leftover not removed path={} error={}", path.string(),
                 shown_text(s.error()));
    return s;
  }
  return {};
}

// Keeps the rewrite: the earlier file's second name goes, or is kept aside when it holds lines
// no reader could read (the rewrite could not carry them).
Status release_earlier(const fs::path& target, const fs::path& earlier, bool has_unreadable) {
  if (!has_unreadable) return remove_or_warn(earlier);
  auto aside = platform::set_aside_as(earlier, target, kUnreadableLinesLabel);
  if (!aside) {
    spdlog::warn("transcript with unreadable lines not kept aside path={} error={}",
                 earlier.string(), shown_text(aside.error()));
    return fail(std::move(aside.error()));
  }
  spdlog::warn("transcript lines that could not be read kept aside path={} transcript={}",
               aside->string(), target.string());
  return {};
}

Status put_earlier_back(const fs::path& target, const std::optional<fs::path>& earlier) {
  sessions::invalidate_transcript_layout(session_of(target));
  Status s = earlier ? platform::rename_file(*earlier, target) : platform::remove_file(target);
  if (!s) return fail(std::move(s.error()).context("put back " + target.string()));
  return {};
}

}  // namespace

TranscriptUndo::TranscriptUndo(AppendedLine line) : change_(std::move(line)) {}

TranscriptUndo::TranscriptUndo(fs::path target, std::optional<fs::path> earlier, bool unreadable)
    : change_(Replaced{std::move(target), std::move(earlier), unreadable}) {}

TranscriptUndo::TranscriptUndo(TranscriptUndo&& other) noexcept
    : change_(std::move(other.change_)) {
  other.change_ = std::monostate{};
}

TranscriptUndo::~TranscriptUndo() {
  if (std::holds_alternative<std::monostate>(change_)) return;
  if (auto s = undo(); !s) {
    spdlog::warn("transcript write not taken back error={}", shown_text(s.error()));
  }
}

std::optional<fs::path> TranscriptUndo::earlier() const {
  if (auto* r = std::get_if<Replaced>(&change_)) return r->earlier;
  return std::nullopt;
}

bool TranscriptUndo::keeps_earlier_aside() const {
  auto* r = std::get_if<Replaced>(&change_);
  return r && r->earlier && r->unreadable;
}

bool TranscriptUndo::keep() {
  bool released = true;
  if (auto* r = std::get_if<Replaced>(&change_); r && r->earlier) {
    released = release_earlier(r->target, *r->earlier, r->unreadable).has_value();
  }
  change_ = std::monostate{};
  return released;
}

Status TranscriptUndo::undo() {
  Status s;
  if (auto* line = std::get_if<AppendedLine>(&change_)) {
    sessions::invalidate_transcript_layout(session_of(line->path()));
    s = line->take_back();
  } else if (auto* r = std::get_if<Replaced>(&change_)) {
    s = put_earlier_back(r->target, r->earlier);
  }
  change_ = std::monostate{};
  return s;
}

Result<size_t> count_unreadable_lines(const fs::path& path) {
  auto opened = platform::open_if_exists(path, O_RDONLY);
  if (!opened) return fail(std::move(opened.error()).context("read " + path.string()));
  if (!*opened) return size_t{0};
  LineReader reader((*opened)->get());
  std::string line;
  size_t count = 0;
  for (;;) {
    release_if_huge(line);
    auto n = reader.read_line(line);
    if (!n) return fail(std::move(n.error()).context("read " + path.string()));
    if (*n == 0) return count;
    if (reader.last_line_invalid() || unreadable(line)) ++count;
  }
}

Result<bool> holds_unreadable_lines(const fs::path& path) {
  auto count = count_unreadable_lines(path);
  if (!count) return fail(std::move(count.error()));
  return *count != 0;
}

fs::path before_rewrite_path(const fs::path& target) {
  fs::path p = target;
  p.replace_filename(target.stem().string() + std::string(kBeforeRewriteSuffix));
  return p;
}

Result<TranscriptUndo> put_in_place(const fs::path& tmp, const fs::path& target, bool unreadable) {
  auto abandon = [&](Error e) -> Result<TranscriptUndo> {
    (void)platform::remove_file(tmp);
    return fail(std::move(e));
  };
  struct stat st {};
  const bool existed = ::lstat(target.c_str(), &st) == 0;
  if (!existed && errno != ENOENT) {
    return abandon(platform::os_error(errno).context("keep " + target.string()));
  }
  std::optional<fs::path> earlier;
  if (existed) {
    earlier = before_rewrite_path(target);
    if (auto s = hold_earlier(target, *earlier); !s) return abandon(std::move(s.error()));
  }
  sessions::invalidate_transcript_layout(session_of(target));
  if (auto s = swap_into_place(tmp, target); !s) {
    if (earlier) (void)platform::remove_file(*earlier);
    return abandon(std::move(s.error()));
  }
  return TranscriptUndo(target, std::move(earlier), unreadable);
}

Result<TranscriptUndo> replace_transcript(const fs::path& data_root, std::string_view id,
                                          std::string_view created_at,
                                          const std::vector<MessageRecord>& messages,
                                          const std::vector<CompactionRecord>& compactions,
                                          const DamagedLines* damaged) {
  auto path = path_for(data_root, id, ".jsonl");
  if (!path) return fail(std::move(path.error()));
  auto unreadable_lines = count_unreadable_lines(*path);
  if (!unreadable_lines) return fail(std::move(unreadable_lines.error()));
  // Only the damaged lines the new list names are carried over; any other would be lost.
  size_t carried = 0;
  if (damaged) {
    std::unordered_set<std::string_view> named;
    for (const auto& m : messages) {
      if (damaged->contains(m.id)) named.insert(m.id);
    }
    carried = named.size();
  }
  auto tmp = write_transcript_temporary(data_root, id, created_at, messages, compactions, damaged);
  if (!tmp) return fail(std::move(tmp.error()));
  return put_in_place(*tmp, *path, *unreadable_lines > carried);
}

Status settle_leftover(const fs::path& target, const fs::path& earlier, bool committed) {
  sessions::invalidate_transcript_layout(session_of(target));
  struct stat a {}, b {};
  const bool same_file = ::stat(target.c_str(), &a) == 0 && ::stat(earlier.c_str(), &b) == 0 &&
                         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  if (same_file) return platform::remove_file(earlier);  // the rewrite never got in place
  if (!committed) return put_earlier_back(target, earlier);
  auto has_unreadable = holds_unreadable_lines(earlier);
  return release_earlier(target, earlier, !has_unreadable || *has_unreadable);
}

}  // namespace transcripts
