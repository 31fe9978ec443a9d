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
// Some forces must precede a later step of the request rather than its answer: a review's copy of
// a file must be on the device before the file changes. They are owed *before a change*, and the
// writer that makes the change forces them in the same round as its own new file
// (force_before_change), so the copy costs no round of its own. A request whose file work runs on
// a pool thread hands them to the job and takes the job's owed list back (HandedForces).
//
// At the end every owed force runs at once (force_together), the last on the calling thread:
// each costs a round trip to the device, and the device serves them together. They may reach
// the device in any order, which matters only to a power loss before the answer, whose request
// was not acknowledged (a deletion cut between its row and its files may leave either behind).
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

// Runs every force in `forces` at once (each but the last on one of the forcing threads, which
// stay for the next round and are made only when none is idle; the last on the calling thread)
// and returns the first failure in their order, after all have ended. For steps that must all be on the device
// before the next one starts, and need not follow each other.
Status force_together(std::vector<std::function<Status()>> forces);

// Which of the owed forces a scope's end does.
enum class OwedForces {
  kAll,
  // Folders only: for requests whose database writes may be lost to a power loss (their truth
  // lives elsewhere, as a transcript append's does).
  kFoldersOnly,
};

// What a scope owed, handed unforced to another thread (ForceScope::hand_over): a job that runs on
// a pool thread for a request owes into a scope of its own, and the request owes the job's list
// with its own (claim), so that its end forces everything in one round. A list nobody claimed (its
// requester stopped waiting) is forced when it is dropped, on the dropping thread, its failures
// logged: a write the job made is never left without its folder's force.
//
// Thread safety: one owner at a time; movable, not copyable.
class HandedForces {
 public:
  HandedForces();
  ~HandedForces();
  HandedForces(HandedForces&& other) noexcept;
  HandedForces& operator=(HandedForces&& other) noexcept;
  HandedForces(const HandedForces&) = delete;
  HandedForces& operator=(const HandedForces&) = delete;

  // Owes every force of the list to the calling thread's scope (those owed before a change
  // among them are then owed before the answer) and empties the list; outside a scope forces the
  // files and folders now, together, and returns the first failure.
  Status claim();
  // For a list from take_before_change: owes its forces before the next change of the calling
  // thread's scope, as owe_before_change does. Outside a scope the list stays, and is forced when
  // dropped.
  void adopt_before_change();

 private:
  friend class ForceScope;
  friend HandedForces take_before_change();
  struct List;
  explicit HandedForces(std::unique_ptr<List> list);
  std::unique_ptr<List> list_;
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
  // Whether end(which) would force anything: false for an inner scope, an ended one, and one that
  // owes nothing of `which` (then end() costs nothing, so a caller may skip what it would do only
  // around a device round).
  bool owes(OwedForces which = OwedForces::kAll) const;
  // Closes the list without forcing it and hands it over (see HandedForces); an inner scope's
  // hands over nothing.
  HandedForces hand_over();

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

// The data of `file` (none when empty) and `folders` must be on the device before the request
// changes any file: a copy that undoing the change relies on, and the folders that name it.
// Inside a scope they are noted, and the next force_before_change forces them in one round with
// the force of the file about to be put in place (whatever it has not forced by the scope's end
// is forced there); outside one they are forced now, together ("sync <path>: <cause>", "sync
// folder <dir>: <cause>").
Status owe_before_change(const std::filesystem::path& file,
                         const std::vector<std::filesystem::path>& folders);

// Runs `own` (the force of a file about to be put in place or rewritten; may be empty) together
// with what the scope owes before a change, which is then done, and returns the first failure
// (own's among them). To be called before the change itself.
Status force_before_change(const std::function<Status()>& own);

// Takes what the calling thread's scope owes before a change, for a job on another thread that
// makes the change (HandedForces::adopt_before_change there). Empty outside a scope.
HandedForces take_before_change();

// `what` must be forced before the answer. Inside a scope it is noted (once per object, kept
// alive until the end); outside one nothing is owed.
void owe_force(std::shared_ptr<Forcible> what);

// The calling thread forced `what` itself, after every write it owed it for (a force that
// started after them covers them): the scope no longer owes it, and its end does not force it
// again for nothing (each force costs a device round, even with nothing left to write). A write
// made after this call owes it anew. Outside a scope, or when not owed, nothing happens.
void owed_force_done(const Forcible* what);

}  // namespace platform
