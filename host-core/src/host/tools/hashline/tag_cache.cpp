#include "tools/hashline/tag_cache.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <cstring>

namespace tools::hashline {
namespace {

// File systems whose timestamps come from this machine's clock in steps of at most a second.
bool stamps_from_local_clock(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

__int128 nanos(const timespec& t) {
  return static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

size_t entry_bytes(const TextFacts& f) {
  return sizeof(TextFacts) + 64 + f.tag.capacity() + f.line_starts.capacity() * sizeof(uint64_t) +
         (f.marks ? f.marks->memory_bytes() : 0);
}

}  // namespace

bool same_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim);
}

LineIndex index_lines(std::string_view lf_text) {
  LineIndex out;
  if (lf_text.empty()) return out;
  out.line_starts.reserve(lf_text.size() / (kLineStride * 32) + 1);
  const char* const data = lf_text.data();
  const size_t size = lf_text.size();
  size_t lines = 0;  // lines started so far
  size_t pos = 0;    // start of the next line
  while (pos < size) {
    if (lines % kLineStride == 0) out.line_starts.push_back(pos);
    ++lines;
    const void* lf = std::memchr(data + pos, '\n', size - pos);
    if (lf == nullptr) break;
    pos = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
  }
  out.total_lines = lines;
  return out;
}

Moment Moment::now() {
  Moment m;
  ::clock_gettime(CLOCK_REALTIME, &m.at);
  return m;
}

std::optional<TextFacts> TagCache::find(const struct stat& st) {
  std::lock_guard lock(mu_);
  auto it = index_.find(Key{st.st_dev, st.st_ino});
  if (it == index_.end()) return std::nullopt;
  const Entry& e = *it->second;
  if (e.written || e.size != st.st_size || !same_time(e.mtime, st.st_mtim) ||
      !same_time(e.ctime, st.st_ctim)) {
    return std::nullopt;
  }
  order_.splice(order_.begin(), order_, it->second);
  return e.facts;
}

void TagCache::record_written(const struct stat& st, const ContentDigest& digest,
                              TextFacts facts) {
  const Key key{st.st_dev, st.st_ino};
  const bool worth =
      S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= limits_.min_file_bytes;
  std::lock_guard lock(mu_);
  if (!worth) {
    if (auto it = index_.find(key); it != index_.end()) erase_locked(it->second);
    return;
  }
  insert_locked(Entry{key, st.st_size, st.st_mtim, st.st_ctim, std::move(facts), 0, digest});
}

std::optional<TagCache::WrittenEntry> TagCache::written_entry(const struct stat& st) {
  std::lock_guard lock(mu_);
  auto it = index_.find(Key{st.st_dev, st.st_ino});
  if (it == index_.end() || !it->second->written || it->second->size != st.st_size) {
    return std::nullopt;
  }
  order_.splice(order_.begin(), order_, it->second);
  return WrittenEntry{it->second->facts, *it->second->written};
}

std::optional<TextFacts> TagCache::find_written(const struct stat& st, std::string_view bytes) {
  const Key key{st.st_dev, st.st_ino};
  ContentDigest recorded{};
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end() || !it->second->written ||
        static_cast<uint64_t>(it->second->size) != bytes.size()) {
      return std::nullopt;
    }
    recorded = *it->second->written;
  }
  const std::optional<ContentDigest> now = content_digest(bytes);
  if (!now || *now != recorded) return std::nullopt;
  std::lock_guard lock(mu_);
  // Looked up again: the entry may have been replaced while the bytes were hashed.
  auto it = index_.find(key);
  if (it == index_.end() || it->second->written != recorded) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->facts;
}

void TagCache::offer(int fd, const struct stat& before, const struct stat& after, Moment looked,
                     TextFacts facts) {
  const Key key{before.st_dev, before.st_ino};
  std::chrono::nanoseconds settle;
  {
    std::lock_guard lock(mu_);
    settle = limits_.settle;
  }
  const __int128 settled_before = nanos(looked.at) - static_cast<__int128>(settle.count());
  const bool keep = S_ISREG(before.st_mode) && same_identity(before, after) &&
                    static_cast<uint64_t>(before.st_size) >= limits_.min_file_bytes &&
                    nanos(before.st_mtim) < settled_before &&
                    nanos(before.st_ctim) < settled_before && stamps_from_local_clock(fd);
  std::lock_guard lock(mu_);
  if (!keep) {
    if (auto it = index_.find(key); it != index_.end() && !it->second->written) {
      erase_locked(it->second);
    }
    return;
  }
  insert_locked(
      Entry{key, before.st_size, before.st_mtim, before.st_ctim, std::move(facts), 0, {}});
}

void TagCache::insert_locked(Entry entry) {
  if (auto it = index_.find(entry.key); it != index_.end()) erase_locked(it->second);
  entry.bytes = entry_bytes(entry.facts);
  if (entry.bytes > limits_.max_bytes || limits_.max_entries == 0) return;
  bytes_ += entry.bytes;
  order_.push_front(std::move(entry));
  index_.emplace(order_.front().key, order_.begin());
  while (order_.size() > limits_.max_entries || bytes_ > limits_.max_bytes) {
    erase_locked(std::prev(order_.end()));
  }
}

void TagCache::erase_locked(Order::iterator it) {
  bytes_ -= it->bytes;
  index_.erase(it->key);
  order_.erase(it);
}

size_t TagCache::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

void TagCache::clear() {
  std::lock_guard lock(mu_);
  order_.clear();
  index_.clear();
  bytes_ = 0;
}

void TagCache::set_settle_for_testing(std::chrono::nanoseconds settle) {
  std::lock_guard lock(mu_);
  limits_.settle = settle;
}

}  // namespace tools::hashline
