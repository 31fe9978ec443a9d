// The hashline store: per agent session, what the file tools have shown to the agent and
// written for it, so that the edit engine can tell a stale tag from one never seen, and check
// that every line an edit anchors on was shown in full in the version being edited.
//
// Per session it keeps, for each file (by path key), up to four recorded versions (`Snapshot`:
// the LF text, its tag and the lines shown), newest first, and up to sixteen named registers
// of lines cut by Edit. Limits per session: 64 paths and 8 MiB of kept text (whole paths are
// evicted, least recently recorded first); a text over 2 MiB is recorded without its text.
// Sessions are not limited; they live until dropped. Nothing is persisted.
//
// No operation fails. Lookups answer copies and never create a session or a path entry; only
// record() and put_register() do.
//
// An unexpected failure inside an operation (memory exhaustion) marks the store unusable for
// good, and every later operation then answers as an empty store that forgets everything:
// record() stores nothing, lookups and get_register() answer none, the rest change nothing.
// The file tools keep working, only without the store's checks.
//
// The store also carries the file tools' tag cache (tools/hashline/tag_cache.h), so that every
// tool given a hashline context shares one; the cache has its own lock and none of the store's
// operations touch it.
//
// Thread safety: every operation takes the store's one plain mutex for its own duration and
// calls out to nothing while holding it. Lock order: a caller holding the application state
// lock takes this one after it, never the reverse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/hashline/line_set.h"
#include "tools/hashline/tag.h"
#include "tools/hashline/tag_cache.h"

namespace tools::hashline::store {

inline constexpr size_t kSnapshotsPerPath = 4;
inline constexpr size_t kMaxKeptTextBytes = 2097152;  // per snapshot
inline constexpr size_t kPathsPerSession = 64;
inline constexpr uint64_t kSessionTextBytes = 8388608;  // kept text per session
inline constexpr size_t kRegistersPerSession = 16;

// One recorded version of a file.
struct Snapshot {
  // Lines shown to the agent in full; none means unknown, which turns the provenance check
  // off for this version.
  std::optional<LineSet> seen;
  std::string text;  // empty when not kept
  std::string tag;   // as given by the recorder
  bool text_kept = true;
};

class HashlineStore {
 public:
  // An empty store, shared by the application state and the file tools.
  static std::shared_ptr<HashlineStore> create();

  HashlineStore() = default;
  HashlineStore(const HashlineStore&) = delete;
  HashlineStore& operator=(const HashlineStore&) = delete;

  // Records a version of a file as shown or written. A version already held (same tag and
  // same text) keeps its place and gains the given seen lines; otherwise a new snapshot goes
  // in front. Either way the path becomes the session's most recently recorded one. Returns
  // a copy of `tag`.
  std::string record(std::string_view session, std::string_view key, std::string_view text,
                     std::string_view tag, std::optional<LineSet> seen);

  // Records a version whose text is over kMaxKeptTextBytes without the text (a reader that
  // streamed the file never held it whole): exactly what record() does for such a text, which
  // no held version can equal, so a new snapshot always goes in front.
  void record_unkept(std::string_view session, std::string_view key, std::string_view tag,
                     std::optional<LineSet> seen);

  // The newest snapshot of the path whose tag equals `tag` ignoring ASCII case.
  std::optional<Snapshot> lookup_tag(std::string_view session, std::string_view key,
                                     std::string_view tag) const;
  // The newest snapshot of the path that kept its text and whose text equals `text`.
  std::optional<Snapshot> latest_matching_text(std::string_view session, std::string_view key,
                                               std::string_view text) const;
  // Adds lines to the seen set of the snapshot latest_matching_text would answer (an unknown
  // seen set becomes these lines); nothing when there is no such snapshot.
  void merge_seen_lines(std::string_view session, std::string_view key, std::string_view text,
                        const LineSet& lines);
  // Forgets every version of the path for the session (registers stay).
  void invalidate_path(std::string_view session, std::string_view key);

  // Stores lines under a register name (replacing them) and makes it the most recently
  // written; the 17th register evicts the least recently written.
  void put_register(std::string_view session, std::string_view name,
                    std::vector<std::string> lines);
  // A copy of the register's lines. Reading does not refresh the register's place.
  std::optional<std::vector<std::string>> get_register(std::string_view session,
                                                       std::string_view name) const;

  void drop_session(std::string_view session);
  void drop_all();

  // False once an operation has failed inside the lock.
  bool usable() const;
  // Number of sessions with data (for tests and diagnostics).
  size_t session_count() const;
  // Makes the next operation fail inside the lock, as an internal failure would.
  void fail_next_operation_for_testing();

  // The tag cache shared by the file tools (its own lock; lives as long as the store).
  TagCache& tag_cache() { return tag_cache_; }

 private:
  struct PathHistory {
    std::deque<Snapshot> snapshots;  // newest first
  };
  struct SessionData {
    std::deque<std::string> path_order;  // least recently recorded first
    std::unordered_map<std::string, PathHistory> histories;
    std::deque<std::string> register_order;  // least recently written first
    std::unordered_map<std::string, std::vector<std::string>> registers;
    uint64_t kept_bytes = 0;
  };

  // Runs `op` under the lock unless the store is unusable; an exception from `op` marks the
  // store unusable and yields `empty`.
  template <class R, class F>
  R guarded(R empty, F&& op) const;

  const SessionData* find_session(std::string_view session) const;
  const Snapshot* find_text(std::string_view session, std::string_view key,
                            std::string_view text) const;
  static void drop_history(SessionData& s, std::string_view key);
  // Puts `snap` in front of the path's history and enforces the limits.
  static void push_snapshot(SessionData& s, PathHistory& h, Snapshot snap);

  TagCache tag_cache_;
  mutable std::mutex mu_;
  mutable bool unusable_ = false;
  mutable bool fail_next_ = false;
  std::unordered_map<std::string, SessionData> sessions_;
};

// What the file tools receive to reach the store: the calling session and the shared store.
// Tools given no context record nothing and skip the store's checks.
struct HashlineContext {
  std::string session_id;
  std::shared_ptr<HashlineStore> store;
};

// Records what a Read window showed; `seen` is the window's set of lines shown in full.
void record_read(const std::optional<HashlineContext>& ctx, std::string_view key,
                 const tag::NormalizedFile& file, std::string_view tag, LineSet seen);
// Records what Write or Edit wrote: every line of it counts as seen (an empty text records an
// empty seen set).
void record_write(const std::optional<HashlineContext>& ctx, std::string_view key,
                  const tag::NormalizedFile& file, std::string_view tag);
// The same for a caller that has counted the text's lines (tag::count_lines) already.
void record_write(const std::optional<HashlineContext>& ctx, std::string_view key,
                  const tag::NormalizedFile& file, std::string_view tag, size_t line_count);

// The path key a file is filed under: the path as text with ill-formed UTF-8 replaced by
// U+FFFD and every backslash turned into a forward slash; nothing else is normalised (callers
// pass resolved absolute paths).
std::string canonical_key(const std::filesystem::path& path);

}  // namespace tools::hashline::store
