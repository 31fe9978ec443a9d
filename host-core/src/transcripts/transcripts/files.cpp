#include "transcripts/files.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "json/reader.h"
#include "platform/dir.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "platform/owed_forces.h"
#include "text/quote.h"
#include "text/utf8.h"
#include "text/whitespace.h"
#include "transcripts/line_reader.h"
#include "transcripts/prepared_append.h"
#include "transcripts/replace.h"
#include "transcripts/session_layout.h"

namespace fs = std::filesystem;

namespace transcripts {
namespace {

constexpr size_t kTailWindow = 65536;
constexpr size_t kOutputBuffer = 8192;

// The folder a file goes into, with the names of the folders it makes owed to the request's end
// (a transcript forced into a folder whose own name is lost is lost with it).
Status create_parent(const fs::path& path) {
  auto made = platform::make_dirs(path.parent_path(), 0777);
  if (!made && made.error().os_errno != 0) return fail(platform::os_error(made.error().os_errno));
  return made;
}

// Is `line` (already trimmed) a JSON object of kind "message" with this id?
bool is_message_line_with_id(std::string_view line, std::string_view id) {
  auto v = json::parse(line);
  if (!v || !v->is_object()) return false;
  auto t = v->find("type");
  if (t == v->end() || !t->is_string() || t->get_ref<const std::string&>() != "message") {
    return false;
  }
  auto i = v->find("id");
  return i != v->end() && i->is_string() && i->get_ref<const std::string&>() == id;
}

// A temporary file of a rewrite: created or truncated, written through an 8 KiB buffer.
Result<platform::WritableFile> open_temporary(const fs::path& p) {
  return platform::WritableFile::open(p, {.permissions = 0666, .buffer = kOutputBuffer});
}

// Syncs and closes a finished temporary file. A failed fsync is "flush <path>".
Status sync_and_close(platform::WritableFile& file) {
  if (auto st = file.sync(); !st)
    return fail(std::move(st.error()).context("flush " + file.path().string()));
  return file.close();
}

// Rewrites the file with every line of the message replaced; none when nothing changed (then
// nothing was written). An `undoable` rewrite holds the earlier file under its second name until
// its owner keeps or undoes it; otherwise the new file simply replaces it, and none is returned.
Result<std::optional<TranscriptUndo>> rewrite_replacing(const fs::path& path, const fs::path& tmp,
                                                        std::string_view content,
                                                        std::string_view id,
                                                        std::string_view new_line, bool undoable,
                                                        bool& found) {
  auto out = open_temporary(tmp);
  if (!out) return fail(std::move(out.error()).context("write " + tmp.string()));
  bool changed = false;
  Status written = [&]() -> Status {
    size_t pos = 0;
    while (pos < content.size()) {
      size_t nl = content.find('\n', pos);
      std::string_view line =
          nl == std::string_view::npos ? content.substr(pos) : content.substr(pos, nl - pos);
      pos = nl == std::string_view::npos ? content.size() : nl + 1;
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
        line.remove_suffix(1);
      std::string_view trimmed = text::trim(line);
      std::string_view to_write = line;
      // A damaged line (not UTF-8, not JSON) is copied as it stands, as readers skip it.
      if (!trimmed.empty() && text::is_valid_utf8(trimmed) &&
          is_message_line_with_id(trimmed, id)) {
        found = true;
        if (line != new_line) {
          to_write = new_line;
          changed = true;
        }
      }
      if (auto st = out->append(to_write); !st) return st;
      if (auto st = out->append("\n"); !st) return st;
    }
    if (auto st = out->flush(); !st) return st;
    if (!changed) return out->close();
    return sync_and_close(*out);
  }();
  if (!written || !changed) {
    (void)platform::remove_file(tmp);
    if (!written) return fail(std::move(written.error()).context("write " + tmp.string()));
    return std::optional<TranscriptUndo>();
  }
  if (!undoable) {
    if (auto s = swap_into_place(tmp, path); !s) {
      (void)platform::remove_file(tmp);
      return fail(std::move(s.error()));
    }
    return std::optional<TranscriptUndo>();
  }
  // Damaged lines were copied through in place, so nothing needs keeping aside.
  auto undo = put_in_place(tmp, path, false);
  if (!undo) return fail(std::move(undo.error()));
  return std::optional<TranscriptUndo>(std::move(*undo));
}

// The last line of the file's tail, when the tail alone can tell it; none means "rewrite".
std::optional<std::string_view> last_line_of_window(std::string_view window, uint64_t file_len) {
  size_t last_nl = window.rfind('\n');
  if (last_nl == std::string_view::npos) return std::nullopt;
  if (last_nl + 1 != window.size()) return window.substr(last_nl + 1);
  size_t prev = last_nl == 0 ? std::string_view::npos : window.rfind('\n', last_nl - 1);
  if (prev == std::string_view::npos) {
    if (file_len > kTailWindow) return std::nullopt;
    return window.substr(0, last_nl);
  }
  return window.substr(prev + 1, last_nl - prev - 1);
}

}  // namespace

bool is_valid_session_id(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<fs::path> path_for(const fs::path& data_root, std::string_view id, std::string_view suffix) {
  if (!is_valid_session_id(id)) {
    std::string message = "invalid session id: ";
    text::append_quoted(message, id, text::QuoteStyle::kMessage);
    return fail_text(std::move(message));
  }
  std::string name(id);
  name.append(suffix);
  return data_root / "sessions" / name;
}

fs::path temporary_for(const fs::path& path) {
  fs::path t = path;
  t += ".tmp";
  return t;
}

namespace {

// The line (and header or missing line feed) written to the file, not yet synced.
struct Unsynced {
  platform::WritableFile file;
  std::optional<uint64_t> length_before;  // none: the write created the file
};

// Removes a file that an append created and could not complete: left empty, it would take the
// next append's line without the header a new file gets.
void remove_created(const fs::path& path) {
  if (auto s = platform::remove_file(path); !s) {
    spdlog::warn("append not taken back path={} error={}", path.string(), s.error().message);
  }
}

Result<Unsynced> write_unsynced(const fs::path& path, std::optional<std::string_view> header,
                                std::string_view line) {
  TRY(create_parent(path));
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  auto file = platform::WritableFile::open(
      path, {.create = platform::WritableFile::Create::kAppend, .permissions = 0666});
  if (!file) return fail(std::move(file.error()));

  std::string buf;
  buf.reserve(line.size() + 2 + (header ? header->size() + 1 : 0));
  std::optional<uint64_t> length_before;
  if (!existed && header) {
    buf.append(*header);
    buf.push_back('\n');
  } else if (existed) {
    auto rd = platform::open_fd(path, O_RDONLY);
    if (!rd) return fail(std::move(rd.error()));
    struct stat rs {};
    if (::fstat(rd->get(), &rs) != 0) return fail(platform::os_error(errno));
    length_before = static_cast<uint64_t>(rs.st_size);
    if (rs.st_size > 0) {
      char last = 0;
      auto n = platform::read_at(rd->get(), &last, 1, static_cast<uint64_t>(rs.st_size - 1));
      if (!n) return fail(std::move(n.error()));
      if (*n == 1 && last != '\n') buf.push_back('\n');
    }
  }
  buf.append(line);
  buf.push_back('\n');
  // The file layer takes back a write that fails part-way; a file this append made goes too.
  if (auto s = file->append(buf); !s) {
    if (!existed) remove_created(path);
    return fail(std::move(s.error()));
  }
  // A new file's name is durable only with its folder (forced at the request's end).
  if (!existed) {
    if (auto s = platform::owe_dir_sync(path.parent_path()); !s)
      spdlog::warn("transcript folder not forced path={} error={}", path.string(),
                   shown_text(s.error()));
  }
  return Unsynced{std::move(*file), length_before};
}

}  // namespace

Status AppendedLine::take_back() const {
  Status s = length_before_ ? platform::truncate_file(path_, *length_before_)
                            : platform::remove_file(path_);
  if (!s) return fail(std::move(s.error()).context("take back " + path_.string()));
  return {};
}

LineGuard::~LineGuard() {
  if (!line_) return;
  if (auto s = line_->take_back(); !s) {
    spdlog::warn("append not taken back path={} error={}", line_->path().string(),
                 shown_text(s.error()));
  }
}

Result<AppendedLine> PendingAppend::sync() {
  const fs::path path = file_.path();
  // A failed sync has the file layer cut the file back to its length before the write.
  if (auto st = sync_and_close(file_); !st) {
    if (!length_before_) remove_created(path);
    if (!context_.empty()) return fail(std::move(st.error()).context(context_));
    return fail(std::move(st.error()));
  }
  return AppendedLine(path, length_before_);
}

Result<AppendedLine> append_line(const fs::path& path, std::optional<std::string_view> header,
                                 std::string_view line) {
  auto written = write_unsynced(path, header, line);
  if (!written) return fail(std::move(written.error()));
  return PendingAppend(std::move(written->file), written->length_before, "").sync();
}

namespace {
template <class R>
Result<PendingAppend> write_record(const fs::path& data_root, std::string_view id,
                                   std::string_view created_at, const R& record,
                                   std::string_view kind, std::string_view context) {
  auto path = path_for(data_root, id, ".jsonl");
  if (!path) return fail(std::move(path.error()));
  auto header = header_line(id, created_at);
  if (!header) return fail(std::move(header.error()));
  auto line = tagged(kind, record);
  if (!line) return fail(std::move(line.error()));
  std::string where = std::string(context) + path->string();
  auto written = write_unsynced(*path, *header, *line);
  if (!written) return fail(std::move(written.error()).context(where));
  return PendingAppend(std::move(written->file), written->length_before, std::move(where));
}
}  // namespace

Result<PreparedAppend> prepare_message(const fs::path& data_root, std::string_view id,
                                       std::string_view created_at, const MessageRecord& record) {
  auto path = path_for(data_root, id, ".jsonl");
  if (!path) return fail(std::move(path.error()));
  auto header = header_line(id, created_at);
  if (!header) return fail(std::move(header.error()));
  auto line = tagged("message", record);
  if (!line) return fail(std::move(line.error()));
  std::string context = "append transcript " + path->string();
  return PreparedAppend(std::move(*path), std::move(*header), std::move(*line), std::move(context));
}

Result<AppendedLine> PreparedAppend::write_and_sync() const {
  auto written = write_unsynced(path_, header_, line_);
  if (!written) return fail(std::move(written.error()).context(context_));
  return PendingAppend(std::move(written->file), written->length_before, context_).sync();
}

Result<PendingAppend> write_message(const fs::path& data_root, std::string_view id,
                                    std::string_view created_at, const MessageRecord& record) {
  return write_record(data_root, id, created_at, record, "message", "append transcript ");
}

Result<AppendedLine> append_message(const fs::path& data_root, std::string_view id,
                                    std::string_view created_at, const MessageRecord& record) {
  auto pending = write_message(data_root, id, created_at, record);
  if (!pending) return fail(std::move(pending.error()));
  return pending->sync();
}

Result<AppendedLine> append_compaction(const fs::path& data_root, std::string_view id,
                                       std::string_view created_at,
                                       const CompactionRecord& record) {
  auto pending =
      write_record(data_root, id, created_at, record, "compaction", "append compaction ");
  if (!pending) return fail(std::move(pending.error()));
  return pending->sync();
}

namespace {

// update_message and update_message_undoable: a rewrite that is not `undoable` is in place at
// once, with no second name left to settle.
Result<UpdatedMessage> update_message_as(const fs::path& data_root, std::string_view id,
                                         const MessageRecord& record, bool undoable) {
  auto path_r = path_for(data_root, id, ".jsonl");
  if (!path_r) return fail(std::move(path_r.error()));
  const fs::path& path = *path_r;
  auto new_line_r = tagged("message", record);
  if (!new_line_r) return fail(std::move(new_line_r.error()));
  const std::string& new_line = *new_line_r;

  // The cheap way: a message that was just streamed and is now final stands on the last line,
  // so a newer version is appended instead of rewriting the file.
  {
    auto fd = platform::open_if_exists(path, O_RDONLY);
    if (!fd) return fail(std::move(fd.error()).context("read " + path.string()));
    if (*fd) {
      struct stat st {};
      if (::fstat((*fd)->get(), &st) != 0) return fail(platform::os_error(errno));
      const uint64_t len = static_cast<uint64_t>(st.st_size);
      if (len > 0) {
        const uint64_t from = len > kTailWindow ? len - kTailWindow : 0;
        std::string window(static_cast<size_t>(len - from), '\0');
        auto got = platform::read_at((*fd)->get(), window.data(), window.size(), from);
        if (!got) return fail(std::move(got.error()));
        window.resize(*got);
        auto last = last_line_of_window(window, len);
        if (last && text::is_valid_utf8(*last) && !text::trim(*last).empty() && *last != new_line &&
            is_message_line_with_id(text::trim(*last), record.id)) {
          fd->reset();
          auto appended = append_line(path, std::nullopt, new_line);
          if (!appended) return fail(std::move(appended.error()));
          return UpdatedMessage{true, TranscriptUndo(std::move(*appended))};
        }
      }
    }
  }

  // The rewrite.
  sessions::invalidate_transcript_layout(id);
  auto content = platform::read_file_if_exists(path);
  if (!content) return fail(std::move(content.error()).context("read " + path.string()));
  if (!*content) return UpdatedMessage{};
  UpdatedMessage out;
  auto undo = rewrite_replacing(path, temporary_for(path), **content, record.id, new_line, undoable,
                                out.found);
  if (!undo) return fail(std::move(undo.error()));
  if (*undo) out.undo.emplace(std::move(**undo));
  return out;
}

}  // namespace

Result<UpdatedMessage> update_message_undoable(const fs::path& data_root, std::string_view id,
                                               const MessageRecord& record) {
  return update_message_as(data_root, id, record, true);
}

Result<bool> update_message(const fs::path& data_root, std::string_view id,
                            const MessageRecord& record) {
  auto updated = update_message_as(data_root, id, record, false);
  if (!updated) return fail(std::move(updated.error()));
  if (updated->undo) updated->undo->keep();
  return updated->found;
}

Result<fs::path> write_transcript_temporary(const fs::path& data_root, std::string_view id,
                                            std::string_view created_at,
                                            const std::vector<MessageRecord>& messages,
                                            const std::vector<CompactionRecord>& compactions,
                                            const DamagedLines* damaged) {
  auto path = path_for(data_root, id, ".jsonl");
  if (!path) return fail(std::move(path.error()));
  if (auto st = create_parent(*path); !st) return fail(std::move(st.error()));
  auto header = header_line(id, created_at);
  if (!header) return fail(std::move(header.error()));
  const fs::path tmp = temporary_for(*path);
  auto out = open_temporary(tmp);
  if (!out) return fail(std::move(out.error()));
  auto written = [&]() -> Status {
    auto put = [&](std::string_view line) -> Status {
      if (auto st = out->append(line); !st) return st;
      return out->append("\n");
    };
    if (auto st = put(*header); !st) return st;
    for (const auto& m : messages) {
      if (damaged) {
        if (auto kept = damaged->find(m.id); kept != damaged->end()) {
          if (auto st = put(kept->second); !st) return st;
          continue;
        }
      }
      auto line = tagged("message", m);
      if (!line) return fail(std::move(line.error()));
      if (auto st = put(*line); !st) return st;
    }
    for (const auto& c : compactions) {
      auto line = tagged("compaction", c);
      if (!line) return fail(std::move(line.error()));
      if (auto st = put(*line); !st) return st;
    }
    return sync_and_close(*out);
  }();
  if (!written) {
    // A half-written temporary file only takes room on a device that may be full.
    (void)platform::remove_file(tmp);
    return fail(std::move(written.error()));
  }
  return tmp;
}

Status write_transcript_with_compactions(const fs::path& data_root, std::string_view id,
                                         std::string_view created_at,
                                         const std::vector<MessageRecord>& messages,
                                         const std::vector<CompactionRecord>& compactions,
                                         const DamagedLines* damaged) {
  auto tmp = write_transcript_temporary(data_root, id, created_at, messages, compactions, damaged);
  if (!tmp) return fail(std::move(tmp.error()));
  auto path = path_for(data_root, id, ".jsonl");
  if (!path) return fail(std::move(path.error()));
  return swap_into_place(*tmp, *path);
}

Status swap_into_place(const fs::path& temporary, const fs::path& target) {
  if (auto st = platform::rename_file(temporary, target); !st) {
    return fail(std::move(st.error()).context("replace " + target.string()));
  }
  // The rewrite is in place for good only with its folder.
  return platform::owe_dir_sync(target.parent_path());
}

void remove_session_files(const fs::path& data_root, std::string_view id) {
  if (!is_valid_session_id(id)) return;
  for (std::string_view suffix :
       {std::string_view(".jsonl.tmp"), std::string_view(".jsonl"), kBeforeRewriteSuffix,
        std::string_view(".revisions.jsonl"), std::string_view(".inflight.json.tmp"),
        std::string_view(".inflight.json")}) {
    auto p = path_for(data_root, id, suffix);
    if (!p) continue;
    if (::unlink(p->c_str()) != 0 && errno != ENOENT) {
      spdlog::warn("transcript cleanup failed path={} error={}", p->string(),
                   platform::os_error(errno).message);
    }
  }
  // Earlier transcripts kept aside for lines no reader could read go with their session.
  const std::string kept = std::string(id) + ".jsonl." + std::string(kUnreadableLinesLabel) + "-";
  std::error_code ec;
  for (fs::directory_iterator it(data_root / "sessions", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kept, 0) != 0) continue;
    if (auto s = platform::remove_file(it->path()); !s) {
      spdlog::warn("transcript cleanup failed path={} error={}", it->path().string(),
                   s.error().message);
    }
  }
}

}  // namespace transcripts
