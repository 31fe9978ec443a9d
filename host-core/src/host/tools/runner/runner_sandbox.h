// The kernel sandbox a shell runner (runner.h) puts its command in, when the start record asks
// for one. The host is never confined: only the runner and what it starts.
//
// Made once per call, by the runner itself, before the command starts (no helper program is
// run, so the cost is a few system calls, not an exec), or ahead of the call (below):
//   1. Namespaces (unshare): a user namespace that maps only the caller's own user and group
//      (so the others below can be made without privileges, and nothing in them holds a
//      capability over the machine), a mount namespace, a PID namespace, an IPC namespace and,
//      with the network off, a network namespace whose loopback is brought up.
//   2. The runner forks: the child is the new PID namespace's first process and goes on as the
//      runner (it guards the group as runner.h says; while it lives, the jobs it guards live).
//      The parent, the process the host started and waits for, closes every descriptor and
//      waits for it, then ends as it ended (its status, or the same signal). Both stay in the
//      runner's process group, so the host's kill of the group reaches everything.
//   3. Mounts, in the new mount namespace, made private first: the `uncovered` folders are
//      cloned (open_tree) before anything is hidden; an absent `hidden` path's nearest folder
//      that exists is shown as it was (a tmpfs of binds of its entries), so that nothing made
//      there later appears, unless the command may write it; where that folder is the root, a
//      copy of the root made so becomes the root (pivot_root), read-only; each `hidden` path
//      that exists is covered, a folder by an empty tmpfs, any other file by /dev/null; /tmp
//      becomes `tmp` (bound) or a
//      fresh tmpfs; the uncovered ones are then put back at their own paths (the folders above
//      them made as needed, in the new /tmp for a workspace there), read-only unless they lie in
//      a writable folder (beneath /tmp Landlock would grant /tmp's writes); /dev/shm becomes a fresh
//      tmpfs and /proc a proc of the new PID namespace; each `read_only` path is bound onto
//      itself read-only, after every folder between it and the writable root it lies in has
//      been bound onto itself (a mount point cannot be renamed or removed, so neither it nor
//      the folders above it can be swapped for a copy). A `without_worktree` one is shown as a
//      read-only copy of itself without its core.worktree setting instead, made on a tmpfs of
//      its own: `git submodule update` writes a submodule's core.worktree again, unchanged, on
//      every run, and only where it is set; git finds the same working tree through the
//      submodule's `.git` file, and the real configuration is not written either way. The process then leaves the working
//      folder it was given for "/": one inside a hidden path would still reach what the mount
//      hides (through /proc/1/cwd, this process being the PID namespace's first). It becomes
//      not dumpable, so that the command (its user, in its Landlock domain) can neither read its
//      environment (/proc/1/environ: the host's) nor take its descriptors (pidfd_getfd: the
//      socket to the host).
//   4. Capabilities dropped (bounding set, permitted, effective, inheritable), no_new_privs.
//   5. Landlock: reading and running everywhere; writing only beneath `writable`, /tmp,
//      /dev/shm and the usual devices; hard links and renames only within what may be written;
//      with ABI 6 and later abstract unix sockets and signals scoped to the sandbox. With the
//      network on, an ABI below 6 cannot close the abstract sockets of the desktop's buses and
//      display: the sandbox is then refused.
//   6. A seccomp filter: the calls that could undo or leave all this, or reach the machine
//      beyond the sandbox, fail with EPERM (new namespaces by unshare, setns or clone flags,
//      mount, umount2 and the new mount API, chroot, pivot_root, ptrace and process_vm_*,
//      keyctl and the key calls, bpf, perf_event_open, userfaultfd, io_uring, module and kexec
//      calls, reboot, swapon and swapoff, acct, quotactl, syslog, lookup_dcookie,
//      fanotify_init, open_by_handle_at, the TIOCSTI and TIOCLINUX ioctls); clone3 fails with
//      ENOSYS, so that callers fall back to clone, whose flags the filter can see; a call of
//      another architecture or an x32 call kills the thread.
//
// A step that fails ends the sandboxing with an Error naming the step and the system's cause;
// the runner then reports SANDBOX_UNAVAILABLE and starts nothing.
//
// Made ahead (run_in_sandbox_ahead): a spare runner, told which sandbox its call will most
// likely want (the latest call's), makes it while it waits for its frame, in a process of its
// own: the runner clones the namespaces' first process straight into them (1 and 2 in one step, the
// runner itself staying outside). That process shares the runner's memory rather than getting a
// copy of it (no page tables copied, no page copied on its first write: on a busy machine that
// copying and its teardown cost each call more than the rest of the sandbox), on a stack of its
// own; while it lives, the runner only waits, allocating nothing (glibc's allocator takes no
// lock in a process it believes single-threaded). (Sanitizer builds, whose record of a thread's
// stack would be shared too, give it a copy.) It maps its ids, does 3 to 6 (its not being
// dumpable then covers the runner as well, whose memory it is, which is what keeps the command
// out of it: /proc/1/mem) and then, confined, reads the call's frame from standard input itself. Nothing
// of the call's is in the sandbox yet, and nothing of an earlier call's (it is new, like one
// made on the call's path). When the frame asks for exactly that sandbox, the first process
// looks again at every path it was given: each must resolve to the same file on the same mount
// as when the sandbox was made, or still be absent (a folder renamed, a file replaced, a hidden
// path that has appeared or a mount detached since would otherwise go uncovered); the folders
// put back and the one that becomes /tmp are copies inside, so those are looked at outside,
// through the runner's root, which the first process holds until then and closes. If all still
// holds it runs the call, and the runner stays as its shell (2). Any other frame (no sandbox,
// another sandbox, one it cannot read) or a change it finds: it sends the frame back to the
// runner and ends at once, the made sandbox is thrown away (the first process reaped, its
// namespaces going with it) and the runner goes on as if there had been none, making the call's
// sandbox on its path. A first process that could not make the sandbox ends before it reads
// anything, and the runner reads the frame itself.
//
// Thread safety: for the runner's single thread, before it starts anything (unshare of a user
// namespace requires a single-threaded process).
#pragma once

