#include "transcripts/durability.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/fd.h"
#include "platform/file.h"
#include "platform/owed_forces.h"
#include "runtime/handoff.h"

namespace fs = std::filesystem;

namespace transcripts::durability {
namespace {

std::atomic<uint64_t> g_next{0};

struct WriterState {
  std::mutex mu;  // held across one whole write of the path
  std::atomic<uint64_t> last_written{0};
};

struct Writers {
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<WriterState>> by_path;
};

Writers& writers() {
  static Writers* w = new Writers();  // lives for the whole process
  return *w;
}

WriterState& writer_for(const fs::path& path) {
  Writers& w = writers();
  std::lock_guard lock(w.mu);
  auto& slot = w.by_path[path.native()];
  if (!slot) slot = std::make_unique<WriterState>();
  return *slot;  // entries are never removed, so the reference outlives the lock
}

// The request thread's owed list; empty optional outside a request scope.
thread_local std::optional<std::vector<Owed>> t_pending;

}  // namespace

uint64_t decision_order::take_next() { return g_next.fetch_add(1, std::memory_order_seq_cst) + 1; }

Status write_checkpoint(const fs::path& path, std::string_view bytes, uint64_t sequence) {
  WriterState& state = writer_for(path);
  std::lock_guard lock(state.mu);
  if (state.last_written.load(std::memory_order_acquire) >= sequence) return {};

  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  std::string content;
  content.reserve(bytes.size() + 1);
  content.append(bytes);
  content.push_back('\n');
  // The same texts as a transcript rewrite ("flush <tmp>", "replace <path>"); a failure leaves
  // the temporary file where it is.
  if (auto s = platform::replace_file(
          path, content, platform::Durability::kDurable,
          {.temporary = tmp, .permissions = 0666, .keep_temporary_on_failure = true});
      !s) {
    return s;
  }
  state.last_written.store(sequence, std::memory_order_release);
  return {};
}

Status remove_checkpoint(const fs::path& path) {
  WriterState& state = writer_for(path);
  std::lock_guard lock(state.mu);
  // The number is taken under the writer lock, so no write of this path can slip between the
  // number and the unlink.
  const uint64_t sequence = decision_order::take_next();
  if (auto s = platform::remove_file(path); !s) {
    return fail(std::move(s.error()).context("remove " + path.string()));
  }
  if (state.last_written.load(std::memory_order_acquire) < sequence) {
    state.last_written.store(sequence, std::memory_order_release);
  }
  // A removal a power loss undid would bring the finished reply's checkpoint back. Without the
  // folder there was nothing to remove.
  std::error_code ec;
  if (!fs::is_directory(path.parent_path(), ec)) return {};
  return platform::owe_dir_sync(path.parent_path());
}

Status owe_checkpoint(const fs::path& path, const InflightRecord& record) {
  const uint64_t sequence = decision_order::take_next();
  auto bytes = to_json_text(record);
  if (!bytes) return fail(std::move(bytes.error()));
  if (t_pending) {
    t_pending->push_back(Owed{path, std::move(*bytes), sequence});
    return {};
  }
  return write_checkpoint(path, *bytes, sequence);
}

Status commit(std::vector<Owed> owed) {
  for (const auto& o : owed) {
    if (auto s = write_checkpoint(o.path, o.bytes, o.sequence); !s) return s;
  }
  return {};
}

void begin_request_scope() { t_pending.emplace(); }

bool in_request_scope() { return t_pending.has_value(); }

std::vector<Owed> take_owed() {
  std::vector<Owed> out;
  if (t_pending) out = std::move(*t_pending);
  t_pending.reset();
  return out;
}

Status commit_request_scope() {
  std::vector<Owed> owed = take_owed();
  if (owed.empty()) return {};
  // Written here, with this thread's turn handed to queued work while the files are forced to
  // the device: other requests go on as they would while this one waited for a pool job, and
  // the commit pays no hand-over to a pool thread and back.
  runtime::HandoffScope sleeping;
  return commit(std::move(owed));
}

}  // namespace transcripts::durability
