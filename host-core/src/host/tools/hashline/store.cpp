#include "tools/hashline/store.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "text/case.h"
#include "text/utf8.h"

namespace tools::hashline::store {
namespace {

uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint64_t sub_saturating(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Moves `name` to the most recent end of an order, adding it when missing.
void touch(std::deque<std::string>& order, std::string_view name) {
  auto it = std::find(order.begin(), order.end(), name);
  if (it != order.end()) order.erase(it);
  order.emplace_back(name);
}

}  // namespace

std::shared_ptr<HashlineStore> HashlineStore::create() { return std::make_shared<HashlineStore>(); }

template <class R, class F>
R HashlineStore::guarded(R empty, F&& op) const {
  std::lock_guard lock(mu_);
  if (unusable_) return empty;
  try {
    if (fail_next_) {
      fail_next_ = false;
      throw std::runtime_error("injected hashline store failure");
    }
    return op();
  } catch (...) {
    // Nothing inside an operation waits, so this is never a cancellation: it is a failure
    // half-way through a change, after which the maps cannot be trusted any more.
    unusable_ = true;
    return empty;
  }
}

bool HashlineStore::usable() const {
  std::lock_guard lock(mu_);
  return !unusable_;
}

size_t HashlineStore::session_count() const {
  std::lock_guard lock(mu_);
  return unusable_ ? 0 : sessions_.size();
}

void HashlineStore::fail_next_operation_for_testing() {
  std::lock_guard lock(mu_);
  fail_next_ = true;
}

const HashlineStore::SessionData* HashlineStore::find_session(std::string_view session) const {
  auto it = sessions_.find(std::string(session));
  return it == sessions_.end() ? nullptr : &it->second;
}

const Snapshot* HashlineStore::find_text(std::string_view session, std::string_view key,
                                         std::string_view text) const {
  const SessionData* s = find_session(session);
  if (s == nullptr) return nullptr;
  auto h = s->histories.find(std::string(key));
  if (h == s->histories.end()) return nullptr;
  for (const Snapshot& snap : h->second.snapshots) {
    if (snap.text_kept && snap.text == text) return &snap;
  }
  return nullptr;
}

void HashlineStore::drop_history(SessionData& s, std::string_view key) {
  auto h = s.histories.find(std::string(key));
  if (h == s.histories.end()) return;
  for (const Snapshot& snap : h->second.snapshots) {
    if (snap.text_kept) s.kept_bytes = sub_saturating(s.kept_bytes, snap.text.size());
  }
  s.histories.erase(h);
}

std::string HashlineStore::record(std::string_view session, std::string_view key,
                                  std::string_view text, std::string_view tag,
                                  std::optional<LineSet> seen) {
  return guarded(std::string(tag), [&] {
    SessionData& s = sessions_[std::string(session)];
    touch(s.path_order, key);
    PathHistory& h = s.histories[std::string(key)];

    for (Snapshot& snap : h.snapshots) {
      if (snap.tag == tag && snap.text == text) {
        if (seen) {
          if (snap.seen) {
            snap.seen->merge(*seen);
          } else {
            snap.seen = std::move(seen);
          }
        }
        return std::string(tag);
      }
    }

    Snapshot snap;
    snap.tag = std::string(tag);
    snap.seen = std::move(seen);
    if (text.size() <= kMaxKeptTextBytes) {
      snap.text = std::string(text);
    } else {
      snap.text_kept = false;
    }
    push_snapshot(s, h, std::move(snap));
    return std::string(tag);
  });
}

void HashlineStore::record_unkept(std::string_view session, std::string_view key,
                                  std::string_view tag, std::optional<LineSet> seen) {
  guarded(0, [&] {
    SessionData& s = sessions_[std::string(session)];
    touch(s.path_order, key);
    PathHistory& h = s.histories[std::string(key)];
    Snapshot snap;
    snap.tag = std::string(tag);
    snap.seen = std::move(seen);
    snap.text_kept = false;
    push_snapshot(s, h, std::move(snap));
    return 0;
  });
}

void HashlineStore::push_snapshot(SessionData& s, PathHistory& h, Snapshot snap) {
  if (snap.text_kept) s.kept_bytes = add_saturating(s.kept_bytes, snap.text.size());
  h.snapshots.push_front(std::move(snap));
  while (h.snapshots.size() > kSnapshotsPerPath) {
    const Snapshot& old = h.snapshots.back();
    if (old.text_kept) s.kept_bytes = sub_saturating(s.kept_bytes, old.text.size());
    h.snapshots.pop_back();
  }
  // The path just recorded is last in the order, so it goes only after every other one.
  while ((s.histories.size() > kPathsPerSession || s.kept_bytes > kSessionTextBytes) &&
         !s.path_order.empty()) {
    const std::string oldest = std::move(s.path_order.front());
    s.path_order.pop_front();
    drop_history(s, oldest);
  }
}

std::optional<Snapshot> HashlineStore::lookup_tag(std::string_view session, std::string_view key,
                                                  std::string_view tag) const {
  return guarded(std::optional<Snapshot>(), [&]() -> std::optional<Snapshot> {
    const SessionData* s = find_session(session);
    if (s == nullptr) return std::nullopt;
    auto h = s->histories.find(std::string(key));
    if (h == s->histories.end()) return std::nullopt;
    for (const Snapshot& snap : h->second.snapshots) {
      if (text::equals_ignore_ascii_case(snap.tag, tag)) return snap;
    }
    return std::nullopt;
  });
}

std::optional<Snapshot> HashlineStore::latest_matching_text(std::string_view session,
                                                            std::string_view key,
                                                            std::string_view text) const {
  return guarded(std::optional<Snapshot>(), [&]() -> std::optional<Snapshot> {
    const Snapshot* snap = find_text(session, key, text);
    if (snap == nullptr) return std::nullopt;
    return *snap;
  });
}

void HashlineStore::merge_seen_lines(std::string_view session, std::string_view key,
                                     std::string_view text, const LineSet& lines) {
  guarded(0, [&] {
    // find_text is const; the snapshot it finds belongs to this (non-const) store.
    auto* snap = const_cast<Snapshot*>(find_text(session, key, text));
    if (snap == nullptr) return 0;
    if (snap->seen) {
      snap->seen->merge(lines);
    } else {
      snap->seen = lines;
    }
    return 0;
  });
}

void HashlineStore::invalidate_path(std::string_view session, std::string_view key) {
  guarded(0, [&] {
    auto it = sessions_.find(std::string(session));
    if (it == sessions_.end()) return 0;
    SessionData& s = it->second;
    if (!s.histories.contains(std::string(key))) return 0;
    drop_history(s, key);
    auto pos = std::find(s.path_order.begin(), s.path_order.end(), key);
    if (pos != s.path_order.end()) s.path_order.erase(pos);
    return 0;
  });
}

void HashlineStore::put_register(std::string_view session, std::string_view name,
                                 std::vector<std::string> lines) {
  guarded(0, [&] {
    SessionData& s = sessions_[std::string(session)];
    touch(s.register_order, name);
    s.registers[std::string(name)] = std::move(lines);
    while (s.registers.size() > kRegistersPerSession && !s.register_order.empty()) {
      s.registers.erase(s.register_order.front());
      s.register_order.pop_front();
    }
    return 0;
  });
}

std::optional<std::vector<std::string>> HashlineStore::get_register(std::string_view session,
                                                                    std::string_view name) const {
  using Lines = std::optional<std::vector<std::string>>;
  return guarded(Lines(), [&]() -> Lines {
    const SessionData* s = find_session(session);
    if (s == nullptr) return std::nullopt;
    auto it = s->registers.find(std::string(name));
    if (it == s->registers.end()) return std::nullopt;
    return it->second;
  });
}

void HashlineStore::drop_session(std::string_view session) {
  guarded(0, [&] {
    sessions_.erase(std::string(session));
    return 0;
  });
}

void HashlineStore::drop_all() {
  guarded(0, [&] {
    sessions_.clear();
    return 0;
  });
}

void record_read(const std::optional<HashlineContext>& ctx, std::string_view key,
                 const tag::NormalizedFile& file, std::string_view tag, LineSet seen) {
  if (!ctx || !ctx->store) return;
  ctx->store->record(ctx->session_id, key, file.text, tag, std::move(seen));
}

void record_write(const std::optional<HashlineContext>& ctx, std::string_view key,
                  const tag::NormalizedFile& file, std::string_view tag) {
  if (!ctx || !ctx->store) return;
  record_write(ctx, key, file, tag, tag::count_lines(file.text));
}

void record_write(const std::optional<HashlineContext>& ctx, std::string_view key,
                  const tag::NormalizedFile& file, std::string_view tag, size_t line_count) {
  if (!ctx || !ctx->store) return;
  LineSet seen;
  if (line_count > 0) {
    seen.insert_range(1, static_cast<uint32_t>(std::min<size_t>(line_count, UINT32_MAX)));
  }
  ctx->store->record(ctx->session_id, key, file.text, tag, std::move(seen));
}

std::string canonical_key(const std::filesystem::path& path) {
  std::string key = text::to_utf8_lossy(path.native());
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

}  // namespace tools::hashline::store