#include <linux/filter.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tools {

struct ToolRunnerStartConfig;

struct RunnerSandbox {
  bool operator==(const RunnerSandbox&) const = default;

  std::string level;                   // "workspace-write" or "read-only" (reported, not used)
  bool network = true;                 // false: a network namespace of its own
  std::vector<std::string> writable;   // absolute folders the command may write beneath
  std::vector<std::string> read_only;  // kept read-only even beneath a writable folder
  std::vector<std::string> hidden;     // covered: absent or empty to the command
  std::vector<std::string> uncovered;  // put back beneath a hidden folder or /tmp
  std::optional<std::string> tmp;      // the folder shown as /tmp; none: a fresh tmpfs
  // Of `read_only`, submodules' configurations shown as a read-only copy without core.worktree.
  std::vector<std::string> without_worktree;
};

// Builds what does not depend on the call (the seccomp filter), so that a runner waiting for its
// frame does it off the call's path. Optional: entering builds what is missing.
void prepare_runner_sandbox();

// The seccomp filter of step 6 as the classic BPF program loaded for x86-64: a call of another
// architecture (i386's through int 0x80) or an x32 call kills the thread; the calls named there
// answer EPERM (clone with a namespace flag in its first argument's low word; ioctl with TIOCSTI
// or TIOCLINUX as its request, the second argument's low word), clone3 ENOSYS; everything else
// is allowed. Laid out by hand (no library): none if it could not be (a jump too far), and on
// any machine but x86-64, whose call numbers and argument layout it speaks.
std::optional<std::vector<sock_filter>> sandbox_call_filter();

// Enters the sandbox as above. Returns only in the process that goes on as the runner, confined;
// the process the host started never returns from it.
Status enter_runner_sandbox(const RunnerSandbox& sandbox);

// What the sandbox's first process runs once it has taken the call: the call, confined. Never
// returns.
using RunCallAhead = void (*)(const ToolRunnerStartConfig& config);

// Makes `sandbox` ahead of its call, as above, and waits for the call: standard input is the
// first process's to read until this returns. When the first process took the call, this
// process stays as its shell (never returns). Otherwise the made sandbox has been thrown away
// (its first process reaped), and the result is the call's frame as the first process read it
// (whole, length word included), or none when there is none to give back: the first process
// could not be started, or it ended before it read a frame (one that comes is then still to be
// read from standard input). Error: it read the frame and could not give it back (the runner can
// only fail the call). Nothing of the sandbox's making writes to the runner's output. A first
// process whose word cannot be read (it is killed), or that ended by a signal, may have left the
// shared memory in the middle of a change: the runner then ends at once, with that cause. When
// it returns, the runner is dumpable again if it was before.
Result<std::optional<std::string>> run_in_sandbox_ahead(const RunnerSandbox& sandbox,
                                                        RunCallAhead run_call);

// What this machine offers, probed from the calling process without confining it.
struct SandboxSupport {
  int landlock_abi = 0;                   // 0: none
  std::vector<std::string> enforced_by;   // the kernel features that can be used
  std::vector<std::string> missing;       // what cannot, with its cause
  bool namespaces = false;                // user, mount, PID, IPC and network namespaces
  bool seccomp = false;
};

// Probes once (the result is kept for the life of the process): Landlock's ABI, seccomp filter
// support, and the namespaces, by cloning a child into them that ends at once.
const SandboxSupport& sandbox_support();

// Whether `support` gives every guarantee at a level other than off: with the network on
// (`network`), abstract sockets need Landlock ABI 6. The cause when not.
std::optional<std::string> sandbox_unavailable_cause(const SandboxSupport& support, bool network);

}  // namespace tools
