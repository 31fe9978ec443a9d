#include "tools/grep/grep_tool.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/fd.h"
#include "runtime/condvar.h"
#include "text/utf8.h"
#include "text/whitespace.h"
#include "tools/count_arg.h"
#include "tools/display_path.h"
#include "tools/file_access.h"
#include "tools/glob/glob_tool.h"
#include "tools/grep/grep_rg.h"
#include "tools/grep/scan_pool.h"
#include "tools/hashline/tag.h"
#include "tools/read_stream.h"
#include "tools/read_tool.h"
#include "tools/tool_call.h"

namespace tools {
namespace {

namespace tag = hashline::tag;

std::optional<OutputMode> read_mode(const nlohmann::json& args, std::string& given) {
  auto it = args.find("outputMode");
  if (it == args.end() || !it->is_string()) return OutputMode::kContent;
  given = it->get<std::string>();
  if (given == "content") return OutputMode::kContent;
  if (given == "filesWithMatches" || given == "files_with_matches" ||
      given == "files-with-matches") {
    return OutputMode::kFilesWithMatches;
  }
  if (given == "count") return OutputMode::kCount;
  return std::nullopt;
}

// One reported file on its way to its tag: read and tagged (possibly on a helper thread), then
// recorded in the store in path order.
struct TagWork {
  const std::string* path = nullptr;  // display text
  hashline::LineSet seen;
  bool prepared = false;  // read and tagged ahead; else the recorder does it all
  std::optional<std::string> tag{};
  std::string key{};
  tag::NormalizedFile normalized{};
};

// Files up to this size are read and tagged ahead, kTagWindow at a time; the larger ones (rare)
// one by one as they are recorded, so that the texts held at once stay within 32 MiB.
constexpr uint64_t kTagAheadBytes = 256u << 10;
constexpr size_t kTagWindow = 128;

// Reads and tags one reported file ahead of recording it, when it is small enough (`prepared`
// is set last, so a failure part way leaves the file to the recorder).
void prepare_tag(const std::filesystem::path& workspace_root,
                 const std::optional<std::filesystem::path>& scratch_root, bool allow_external,
                 TagWork& w) {
  auto resolved = workspace::resolve_tool_path_with_external(workspace_root, scratch_root, *w.path,
                                                             allow_external);
  if (!resolved) {
    w.prepared = true;  // no tag
    return;
  }
  auto file = file_access::open_existing(resolved->path);
  if (!file || !S_ISREG(file->st.st_mode)) {
    w.prepared = true;  // no tag
    return;
  }
  const uint64_t size = static_cast<uint64_t>(std::max<off_t>(file->st.st_size, 0));
  if (size > kTagAheadBytes) return;
  auto bytes = file_access::read_rest(file->fd.get(), static_cast<size_t>(size));
  if (bytes && !tag::looks_binary_bytes(*bytes)) {
    w.key = hashline::store::canonical_key(resolved->path);
    w.normalized = tag::normalize_owned_bytes(std::move(*bytes));
    w.tag = tag::tag_of_lf_text(w.normalized.text);
  }
  w.prepared = true;
}

// Files with a match read and tagged while the search program still runs, so that the tags of
// the reported files are mostly ready when it ends. The work is the same as prepare_tag's at
// recording time, only earlier: a file is read once, by one of the two. What is held ahead is
// bounded (kPrefetchFiles files, kPrefetchBytes of text); files past the bounds are left to the
// recording. Jobs may outlive the call (when the program's outcome is not used), so they share
// only the state below.
class TagPrefetch {
 public:
  TagPrefetch(std::filesystem::path workspace_root,
              std::optional<std::filesystem::path> scratch_root, bool allow_external,
              ToolPathDisplay display)
      : s_(std::make_shared<State>(std::move(workspace_root), std::move(scratch_root),
                                   allow_external)),
        display_(std::move(display)) {}

