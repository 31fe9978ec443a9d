// Forces owed to the end of a request: what must be on the device before the request's answer,
// gathered while the handler runs and done once, after it.
//
// A change is on the device only once its data and the folder entries that name it are: a file
// renamed into place or removed is durable only when its folder is forced, and a database commit
// only when its log is. Forcing each as it happens would cost one device round per step (and
// several for one folder touched twice); a request instead *owes* them, and its end forces each
// owed folder and each owed object (the database log, db/log_force.h) once, before its answer is
// written. Code that runs outside a request (start-up, background work, the blocking pool's jobs)
// has no scope: a folder it owes is forced at once, an object it owes is not forced (the host's
// own background writes are as durable as the database's `synchronous` setting makes them).
//
// At the end every owed force runs at once, each on a thread of its own but the last, which runs
// on the calling thread: each costs a round trip to the device, and the device serves them
// together. They may reach the device in any order, which matters only to a power loss before
// the answer, whose request was not acknowledged (a deletion cut between its row and its files
// may leave either behind).
//
// Thread safety: the owed list is per thread (thread_local); owing takes no lock. A Forcible is
// forced from whichever thread ends its scope, so its force() must be thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "error.h"

namespace platform {

// Something a request's end forces to the device (the database log).
class Forcible {
 public:
  virtual ~Forcible() = default;
  // Forces everything written before this call. Errors carry their cause.
  virtual Status force() = 0;
};

// Runs every force in `forces` at once (each but the last on a thread of its own) and returns the
// first failure in their order, after all have ended. For steps that must all be on the device
// before the next one starts, and need not follow each other.
Status force_together(std::vector<std::function<Status()>> forces);

// Which of the owed forces a scope's end does.
enum class OwedForces {
  kAll,
  // Folders only: for requests whose database writes may be lost to a power loss (their truth
  // lives elsewhere, as a transcript append's does).
  kFoldersOnly,
};

// Opens an empty owed list on the calling thread (a list already open stays, and the scope joins
// it: the outer scope's end forces everything).
class ForceScope {
 public:
  ForceScope();
  ~ForceScope();  // an unended scope forces nothing (the request ended abnormally; errors logged)
  ForceScope(const ForceScope&) = delete;
  ForceScope& operator=(const ForceScope&) = delete;

  // Forces what was owed (as `which` says; all at once, see above), closes the list and returns
  // the first failure ("sync folder <dir>: <cause>", or the Forcible's own, objects before
  // folders); every force is tried even when one fails. An inner scope's end does nothing.
  Status end(OwedForces which = OwedForces::kAll);

 private:
  bool outer_ = false;
  bool ended_ = false;
};

// True while the calling thread has an open owed list.
bool in_force_scope();

// `dir` must be forced before the answer: a rename into it or a removal from it must survive a
// power loss. Inside a scope it is noted (once); outside one it is forced now, and its failure
// returned ("sync folder <dir>: <cause>").
Status owe_dir_sync(const std::filesystem::path& dir);

// The data of the file at `path` must be forced before the answer (a file put in place whose
// loss to a power cut before the answer costs nothing that was acknowledged). Inside a scope it
// is noted (once); outside one it is forced now ("sync <path>: <cause>"). The fault seam is asked
// as FileOp::kSync with `path`.
Status owe_file_sync(const std::filesystem::path& path);

// `what` must be forced before the answer. Inside a scope it is noted (once per object, kept
// alive until the end); outside one nothing is owed.
void owe_force(std::shared_ptr<Forcible> what);

}  // namespace platform
