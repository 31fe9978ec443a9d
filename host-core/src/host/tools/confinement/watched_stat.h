// stat(2) and lstat(2) of absolute paths, answered from what an earlier look found for as long as
// inotify says nothing about the path has changed since: a sandboxed call looks at some
// thousand paths (what git reads in every repository of the workspace, the paths the sandbox
// hides and protects, each prefix of them), almost all of them the same from one call to the
// next, and each look is otherwise a walk of the whole path in the kernel.
//
// A path's answer is kept only once every folder above it is watched (each one a real folder,
// no symbolic link, reached through watched ones; watched before the path is looked at, so that
// a change after the look is announced) or known absent (then the path is absent too, until the
// watched folder above says otherwise). A folder's own answer is kept only while it is watched
// too (what is made in it changes its times), and a regular file's while it has a watch of its
// own (a write through another of its names is announced only in that name's folder). An
// answer is dropped when its folder announces anything about its name (made, removed, moved,
// written, its attributes changed), when a folder above it announces the same about the name on
// the way or is itself moved, removed or changed, or when its own watch announces anything;
// everything is dropped when the kernel's queue of events overflowed or this process's table of
// mounts changed. Not kept, and looked at every time: a path holding ".", ".." or empty parts,
// a path reached through a symbolic link, a stat that follows a link at the end, and paths on
// file systems whose changes inotify does not see in full (network and pseudo file systems,
// any not known to be local), or beyond the kernel's limit of watches.
//
// One inotify instance for the process (close on exec), a watch per folder above a kept path
// and per kept file, at most kMaxKeptPaths answers: past them, all is dropped and watched anew.
//
// Thread safety: one mutex for all; a StatLook may be used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tools {

inline constexpr size_t kMaxKeptPaths = 1 << 16;

struct PathStat {
  int error = 0;  // errno of the stat; 0 when it answered
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  nlink_t nlink = 0;
  off_t size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const PathStat&) const = default;
};

// How many kept answers have been dropped so far in this process, and how many answers this
// thread was given that could not be kept. Two marks taken by one thread, the first once a
// look was made, with the same counts: no answer it was given between them was looked at
// afresh, and none given since the first has changed (as far as the looks made since have
// taken in), so whatever the thread worked out from those answers alone still holds for as
// long as later marks (of any thread) count the same drops.
struct KeptMark {
  uint64_t drops = 0;
  uint64_t unkept = 0;
  bool operator==(const KeptMark&) const = default;
};

// A look at the file system as it is now: made, it takes in what changed since the last look
// (the events waiting, the mount table; no walk), and then answers from what is kept. An
// answer is as fresh as the look's making, or fresher.
//
// kKind asks only what is there (the error, device, inode and mode): a folder's link count, size
// and times are then left out (0), and a change of them alone (something made in it) counts as a
// drop only once they have been asked for.
class StatLook {
 public:
  enum class Detail { kAll, kKind };
  StatLook();
  PathStat lstat(const std::string& path, Detail detail = Detail::kAll) const;
  // A link at the end followed.
  PathStat stat(const std::string& path, Detail detail = Detail::kAll) const;
  KeptMark mark() const;
  // Counts an answer its caller got from the file system another way (realpath(3)) as one that
  // could not be kept.
  void note_unkept() const;
};

// For tests: how many answers are kept now.
size_t kept_path_stats();

}  // namespace tools