  // A file the program reported, by its full path (calling thread only).
  void found(const std::string& full_path) {
    std::string shown = display_.show(full_path);
    const std::string* key = nullptr;
    {
      std::lock_guard lock(s_->mu);
      if (started_ >= kPrefetchFiles || s_->held_bytes >= kPrefetchBytes) return;
      auto [it, inserted] = s_->entries.try_emplace(std::move(shown));
      if (!inserted) return;
      ++started_;
      key = &it->first;
    }
    grep::scan_pool().post([s = s_, key] {
      TagWork w;
      w.path = key;  // the entry's key: entries are never removed while jobs run
      prepare_tag(s->workspace_root, s->scratch_root, s->allow_external, w);
      {
        std::lock_guard lock(s->mu);
        Entry& e = s->entries.find(*key)->second;
        s->held_bytes += w.normalized.text.size();
        e.work = std::move(w);
        e.done = true;
      }
      s->cv.notify_all();
    });
  }

  // Moves what was prepared for the reported file `shown` into `w`, waiting for it when it is
  // still being read; false when it was never started.
  bool take(const std::string& shown, TagWork& w) {
    std::unique_lock lock(s_->mu);
    auto it = s_->entries.find(shown);
    if (it == s_->entries.end()) return false;
    Entry& e = it->second;
    s_->cv.wait(
        lock, [&] { return e.done; }, nullptr);
    if (e.work.prepared) {
      w.prepared = true;
      w.tag = std::move(e.work.tag);
      w.key = std::move(e.work.key);
      w.normalized = std::move(e.work.normalized);
      s_->held_bytes -= std::min(s_->held_bytes, w.normalized.text.size());
    }
    return true;
  }

 private:
  static constexpr size_t kPrefetchFiles = kGrepMaxHeadLimit;
  static constexpr size_t kPrefetchBytes = 64u << 20;

