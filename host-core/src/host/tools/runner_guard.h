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
// Only members of the runner's own group count. A job that has left the group (setsid,
// setpgid) is beyond the group kill that the guard exists for, so the runner does not stay for
// it: it reaps it should it end while the runner is there, and otherwise it runs on after the
// runner as the child of whoever adopts it next. Leaving a group signals nothing, so the runner
// that waits on such a job notices only when it looks again (runner.h).
//
// A member of the group whose parent has left the group (a job started by a job that then ran
// setsid) is the runner's grandchild, not its child, until that parent ends. So once no child
// of the group is left, the runner looks once through /proc for members of its group, and keeps
// a descriptor (pidfd) for each one it finds, which wakes it at that member's end; it then looks
// again, and the member's own jobs of the group have become the runner's children by then (it
// is their nearest reaper). Later looks with no end to wake them read only those members'
// /proc entries, to see whether one has left the group, and walk /proc again only when one has.
// Where no pidfd can be had, a member's end wakes nothing, and the runner looks at intervals.
//
// Looking (where adopting cannot be had: no subreaper, or no descriptor for SIGCHLD): the runner
// looks through /proc for any other live process of its group, and without /proc assumes nothing
// is left. Nothing wakes it then: it looks at intervals.
//
// Thread safety: for the runner's single thread. start() must run while the process has that one
// thread only: a SIGCHLD taken by another thread would be lost to the descriptor.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <vector>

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

  // Whether the ends of the group's members wake the runner: adopting, and every member found
  // apart from the runner's children has a pidfd.
  bool sees_ends() const;
  // Readable when a child of the runner has ended since the last collect(); -1 when looking.
  int fd() const { return signals_.get(); }
  // Appends what to wait on beside the control pipe: fd() and the pidfds of the members apart
  // that the last others_left() found, each readable once its member has ended (and from then
  // on, until the next others_left()).
  void add_wait_fds(std::vector<pollfd>& out) const;

  // Takes the pending notifications and reaps every child that has ended, except `keep` (the
  // command, reaped by its own wait): collecting stops at it while it is unreaped. 0 keeps none.
  // Does nothing when looking.
  void collect(pid_t keep);

  // Whether a process other than the runner is left in its group. A live process of the group
  // in /proc counts (a zombie has ended; one that still counts threads has not).
  // Adopting: a child of the group that has not been reaped (call collect() first, so that only
  // live ones count) answers at once; should the system refuse to say, something counts as left.
  // Otherwise the members apart found last time answer when each is still a live member; else
  // /proc is walked, and the members apart it finds are kept (with their pidfds) for the next
  // look. Looking: /proc is walked every time.
  bool others_left();

 private:
  // A live member of the group that is not the runner's child, as a walk through /proc found it.
  struct Apart {
    pid_t pid = 0;
    platform::UniqueFd pidfd{};  // invalid where none could be had
  };

  // Walks /proc for the group's live members other than the runner; keeps them as apart_.
  bool find_members_apart();

  platform::UniqueFd signals_;
  std::vector<Apart> apart_;
};

}  // namespace tools
