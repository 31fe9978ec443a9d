// What a shell runner (runner.h) sees of its process group, so that once its command has ended it
// stays exactly while a job of the group is left, and sleeps meanwhile.
//
// Adopting (Linux): before the command starts, the runner makes itself the reaper of its orphaned
// descendants (a child subreaper) and takes SIGCHLD through a descriptor instead of a handler.
// A job whose parent ends, the command's shell first of all, then becomes the runner's own child,
// so the jobs of the group are the runner's children, and each one's end wakes it. Nothing is
// looked at while they run. Every child that ends is reaped, whatever its group, so none is left
// a zombie.
//
// Only children in the runner's own group count. A job that has left the group (setsid,
// setpgid) is beyond the group kill that the guard exists for, so the runner does not stay for
// it: it reaps it should it end while the runner is there, and otherwise it runs on after the
// runner as the child of whoever adopts it next. Leaving a group signals nothing, so the runner
// that waits on such a job notices only when it looks again (runner.h). A process that stayed
// in the group under a parent that left it is not the runner's child until that parent ends.
//
// Looking (where adopting cannot be had: no subreaper, or no descriptor for SIGCHLD): the runner
// looks through /proc for any other live process of its group, and without /proc assumes nothing
// is left. Nothing wakes it then: it looks at intervals.
//
// Thread safety: for the runner's single thread. start() must run while the process has that one
// thread only: a SIGCHLD taken by another thread would be lost to the descriptor.
#pragma once

#include <sys/types.h>

#include "platform/fd.h"

namespace tools {

class GroupWatch {
 public:
  // Looking, with nothing adopted: what a runner on a pipe (which never guards) holds.
  GroupWatch() = default;
  // Adopting where the system allows it, else looking. Call before the command starts; the
  // command itself gets SIGCHLD unblocked as every spawned child (platform/spawn.h).
  static GroupWatch start();

  GroupWatch(GroupWatch&&) = default;
  GroupWatch& operator=(GroupWatch&&) = default;

  // Whether ends of the group's jobs wake the runner (adopting).
  bool sees_ends() const { return signals_.valid(); }
  // Readable when a child of the runner has ended since the last collect(); -1 when looking.
  int fd() const { return signals_.get(); }

  // Takes the pending notifications and reaps every child that has ended, except `keep` (the
  // command, reaped by its own wait): collecting stops at it while it is unreaped. 0 keeps none.
  // Does nothing when looking.
  void collect(pid_t keep);

  // Whether a process other than the runner is left in its group. Adopting: a child of the group
  // that has not been reaped (call collect() first, so that only live ones count); should the
  // system refuse to say, something counts as left. Looking: a live process of the group in
  // /proc (a zombie has ended; one that still counts threads has not).
  bool others_left() const;

 private:
  platform::UniqueFd signals_;
};

}  // namespace tools
