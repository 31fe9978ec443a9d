// Request-scoped durable checkpoints.
//
// A handler does not write an in-flight checkpoint itself: it *owes* it. The checkpoints owed
// during one request are written durably (temporary file, fsync, rename) after the handler has
// ended (or its budget expired), on the request's thread with its turn handed to queued work,
// and the request's response is queued only once those writes have ended. A checkpoint owed outside
// any request is written at once on the calling thread.
//
// A process-wide sequence number orders every checkpoint: each one takes the next number when
// it is owed, and a write is skipped (successfully) when a checkpoint with a higher number has
// already been written to the same path, whichever request commits first. Removing a checkpoint
// takes a number too (remove_checkpoint): an owed write is written after its request let go of
// the state lock, so without that number it could land after a later request removed the file
// (a finished or cut reply) and bring the removed checkpoint back. Every write owed before the
// removal, by any request including the removing one, is therefore skipped.
//
// Locking: the owed list is per request thread (thread_local), so owing takes no lock. Writes
// of one path are serialised by that path's writer lock; the registry lock is held only to
// find or add a path's entry and never while a file is written. No code holds two of these
// locks at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"
#include "transcripts/records.h"

namespace transcripts::durability {

// One deferred checkpoint write.
struct Owed {
  std::filesystem::path path;  // as the producer built it
  std::string bytes;           // the record's compact JSON (no trailing newline)
  uint64_t sequence = 0;
};

namespace decision_order {
// Takes the next process-wide sequence number (the first is 1).
uint64_t take_next();
}  // namespace decision_order

// Serialises the record and, inside a request scope, appends it to the owed list (no file is
// touched); outside one, writes it at once. The sequence number is taken before serialising.
Status owe_checkpoint(const std::filesystem::path& path, const InflightRecord& record);

// Writes `bytes` and a line feed to <path>.tmp, fsyncs it ("flush <tmp>" on failure) and renames
// it over `path`, unless a checkpoint with a sequence number >= `sequence` has already been
// written there (then: success, nothing touched). A failure leaves the target and the
// path's last-written number as they were, and may leave the temporary file behind.
Status write_checkpoint(const std::filesystem::path& path, std::string_view bytes,
                        uint64_t sequence);

// Takes the next sequence number and, under the path's writer lock, deletes `path` (a missing
// file is fine) and records that number as the path's last write, so every checkpoint owed
// before this call is skipped when it commits. Failure: "remove <path>" with the cause; the
// recorded number is then unchanged.
Status remove_checkpoint(const std::filesystem::path& path);

// Writes the list in order; stops at the first error and returns it (later entries unwritten).
Status commit(std::vector<Owed> owed);

// ---- The request scope.

// Opens an empty owed list on the calling thread (replacing any list left open).
void begin_request_scope();
// True while the calling thread has an open owed list.
bool in_request_scope();
// Closes the calling thread's list and returns what was owed (empty when none was open).
std::vector<Owed> take_owed();
// Closes the calling thread's list and commits it on the calling thread, without regard to any
// request deadline (the budget covers the handler only), handing the thread's turn to queued
// work while it writes (runtime/handoff.h), as a wait for a pool job would. An empty list (most
// requests owe nothing) succeeds at once.
Status commit_request_scope();

// RAII form: opens a scope; commit() ends it; a scope destroyed without commit() drops what was
// owed (the request's task was dropped before its handler finished).
class RequestScope {
 public:
  RequestScope() { begin_request_scope(); }
  ~RequestScope() {
    if (open_) (void)take_owed();
  }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
  Status commit() {
    open_ = false;
    return commit_request_scope();
  }

 private:
  bool open_ = true;
};

// Runs `fn` inside a fresh scope, then commits what it owed. Returns (fn's result, commit
// outcome). An exception from `fn` drops the owed list and passes through.
template <class F>
auto serving(F&& fn) {
  using R = std::invoke_result_t<F&>;
  RequestScope scope;
  R result = fn();
  Status outcome = scope.commit();
  return std::pair<R, Status>(std::move(result), std::move(outcome));
}

}  // namespace transcripts::durability
