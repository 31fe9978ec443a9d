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
// No child, no member: an orphan goes to its nearest living ancestor that reaps orphans, and the
// runner is an ancestor of everything its command started, so whatever the command left is
// among the runner's descendants while the runner lives, and a runner without any child has no
// descendant. It then leaves at once, without looking further. What no look of the runner sees:
// a process that was never its descendant and joins the group from outside (setpgid by a process
// of the same session).
//
// A member of the group whose parent has left the group (a job started by a job that then ran
// setsid) is the runner's grandchild, not its child, until that parent ends. So once no child
// of the group is left but children elsewhere are, the runner walks its descendants (the children
// each process's threads list in /proc; all of /proc where the system does not list them) for
// members of its group, and keeps a descriptor (pidfd) for each one it finds, which wakes it at
// that member's end. A member's end costs one member's work: it is dropped, and the runner walks
// again only once no kept member is left; the member's own jobs of the group have become the
// runner's children by then (it is their nearest reaper), or are found by that walk. Whether
// kept members have left the group is asked at each look (getpgid), one after another until one
// is still in it, and those that have left are dropped: a look costs one question while none
// has left, and each member one more once it has.
//
// A walk reads one process after another, so a member that starts its successor and ends while
// the walk is between them can be missed. Before leaving on a walk that found nothing, the runner
// asks again for its children (one adopted during the walk) and walks once more: a successor
// must then slip behind two walks in a row. A group whose members hand on to each other that
// fast, every time, can still be missed.
//
// Where no pidfd can be had (no pidfd_open, no descriptor free), a member is kept without one:
// its end wakes nothing, the runner looks at intervals of at most a second, and each look reads
// the /proc entries of such members until it finds one still a live member of the group.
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

#include <unordered_map>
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

  // Whether the ends of the group's members wake the runner: adopting, and every kept member
  // apart from the runner's children has a pidfd.
  bool sees_ends() const;
  // Readable when a child of the runner has ended since the last collect(); -1 when looking.
  int fd() const { return signals_.get(); }
  // Appends what to wait on beside the control pipe: fd(), and a descriptor that is readable
  // while a kept member apart has ended and others_left() has not yet dropped it.
  void add_wait_fds(std::vector<pollfd>& out) const;

  // Takes the pending notifications and reaps every child that has ended, except `keep` (the
  // command, reaped by its own wait): collecting stops at it while it is unreaped. 0 keeps none.
  // Does nothing when looking.
  void collect(pid_t keep);

  // Whether a process other than the runner is left in its group. A live process of the group
  // in /proc counts (a zombie has ended; one that still counts threads has not).
  // Adopting: kept members that have ended are dropped first. A child of the group that has not
  // been reaped (call collect() first, so that only live ones count) answers at once; should
  // the system refuse to say, something counts as left. No child at all answers nothing left.
  // Otherwise a kept member still a member answers (asked for its group, or its /proc entry);
  // else the descendants are walked, and the members found are kept for the next look, and on
  // an empty walk the children are asked and the descendants walked once more.
  // Looking: /proc is walked every time.
  bool others_left();

 private:
  enum class Children { kNone, kElsewhere, kInGroup };

  // What the runner's children are: none, none of its group, or one of its group at least.
  Children children() const;
  // Drops the kept members whose pidfds say they have ended.
  void drop_ended();
  // Whether a kept member is still believed a live member of the group; drops those found gone.
  bool kept_member_left();
  // Walks the descendants for the group's live members other than the runner; keeps them.
  bool find_members_apart();
  // Keeps `pid`, found a live member by a walk, with a pidfd where one can be had.
  void keep(pid_t pid, pid_t pgid);
  void forget_members();

  platform::UniqueFd signals_;
  // Kept members with a pidfd (by pid), each pidfd in ends_, an epoll set keyed by pid.
  platform::UniqueFd ends_;
  std::unordered_map<pid_t, platform::UniqueFd> watched_;
  // Kept members without a pidfd, looked at from the back.
  std::vector<pid_t> unwatched_;
};

}  // namespace tools
