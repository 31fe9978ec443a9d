#include "tools/edit_tool.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fd.h"
#include "runtime/blocking_pool.h"
#include "text/utf8.h"
#include "tools/display_path.h"
#include "tools/file_access.h"
#include "tools/hashline/apply.h"
#include "tools/hashline/content_digest.h"
#include "tools/hashline/tag.h"
#include "tools/hashline/tag_cache.h"
#include "tools/tool_call.h"

// The live tag comes from the tag cache (tools/hashline/tag_cache.h) when it knows the file
// unchanged, or finds it holding exactly the bytes a Write or Edit last wrote to it (checked by
// their digest), else it is hashed once per call (the replacement form hands its tag to the
// engine), and the edited text is hashed only from the last mark before its first change.
// Every text written is recorded in the cache that way, unless reading it back would give
// another text (a CR inside it, or a leading byte-order mark the file did not have).
//
// A large text is hashed on a helper thread while the file is written, and the replaced file's
// last descriptor is closed there too (freeing a large file's pages and blocks takes a while).
namespace tools {
namespace {

namespace tag = hashline::tag;
using hashline::apply::EditSuccess;
using hashline::apply::LiveText;
using hashline::store::HashlineContext;

// Where `needle` occurs in `text`, left to right without overlap: the first offset and the
// count. The empty needle matches at every character boundary.
std::pair<size_t, size_t> find_matches(std::string_view text, std::string_view needle) {
  if (needle.empty()) {
    size_t boundaries = 1;
    for (size_t i = 0; i < text.size();) {
      i += std::max<size_t>(text::decode_utf8_unit(text, i).length, 1);
      ++boundaries;
    }
    return {0, boundaries};
  }
  size_t first = std::string_view::npos;
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    if (count == 0) first = at;
    ++count;
  }
  return {first, count};
}

// Texts at least this large are hashed on a helper thread while the file is written; for
// smaller ones the hand-over would cost more than it saves.
constexpr size_t kHashBesideBytes = 256 * 1024;

// The helper thread. One is enough: a call whose job it has not started by the time the call
// needs the answer runs the job itself.
runtime::BlockingPool& helper_pool() {
  static runtime::BlockingPool pool(1, "velt-edit-hash");
  return pool;
}

// Runs `job` on the helper thread while the caller goes on with its own work. join() returns
// once the job has run: it waits for the helper when the helper has started the job, and
// otherwise runs the job itself, so a call never waits behind another call's job. `job` may
// refer to the caller's locals: it has ended before join() or the destructor returns.
class Beside {
 public:
  explicit Beside(std::function<void()> job) : state_(std::make_shared<State>()) {
    state_->job = std::move(job);
    auto [tx, rx] = runtime::make_oneshot<runtime::Done>();
    done_ = std::move(rx);
    helper_pool().post([state = state_, tx = std::move(tx)]() mutable {
      if (!state->claimed.exchange(true)) state->job();
      tx.send(runtime::Done{});
    });
  }
  // Without a join the job is not wanted any more: it is dropped, or waited for when started.
  ~Beside() {
    if (joined_) return;
    if (state_->claimed.exchange(true)) (void)done_.recv(nullptr);
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  void join() {
    if (joined_) return;
    joined_ = true;
    if (!state_->claimed.exchange(true)) {
      state_->job();
      return;
    }
    // Bounded work that touches our locals: it must end before we go on, cancelled or not.
    (void)done_.recv(nullptr);
  }

 private:
  struct State {
    std::atomic<bool> claimed{false};
    std::function<void()> job;
  };
  std::shared_ptr<State> state_;
  runtime::OneShotReceiver<runtime::Done> done_;
  bool joined_ = false;
};

// Reads the `size` bytes fstat gave for the file at `fd` (and whatever it has grown by since),
// while the helper thread takes their digest as they arrive; then splits them into `lines`
// while the helper finishes. `same` tells whether they are exactly the bytes whose digest is
// `expected` (a file that has grown or shrunk since is not). The views in `lines` stay valid
// when the bytes move on: a string this large keeps its buffer when moved.
file_access::IoResult<std::string> read_checked(int fd, size_t size,
                                                const hashline::ContentDigest& expected, bool& same,
                                                std::vector<std::string_view>& lines) {
  constexpr uint64_t kEnd = uint64_t{1} << 63;  // set with the count once reading has ended
  constexpr size_t kPiece = size_t{1} << 20;
  std::string bytes;
  bytes.reserve(size);  // before the helper may look: no allocation once it does
  const char* base = nullptr;
  std::atomic<uint64_t> progress{0};  // bytes read so far; `base` is set before it moves
  std::optional<hashline::ContentDigest> digest;
  Beside check([&] {
    hashline::ContentDigester digester;
    size_t done = 0;
    for (;;) {
      const uint64_t seen = progress.load(std::memory_order_acquire);
      const size_t ready = static_cast<size_t>(seen & ~kEnd);
      if (ready > done) {
        digester.update(std::string_view(base + done, ready - done));
        done = ready;
      } else if ((seen & kEnd) != 0) {
        break;
      } else {
        progress.wait(seen, std::memory_order_acquire);
      }
    }
    digest = digester.finish();
  });
  size_t got = 0;
  // However reading ends, the helper is told, so that it never waits for more.
  struct EndOfReading {
    std::atomic<uint64_t>& progress;
    const size_t& got;
    ~EndOfReading() {
      progress.store(got | kEnd, std::memory_order_release);
      progress.notify_one();
    }
  } end_of_reading{progress, got};
  std::optional<Error> failed;
  bytes.resize_and_overwrite(size, [&](char* data, size_t len) noexcept {
    base = data;
    while (got < len) {
      auto n = platform::read_some(fd, data + got, std::min(kPiece, len - got));
      if (!n) {
        failed = std::move(n.error());
        break;
      }
      if (*n == 0) break;
      got += *n;
      progress.store(got, std::memory_order_release);
      progress.notify_one();
    }
    return got;
  });
  if (failed) {
    return std::unexpected(file_access::IoError{file_access::Failure::kOther, failed->message});
  }
  // A file that has grown since its fstat is read to its end, as any read is.
  std::string more;
  if (got == size) {
    auto rest = file_access::read_rest(fd, 0);
    if (!rest) return std::unexpected(std::move(rest.error()));
    more = std::move(*rest);
  }
  progress.store(got | kEnd, std::memory_order_release);
  progress.notify_one();
  if (more.empty()) lines = tag::split_lines(bytes);
  check.join();
  same = got == size && more.empty() && digest && *digest == expected;
  if (!more.empty()) bytes.append(more);
  if (!same) lines.clear();
  return bytes;
}

// Closes the descriptor of the file as it was before the edit on the helper thread. The
// replaced file is still open through it, so the rename did not free it; the last close does,
// and dropping a large file's cached pages and blocks takes a while that the call need not wait
// for.
void close_later(platform::UniqueFd fd) {
  helper_pool().post([fd = std::move(fd)]() mutable { fd.reset(); });
}

// What the Edit works out about the text it writes: the text's tag, and, when the tag cache is
// to know the written file, the digest of the bytes written and the facts reading them gives.
struct WrittenFacts {
  std::string tag;
  size_t lines = 0;  // of the text
  std::optional<hashline::ContentDigest> digest;
  std::optional<hashline::TextFacts> facts;
};

// `written` is the edited text with the file's endings and mark, `bytes` what is written for it,
// `edit` the engine's answer (the tag is hashed from edit.common on, with edit.marks).
WrittenFacts study_written(const tag::NormalizedFile& written, const EditSuccess& edit,
                           std::string_view bytes, bool for_cache) {
  WrittenFacts out;
  const std::string& text = written.text;
  const tag::TagMarks none;
  const tag::TagMarks& marks = edit.marks ? *edit.marks : none;
  if (!for_cache) {
    out.tag = tag::tag_of_edited_text(text, edit.common, marks);
    out.lines = tag::count_lines(text);
    return out;
  }
  auto new_marks = std::make_shared<tag::TagMarks>();
  out.tag = tag::tag_of_edited_text(text, edit.common, marks, new_marks.get());
  // Reading the bytes back gives this very text unless it holds a CR (an edit can put one in; it
  // reads back as a line end), is not valid UTF-8, or begins with what reads as a byte-order
  // mark.
  if (std::memchr(text.data(), '\r', text.size()) != nullptr ||
      std::string_view(text).starts_with("\xEF\xBB\xBF") || !text::is_valid_utf8(text)) {
    out.lines = tag::count_lines(text);
    return out;
  }
  hashline::LineIndex index = hashline::index_lines(text);
  out.lines = index.total_lines;
  out.digest = hashline::content_digest(bytes);
  if (!out.digest) return out;
  hashline::TextFacts facts;
  facts.tag = out.tag;
  facts.total_lines = index.total_lines;
  facts.plain = !written.crlf && !written.bom;
  if (facts.plain) facts.line_starts = std::move(index.line_starts);
  facts.marks = std::move(new_marks);
  out.facts = std::move(facts);
  return out;
}

// Lets the tag cache know the file just written at `path` holds the bytes `studied` describes.
void record_written(const std::optional<HashlineContext>& ctx, const std::filesystem::path& path,
                    const WrittenFacts& studied) {
  if (!ctx || !ctx->store || !studied.facts || !studied.digest) return;
  // Whatever stands at the path now: should another writer have replaced the file already, the
  // digest will not match its bytes.
  if (auto st = file_access::stat_nofollow(path)) {
    ctx->store->tag_cache().record_written(*st, *studied.digest, *studied.facts);
  }
}

// The operations of the replacement form, on the live file; fills in its tag (with marks for
// hashing the edited text) when not known yet.
ToolResult<std::string> replacement_ops(LiveText& live, const std::string& path,
                                        const std::string& old_string,
                                        const std::string& new_string) {
  const tag::NormalizedFile& file = live.file;
  const auto [offset, count] = find_matches(file.text, old_string);
  if (count == 0) {
    return tool_fail("EDIT_LEGACY_MATCH_FAILED",
                     fmt::format("old_string not found in {}; re-read the file to verify the "
                                 "content",
                                 path));
  }
  if (count > 1) {
    return tool_fail(
        "EDIT_LEGACY_MATCH_FAILED",
        fmt::format("old_string must match exactly once; found {} matches in {}", count, path));
  }
  auto ops = legacy_replace_ops(file.text, offset, old_string.size(), new_string);
  if (!ops) {
    return tool_fail("EDIT_NO_CHANGE", "new_string is identical to old_string; nothing to change");
  }
  if (!live.tag) {
    auto marks = std::make_shared<tag::TagMarks>();
    live.tag = tag::tag_of_lf_text(file.text, marks.get());
    live.marks = std::move(marks);
  }
  return std::move(*ops);
}

nlohmann::json strings(const std::vector<std::string>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

void forget(const std::optional<HashlineContext>& ctx, std::string_view key) {
  if (ctx && ctx->store) ctx->store->invalidate_path(ctx->session_id, key);
}

// True when `a` and `b` name one file: the same path, or the same device and inode.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a == b) return true;
  dev_t da = 0, db = 0;
  ino_t ia = 0, ib = 0;
  return file_access::identity(a, da, ia) && file_access::identity(b, db, ib) && da == db &&
         ia == ib;
}

// The file's text as the engine gets it. A file hashed before and unchanged since (read it again
// to be sure of the bytes we hold), or holding exactly the bytes a file tool last wrote to it,
// keeps its tag; its bytes may even be its text as they are. `path` is the call's argument, for
// the errors.
ToolResult<LiveText> read_live_text(const file_access::OpenFile& file,
                                    const std::optional<HashlineContext>& hashline,
                                    const std::string& path) {
  const size_t size = static_cast<size_t>(std::max<off_t>(file.st.st_size, 0));
  hashline::TagCache* cache = hashline && hashline->store ? &hashline->store->tag_cache() : nullptr;
  std::optional<hashline::TextFacts> known;
  std::optional<hashline::TagCache::WrittenEntry> entry;
  if (cache != nullptr) {
    known = cache->find(file.st);
    if (!known) entry = cache->written_entry(file.st);
  }
  std::optional<std::vector<std::string_view>> lines;
  file_access::IoResult<std::string> bytes;
  if (entry && entry->facts.plain && size >= kHashBesideBytes) {
    // Bytes that are what was written are their own text: their digest is taken as they are
    // read, and they are split into lines while it is finished.
    std::vector<std::string_view> split;
    bool same = false;
    bytes = read_checked(file.fd.get(), size, entry->digest, same, split);
    if (!bytes) return tool_fail(bytes.error().to_tool_error("read", &path));
    if (same) {
      known = std::move(entry->facts);
      lines = std::move(split);
    }
  } else {
    bytes = file_access::read_rest(file.fd.get(), size);
    if (!bytes) return tool_fail(bytes.error().to_tool_error("read", &path));
    struct stat now {};
    if (known && (::fstat(file.fd.get(), &now) != 0 || !hashline::same_identity(file.st, now))) {
      known.reset();
      entry = cache->written_entry(file.st);
    }
    if (!known && entry) known = cache->find_written(file.st, *bytes);
  }
  LiveText live;
  if (known && known->plain) {
    live.file.text = std::move(*bytes);
  } else {
    live.file = tag::normalize_owned_bytes(std::move(*bytes));
  }
  if (known) {
    live.tag = std::move(known->tag);
    live.marks = std::move(known->marks);
  }
  live.hash_later = true;
  live.render_later = true;
  live.lines = std::move(lines);
  return live;
}

// What the engine is asked to do: the operations and the tag they were written against.
struct EditRequest {
  std::string ops;
  std::string tag;
};

// The line-tagged form as given, or the replacement form turned into operations on the live
// text, with its live tag (filled in on `live` when not known yet).
ToolResult<EditRequest> edit_request(const nlohmann::json& args, LiveText& live,
                                     const std::string& path) {
  const std::string* old_string = file_access::string_arg(args, "old_string");
  const std::string* new_string = file_access::string_arg(args, "new_string");
  const std::string* given_tag = file_access::string_arg(args, "tag");
  const std::string* given_ops = file_access::string_arg(args, "ops");
  EditRequest out;
  if (given_ops != nullptr) {
    if (given_tag == nullptr) {
      return tool_fail("EDIT_TAG_REQUIRED",
                       "tag required; pass the 4-hex tag from the latest Read, Grep, Write, or "
                       "Edit");
    }
    out.ops = *given_ops;
    out.tag = *given_tag;
  } else if (given_tag != nullptr) {
    return tool_fail("INVALID_ARGUMENT", "ops required");
  } else {
    if (old_string == nullptr || new_string == nullptr) {
      return tool_fail("EDIT_TAG_REQUIRED",
                       "tag required; pass the 4-hex tag from the latest Read, Grep, Write, or "
                       "Edit");
    }
    auto replacement = replacement_ops(live, path, *old_string, *new_string);
    if (!replacement) return std::unexpected(std::move(replacement.error()));
    out.ops = std::move(*replacement);
    out.tag = *live.tag;
  }
  return out;
}

// The file an Edit works on, as resolved and opened, its names in the result and the store, and
// what resolving a move's destination takes.
struct EditTarget {
  const std::filesystem::path& workspace;
  const std::optional<std::filesystem::path>& scratch_root;
  bool allow_external;
  const confinement::CallConfinement* confined;  // null: unconfined
  const std::optional<HashlineContext>& hashline;
  const std::string& path;  // as the call gave it, for the errors
  workspace::ResolvedToolPath resolved;
  file_access::OpenFile file;
  std::string display;
  std::string key;  // hashline::store::canonical_key of the resolved path
};

// The edited text on its way back to the file: the bytes written, and the tag and facts of the
// text for the tag cache and the store, worked out while the file is written (for a large text,
// on the helper thread beside the write and its flush to the device). `edit` must outlive it;
// it is neither copied nor moved, as the helper's job refers to it.
class EditedText {
 public:
  EditedText(EditSuccess& edit, const std::optional<HashlineContext>& hashline);
  EditedText(const EditedText&) = delete;
  EditedText& operator=(const EditedText&) = delete;

