// The tag cache: what reading a text file whole taught the file tools (its tag, its line count,
// whether its bytes are already LF text, and where every kLineStride-th line starts), kept by
// the file's identity so that a file read again unchanged is not hashed again.
//
// Identity is the device, inode, size, and modification and change times to the nanosecond,
// all from one fstat of the open file. Equal identity stands for equal content only when the
// file's timestamps cannot repeat for a later change, and they can: the kernel stamps files from
// a clock that advances in ticks, and some file systems keep whole or even seconds, so two
// writes in one tick leave the same times, and with the same size the same identity. Hence the
// settle rule that every entry must pass before it goes in:
//  - the identity seen before the bytes were read equals the one seen after;
//  - both times are older than the moment before that first look, less the settle window (two
//    seconds, more than any local file system's timestamp step). Any change made after that
//    moment is stamped later than the window's start, so it can never carry the old times;
//  - the file lives on a local file system that stamps from this machine's clock (ext2/3/4,
//    XFS, Btrfs, tmpfs, F2FS, overlay); a network file system's server clock may lag ours, which
//    no window can make up for.
// A file changed within the window is simply hashed on every read until it settles. What
// timestamps cannot show is not seen either: bytes changed through a shared writable memory
// mapping of the file (the kernel stamps a mapped page only when it is first dirtied), or a
// single write() call that runs for longer than the window while the file is read.
//
// A file the tools have just written is the one an agent most often edits next, and it has not
// settled: another writer may change it within the same timestamp tick as our own write without
// changing its identity, and nothing in its metadata would show it. So what a writer records
// (record_written) is kept with a keyed digest of the exact bytes written
// (tools/hashline/content_digest.h) and is never trusted on identity alone: find() does not
// answer it; find_written() answers it only to a caller that holds the file's whole bytes, and
// only when their digest equals the one recorded. Such an entry cannot go stale whatever the
// timestamps do (a change through a memory mapping, or on a network file system, included);
// checking it costs a read of the file and a digest several times faster than hashing the text.
// A reader that finds the bytes unchanged that way may offer their facts like any it hashed,
// and once the file has settled they are kept by identity.
//
// Bounded by entries and by bytes (least recently used go first); files below kMinFileBytes
// are not kept (hashing them costs less than the look-up saves). Lost entries only cost a hash.
//
// Thread safety: every member takes the cache's own mutex for its own duration and calls out to
// nothing while holding it; it is independent of every other lock (the hashline store's lock is
// never held while calling here, nor the reverse).
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/hashline/content_digest.h"
#include "tools/hashline/tag.h"

namespace tools::hashline {

// What reading a text file whole gives besides its window.
struct TextFacts {
  std::string tag;         // of the whole normalised text
  size_t total_lines = 0;  // lines of the whole normalised text
  // The bytes are their own normalised text: no byte-order mark, no CR, valid UTF-8. Only
  // then do the byte offsets below point into the text.
  bool plain = false;
  // Byte offset of line k * kLineStride (0-based), for every such line; empty unless plain.
  std::vector<uint64_t> line_starts;
  // Where hashing the text for its tag stood along the way, so that an edited copy is hashed
  // from its first change; none when not taken.
  std::shared_ptr<const tag::TagMarks> marks;
};

// The line count of an LF text, with the start of every kLineStride-th line (as TextFacts keeps
// them). The same count as tag::count_lines.
struct LineIndex {
  size_t total_lines = 0;
  std::vector<uint64_t> line_starts;
};
inline constexpr size_t kLineStride = 1024;
LineIndex index_lines(std::string_view lf_text);

// True when two fstat results show the same identity (device, inode, size, both times).
bool same_identity(const struct stat& a, const struct stat& b);

// A moment on the clock file times are stamped from, taken before a file is first looked at.
struct Moment {
  timespec at{};
  static Moment now();
};

class TagCache {
 public:
  struct Limits {
    size_t max_entries = 512;
    size_t max_bytes = 1 << 20;  // entries with their tags and line offsets
    std::chrono::nanoseconds settle = std::chrono::seconds(2);
    uint64_t min_file_bytes = 64 * 1024;
  };

  TagCache() : TagCache(Limits{}) {}
  explicit TagCache(Limits limits) : limits_(limits) {}
  TagCache(const TagCache&) = delete;
  TagCache& operator=(const TagCache&) = delete;

  // The facts of the file whose fstat gave `st`, when an entry of exactly that identity is
  // held; refreshes the entry's place.
  std::optional<TextFacts> find(const struct stat& st);

  // Offers the facts of a file read whole through `fd`: `before` is the fstat taken after
  // `looked` and before the bytes were read, `after` one taken once they were. Kept only when
  // the settle rule above allows; a held settled entry for the same file is then replaced, or
  // else dropped (an entry a writer recorded stays: it is checked by its bytes).
  void offer(int fd, const struct stat& before, const struct stat& after, Moment looked,
             TextFacts facts);

  // Records the facts of the bytes a file tool has just written whole to the regular file whose
  // fstat (taken after the write) gave `st`, replacing any entry for that file: `digest` is
  // their content_digest, `facts` what reading them would give. Nothing is kept below the
  // smallest file size worth keeping.
  void record_written(const struct stat& st, const ContentDigest& digest, TextFacts facts);

  // The facts recorded by record_written for the file whose fstat gave `st`, when `bytes`, the
  // whole file as just read, are exactly the bytes written (same size and digest); refreshes
  // the entry's place. Hashes `bytes` outside the cache's lock.
  std::optional<TextFacts> find_written(const struct stat& st, std::string_view bytes);

  // What record_written recorded for the file whose fstat gave `st` (and of its size), not yet
  // checked: for a caller that checks the digest itself, beside other work, and trusts `facts`
  // only when the content_digest of the whole file as read equals `digest`. Refreshes the
  // entry's place.
  struct WrittenEntry {
    TextFacts facts;
    ContentDigest digest;
  };
  std::optional<WrittenEntry> written_entry(const struct stat& st);

  // Files smaller than this are not kept.
  uint64_t min_file_bytes() const { return limits_.min_file_bytes; }
  size_t size() const;
  void clear();
  // Tests replace the settle window to reach the cached paths without waiting for a file to
  // age; a window shorter than the file system's timestamp step gives stale tags.
  void set_settle_for_testing(std::chrono::nanoseconds settle);

 private:
  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
      return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 0x9E3779B97F4A7C15ull ^
                                   static_cast<uint64_t>(k.dev));
    }
  };
  struct Entry {
    Key key;
    off_t size;
    timespec mtime, ctime;
    TextFacts facts;
    size_t bytes;
    // Set for an entry a writer recorded: trusted only for bytes with this digest.
    std::optional<ContentDigest> written;
  };
  using Order = std::list<Entry>;  // most recently used first

  void erase_locked(Order::iterator it);
  // Puts `entry` in front (replacing any entry of its key) and enforces the bounds.
  void insert_locked(Entry entry);

  mutable std::mutex mu_;
  Limits limits_;
  Order order_;
  std::unordered_map<Key, Order::iterator, KeyHash> index_;
  size_t bytes_ = 0;
};

}  // namespace tools::hashline