  struct Entry {
    TagWork work;
    bool done = false;
  };
  struct State {
    State(std::filesystem::path ws, std::optional<std::filesystem::path> scratch, bool external)
        : workspace_root(std::move(ws)),
          scratch_root(std::move(scratch)),
          allow_external(external) {}
    const std::filesystem::path workspace_root;
    const std::optional<std::filesystem::path> scratch_root;
    const bool allow_external;
    std::mutex mu;
    // Guarded by `mu`: by display path; text held by finished entries not yet taken.
    std::map<std::string, Entry> entries;
    size_t held_bytes = 0;
    runtime::CondVar cv{runtime::Handoff::kNo};
  };
  std::shared_ptr<State> s_;
  const ToolPathDisplay display_;
  size_t started_ = 0;  // guarded by s_->mu
};

// The tag of one reported file, recorded in the store; none when it cannot be read as text.
std::optional<std::string> record_grep_file(
    const std::filesystem::path& workspace_root,
    const std::optional<std::filesystem::path>& scratch_root, bool allow_external,
    const std::string& path_text, hashline::LineSet seen,
    const std::optional<hashline::store::HashlineContext>& hashline) {
  auto resolved = workspace::resolve_tool_path_with_external(workspace_root, scratch_root,
                                                             path_text, allow_external);
  if (!resolved) return std::nullopt;
  auto file = file_access::open_existing(resolved->path);
  if (!file || !S_ISREG(file->st.st_mode)) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(std::max<off_t>(file->st.st_size, 0));
  const std::string key = hashline::store::canonical_key(resolved->path);
  if (size > kStreamedReadBytes) {
    // Tagged in one pass that holds a chunk at a time; the store keeps no text this large.
    auto streamed = stream_read_window(file->fd.get(), path_text, SIZE_MAX, 1);
    if (!streamed || streamed->binary) return std::nullopt;
    if (hashline && hashline->store) {
      hashline->store->record_unkept(hashline->session_id, key, streamed->facts.tag,
                                     std::move(seen));
    }
    return streamed->facts.tag;
  }
  auto bytes = file_access::read_rest(file->fd.get(), static_cast<size_t>(size));
  if (!bytes || tag::looks_binary_bytes(*bytes)) return std::nullopt;
  tag::NormalizedFile normalized = tag::normalize_owned_bytes(std::move(*bytes));
  std::string file_tag = tag::tag_of_lf_text(normalized.text);
  hashline::store::record_read(hashline, key, normalized, file_tag, std::move(seen));
  return file_tag;
}

}  // namespace

const char* mode_name(OutputMode mode) {
  switch (mode) {
    case OutputMode::kContent:
      return "content";
    case OutputMode::kFilesWithMatches:
      return "filesWithMatches";
    case OutputMode::kCount:
      return "count";
  }
  return "content";
}

nlohmann::json grep_output(OutputMode mode, const GrepOutcome& o) {
  nlohmann::json result = nlohmann::json::object();
  switch (mode) {
    case OutputMode::kContent: {
      nlohmann::json matches = nlohmann::json::array();
      for (const GrepMatch& m : o.matches) {
        nlohmann::json record = nlohmann::json::object();
        record["path"] = m.path;
        record["line"] = m.line;
        record["text"] = m.text;
        matches.push_back(std::move(record));
      }
      result["count"] = o.matches.size();
      result["files"] = o.files.size();
      result["matches"] = std::move(matches);
      break;
    }
    case OutputMode::kFilesWithMatches:
      result["count"] = o.total;
      result["files"] = o.files;
      break;
    case OutputMode::kCount: {
      nlohmann::json counts = nlohmann::json::array();
      for (const auto& [path, count] : o.counts) {
        nlohmann::json record = nlohmann::json::object();
        record["path"] = path;
        record["count"] = count;
        counts.push_back(std::move(record));
      }
      result["count"] = o.total;
      result["counts"] = std::move(counts);
      break;
    }
  }
  std::string notice;
  if (o.truncated) {
    notice =
        "results are truncated (ordered by modification time, newest first); narrow "
        "path/include or raise headLimit";
  }
  if (o.cut_count > 0) {
    if (!notice.empty()) notice += "; ";
    notice += fmt::format("{} matching line(s) longer than {} characters were cut", o.cut_count,
                          kClipChars);
  }
  if (!notice.empty()) result["notice"] = std::move(notice);
  result["truncated"] = o.truncated;
  return result;
}

namespace {
void mint_tags(const std::filesystem::path& workspace_root,
               const std::optional<std::filesystem::path>& scratch_root, bool allow_external,
               OutputMode mode, const GrepOutcome& outcome, nlohmann::json& result,
               const std::optional<hashline::store::HashlineContext>& hashline,
               TagPrefetch* prefetch);
}  // namespace

void mint_grep_tags(const std::filesystem::path& workspace_root,
                    const std::optional<std::filesystem::path>& scratch_root,
                    bool allow_external, OutputMode mode, const GrepOutcome& outcome,
                    nlohmann::json& result,
                    const std::optional<hashline::store::HashlineContext>& hashline) {
  mint_tags(workspace_root, scratch_root, allow_external, mode, outcome, result, hashline, nullptr);
}

namespace {

void mint_tags(const std::filesystem::path& workspace_root,
               const std::optional<std::filesystem::path>& scratch_root, bool allow_external,
               OutputMode mode, const GrepOutcome& outcome, nlohmann::json& result,
               const std::optional<hashline::store::HashlineContext>& hashline,
               TagPrefetch* prefetch) {
  // Ordered by path text, bytes ascending; each file with the lines shown whole.
  std::map<std::string, hashline::LineSet> files;
  switch (mode) {
    case OutputMode::kContent:
      for (const GrepMatch& m : outcome.matches) {
        hashline::LineSet& seen = files[m.path];
        // Provenance needs lines shown whole: a cut line was not.
        if (!m.cut && m.line <= UINT32_MAX) seen.insert(static_cast<uint32_t>(m.line));
      }
      break;
    case OutputMode::kFilesWithMatches:
      for (const std::string& f : outcome.files) files[f];
      break;
    case OutputMode::kCount:
      for (const auto& c : outcome.counts) files[c.first];
      break;
  }
  std::vector<TagWork> work;
  work.reserve(files.size());
  for (auto& [path, seen] : files) work.push_back({&path, std::move(seen)});
  nlohmann::json tags = nlohmann::json::object();
  // Read and tagged ahead (while the program ran, or on the helper threads a window at a time),
  // recorded in path order.
  for (size_t from = 0; from < work.size(); from += kTagWindow) {
    const size_t to = std::min(work.size(), from + kTagWindow);
    std::vector<TagWork*> left;
    for (size_t i = from; i < to; ++i) {
      if (prefetch == nullptr || !prefetch->take(*work[i].path, work[i])) left.push_back(&work[i]);
    }
    grep::for_each_on_scan_pool(left.size(), [&](size_t i) {
      prepare_tag(workspace_root, scratch_root, allow_external, *left[i]);
    });
    for (size_t i = from; i < to; ++i) {
      TagWork& w = work[i];
      std::optional<std::string> t;
      if (!w.prepared) {
        t = record_grep_file(workspace_root, scratch_root, allow_external, *w.path,
                             std::move(w.seen), hashline);
      } else if (w.tag) {
        hashline::store::record_read(hashline, w.key, w.normalized, *w.tag, std::move(w.seen));
        t = std::move(w.tag);
      }
      w.normalized = {};
      if (t) tags[*w.path] = std::move(*t);
    }
  }
  if (!tags.empty()) result["tags"] = std::move(tags);
}

}  // namespace

ToolResult<nlohmann::json> tool_grep(
    const std::optional<std::filesystem::path>& workspace_root,
    const std::optional<std::filesystem::path>& scratch_root, const nlohmann::json& args,
    bool allow_external, const std::optional<hashline::store::HashlineContext>& hashline,
    std::stop_token abandoned, const confinement::CallConfinement* confined) {
  auto ws = require_workspace(workspace_root);
  if (!ws) return std::unexpected(std::move(ws.error()));
  const nlohmann::json& a = args.is_object() ? args : nlohmann::json::object();
  auto pattern_it = a.find("pattern");
  if (pattern_it == a.end() || !pattern_it->is_string()) {
    return tool_fail("INVALID_ARGUMENT", "pattern required");
  }
  const std::string& pattern = pattern_it->get_ref<const std::string&>();
  auto ci = a.find("caseInsensitive");
  const bool case_insensitive = ci != a.end() && ci->is_boolean() && ci->get<bool>();
  auto regex = grep::LineRegex::compile(pattern, case_insensitive);
  if (!regex) return std::unexpected(std::move(regex.error()));

  auto root = search_root(*ws, scratch_root, a, allow_external, /*allow_file=*/true);
  if (!root) return std::unexpected(std::move(root.error()));
  auto left_out = left_out_paths(confined, *root, *ws);
  if (!left_out) return std::unexpected(std::move(left_out.error()));

  std::optional<std::string> include;
  std::optional<glob::GlobSet> include_set;
  if (auto it = a.find("include"); it != a.end() && it->is_string()) {
    std::string trimmed(text::trim(it->get_ref<const std::string&>()));
    if (!trimmed.empty()) {
      auto set = glob::build_glob_set(trimmed);
      if (!set) return std::unexpected(std::move(set.error()));
      include_set = std::move(*set);
      include = std::move(trimmed);
    }
  }
  std::string given_mode;
  auto mode = read_mode(a, given_mode);
  if (!mode) {
    return tool_fail("INVALID_ARGUMENT",
                     fmt::format("unknown outputMode: {} (content | filesWithMatches | count)",
                                 given_mode));
  }

  GrepRequest request;
  request.include = std::move(include);
  request.pattern = pattern;
  request.search_root = root->path;
  request.workspace_root = *ws;
  request.base = search_base(*root, *ws);
  request.mode = *mode;
  request.head_limit =
      positive_count_arg(a, "headLimit", kGrepDefaultHeadLimit, kGrepMaxHeadLimit);
  request.root_kind = root->root;
  request.explicit_mode = root->explicit_mode;
  request.case_insensitive = case_insensitive;
  request.left_out = std::move(left_out->walk);

  TagPrefetch prefetch(*ws, scratch_root, allow_external,
                       ToolPathDisplay(request.root_kind, request.workspace_root));
  std::optional<GrepOutcome> outcome;
  if (request.left_out.empty()) {
    outcome = grep_rg::try_system_rg(request, abandoned, grep_rg::kRgTimeLimit,
                                     [&](const std::string& file) { prefetch.found(file); });
  }
  if (!outcome) {
    outcome = search_in_process(request, *regex, include_set ? &*include_set : nullptr);
  }
  nlohmann::json result = grep_output(request.mode, *outcome);
  mint_tags(*ws, scratch_root, allow_external, request.mode, *outcome, result, hashline, &prefetch);
  if (!left_out->shown.empty()) result["leftOut"] = left_out->shown;
  return result;
}

}  // namespace tools