  // What is written: the bytes, or, for a large plain file, the pieces the engine left the new
  // text in (the untouched stretches of the old text and the new rows), written without first
  // copying them into one text; that text is put together beside the write.
  std::span<const std::string_view> pieces() const { return pieces_; }
  // The bytes as one text, for an edit the engine rendered.
  std::string_view bytes() const { return out_; }
  // The new text with the file's endings and mark; whole once studied() has answered.
  const tag::NormalizedFile& written() const { return written_; }
  // Waits for the helper's work, or does it here without a helper.
  const WrittenFacts& studied();

 private:
  void study();

  EditSuccess& edit_;
  tag::NormalizedFile written_;
  std::string encoded_;
  std::string_view out_;
  std::span<const std::string_view> pieces_;
  bool for_cache_ = false;
  bool joined_ = false;
  WrittenFacts studied_;
  std::optional<Beside> beside_;  // last, so that its job ends before what it uses goes
};

EditedText::EditedText(EditSuccess& edit, const std::optional<HashlineContext>& hashline)
    : edit_(edit), written_{std::move(edit.text), edit.crlf, edit.bom} {
  // The file's own line endings and byte-order mark go back on; plain LF text is written as it is.
  if (written_.crlf || written_.bom)
    encoded_ = tag::encode_bytes(written_.text, written_.crlf, written_.bom);
  out_ =
      written_.crlf || written_.bom ? std::string_view(encoded_) : std::string_view(written_.text);
  pieces_ = edit.rendered ? std::span<const std::string_view>(&out_, 1)
                          : std::span<const std::string_view>(edit.pieces);
  size_t out_size = 0;
  for (std::string_view p : pieces_) out_size += p.size();
  for_cache_ =
      hashline && hashline->store && out_size >= hashline->store->tag_cache().min_file_bytes();
  joined_ = edit.rendered;
  if (out_size >= kHashBesideBytes) beside_.emplace([this] { study(); });
}

void EditedText::study() {
  if (!joined_) {
    written_.text = hashline::apply::join_pieces(edit_.pieces);
    joined_ = true;
  }
  const std::string_view bytes = edit_.rendered ? out_ : std::string_view(written_.text);
  studied_ = study_written(written_, edit_, bytes, for_cache_);
}

const WrittenFacts& EditedText::studied() {
  if (beside_) beside_->join();
  // Without a helper, or when the helper's job failed (memory ran out there), here.
  if (studied_.tag.empty()) study();
  return studied_;
}

// REM: removes the file and forgets its history.
ToolResult<nlohmann::json> delete_edited(const EditTarget& target, nlohmann::json result) {
  if (auto removed = file_access::remove(target.resolved.path); !removed) {
    return tool_fail(removed.error().to_tool_error("delete", nullptr));
  }
  forget(target.hashline, target.key);
  result["path"] = target.display;
  result["root"] = workspace::label(target.resolved.root);
  result["deleted"] = true;
  return result;
}

// An edit in place: writes the file back and records the text in the store and the tag cache.
ToolResult<nlohmann::json> write_edited(EditTarget& target, EditedText& text,
                                        nlohmann::json result) {
  const std::string* path = &target.path;
  if (auto saved = file_access::write_file(target.resolved.path, text.pieces(),
                                           /*make_parents=*/false);
      !saved) {
    return tool_fail(saved.error().to_tool_error("write", path));
  }
  close_later(std::move(target.file.fd));
  const WrittenFacts& studied = text.studied();
  record_written(target.hashline, target.resolved.path, studied);
  hashline::store::record_write(target.hashline, target.key, text.written(), studied.tag,
                                studied.lines);
  result["path"] = target.display;
  result["root"] = workspace::label(target.resolved.root);
  result["tag"] = studied.tag;
  result["header"] = tag::section_header(target.display, studied.tag);
  return result;
}

// MV: writes the new text at the destination, removes the old file (unless the destination is
// the file itself: a move onto itself must not end by removing what it just wrote), forgets the
// old path's history and records the text under the new one.
ToolResult<nlohmann::json> move_edited(EditTarget& target, EditedText& text,
                                       const std::string& destination, nlohmann::json result) {
  const std::optional<HashlineContext>& hashline = target.hashline;
  auto dest = file_access::resolve_checked(target.workspace, target.scratch_root, destination,
                                           target.allow_external, target.confined,
                                           confinement::Access::kWrite);
  if (!dest) return std::unexpected(std::move(dest.error()));
  const bool onto_itself = same_file(target.resolved.path, dest->path);
  if (auto saved = file_access::write_file(dest->path, text.bytes(), /*make_parents=*/!onto_itself);
      !saved) {
    return tool_fail(saved.error().to_tool_error("write", &destination));
  }
  if (!onto_itself) {
    if (auto removed = file_access::remove(target.resolved.path); !removed) {
      return tool_fail(removed.error().to_tool_error("move", nullptr));
    }
  }
  close_later(std::move(target.file.fd));
  forget(hashline, target.key);
  const WrittenFacts& studied = text.studied();
  record_written(hashline, dest->path, studied);
  const std::string dest_display = display_tool_path(dest->root, target.workspace, dest->path);
  const tag::NormalizedFile normalized = tag::normalize_file(text.bytes());
  hashline::store::record_write(hashline, hashline::store::canonical_key(dest->path), normalized,
                                studied.tag);
  result["path"] = dest_display;
  result["root"] = workspace::label(dest->root);
  result["tag"] = studied.tag;
  result["header"] = tag::section_header(dest_display, studied.tag);
  result["movedFrom"] = target.display;
  return result;
}

}  // namespace

void finish_edit_background_work() {
  // The helper runs its jobs in order: once this one has run, every earlier one has.
  (void)helper_pool().submit([] {}).recv(nullptr);
}

std::optional<std::string> legacy_replace_ops(std::string_view text, size_t offset,
                                              size_t old_length, std::string_view new_string) {
  std::string new_text;
  new_text.reserve(text.size() - old_length + new_string.size());
  new_text.append(text.substr(0, offset));
  new_text.append(new_string);
  new_text.append(text.substr(offset + old_length));

  const std::vector<std::string_view> old_lines = tag::split_lines(text);
  const std::vector<std::string_view> new_lines = tag::split_lines(new_text);
  const size_t old_n = old_lines.size();
  const size_t new_n = new_lines.size();
  size_t prefix = 0;
  while (prefix < old_n && prefix < new_n && old_lines[prefix] == new_lines[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < old_n - prefix && suffix < new_n - prefix &&
         old_lines[old_n - 1 - suffix] == new_lines[new_n - 1 - suffix]) {
    ++suffix;
  }
  const size_t first = prefix + 1;
  const size_t last = old_n - suffix;  // first > last: the old range is empty
  const bool old_empty = first > last;
  const size_t rows = new_n - suffix - prefix;

  if (old_empty && rows == 0) return std::nullopt;
  std::string ops;
  if (old_empty) {
    ops = prefix == 0 ? "PUT <1:\n" : fmt::format("PUT >{}:\n", prefix);
  } else if (rows == 0) {
    return fmt::format("CUT {}.={}\n", first, last);
  } else {
    ops = fmt::format("PUT {}.={}:\n", first, last);
  }
  for (size_t i = prefix; i < new_n - suffix; ++i) {
    ops.push_back('+');
    ops.append(new_lines[i]);
    ops.push_back('\n');
  }
  return ops;
}

ToolResult<nlohmann::json> tool_edit(const std::optional<std::filesystem::path>& workspace_root,
                                     const std::optional<std::filesystem::path>& scratch_root,
                                     const nlohmann::json& args, bool allow_external,
                                     const std::optional<HashlineContext>& hashline,
                                     const confinement::CallConfinement* confined) {
  auto ws = require_workspace(workspace_root);
  if (!ws) return std::unexpected(std::move(ws.error()));
  const std::string* path = file_access::string_arg(args, "path");
  if (path == nullptr) return tool_fail("INVALID_ARGUMENT", "path required");
  auto resolved = file_access::resolve_checked(*ws, scratch_root, *path, allow_external, confined,
                                               confinement::Access::kWrite);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto file = file_access::open_existing(resolved->path);
  if (!file) return tool_fail(file.error().to_tool_error("read", path));
  auto live = read_live_text(*file, hashline, *path);
  if (!live) return std::unexpected(std::move(live.error()));
  auto request = edit_request(args, *live, *path);
  if (!request) return std::unexpected(std::move(request.error()));

  std::string display = display_tool_path(resolved->root, *ws, resolved->path);
  std::string key = hashline::store::canonical_key(resolved->path);
  EditTarget target{.workspace = *ws,
                    .scratch_root = scratch_root,
                    .allow_external = allow_external,
                    .confined = confined,
                    .hashline = hashline,
                    .path = *path,
                    .resolved = std::move(*resolved),
                    .file = std::move(*file),
                    .display = std::move(display),
                    .key = std::move(key)};
  auto edit = hashline::apply::apply_edit(target.display, target.key, request->tag, request->ops,
                                          std::move(*live), hashline);
  if (!edit) return std::unexpected(std::move(edit.error()));

  nlohmann::json result = nlohmann::json::object();
  result["ops"] = strings(edit->applied);
  result["warnings"] = strings(edit->warnings);
  if (edit->remove) return delete_edited(target, std::move(result));
  EditedText text(*edit, hashline);
  if (!edit->move_to) return write_edited(target, text, std::move(result));
  return move_edited(target, text, *edit->move_to, std::move(result));
}

}  // namespace tools
