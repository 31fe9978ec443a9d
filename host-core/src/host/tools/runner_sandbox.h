// The kernel sandbox a shell runner (runner.h) puts its command in, when the start record asks
// for one. The host is never confined: only the runner and what it starts.
//
// Made once per call, by the runner itself, before the command starts (no helper program is
// run, so the cost is a few system calls, not an exec):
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
//      cloned (open_tree) before anything is hidden; each `hidden` path that exists is covered,
//      a folder by an empty tmpfs, any other file by /dev/null; /tmp becomes `tmp` (bound) or a
//      fresh tmpfs; the uncovered ones are then put back at their own paths (the folders above
//      them made as needed, in the new /tmp for a workspace there), read-only unless they lie in
//      a writable folder (beneath /tmp Landlock would grant /tmp's writes); /dev/shm becomes a fresh
//      tmpfs and /proc a proc of the new PID namespace; each `read_only` path is bound onto
//      itself read-only, after every folder between it and the writable root it lies in has
//      been bound onto itself (a mount point cannot be renamed or removed, so neither it nor
//      the folders above it can be swapped for a copy).
//   4. Capabilities dropped (bounding set, permitted, effective, inheritable), no_new_privs.
//   5. Landlock: reading and running everywhere; writing only beneath `writable`, /tmp,
//      /dev/shm and the usual devices; hard links and renames only within what may be written;
//      with ABI 6 and later abstract unix sockets and signals scoped to the sandbox. With the
//      network on, an ABI below 6 cannot close the abstract sockets of the desktop's buses and
//      display: the sandbox is then refused.
//   6. A seccomp filter: the calls that could undo or leave all this fail with EPERM (new
//      namespaces by unshare, setns or clone flags, mount and the new mount API, chroot,
//      pivot_root, ptrace and process_vm_*, keyctl and the key calls, bpf, perf_event_open,
//      userfaultfd, io_uring, module and kexec calls, open_by_handle_at, the TIOCSTI and
//      TIOCLINUX ioctls); clone3 fails with ENOSYS, so that callers fall back to clone, whose
//      flags the filter can see.
//
// A step that fails ends the sandboxing with an Error naming the step and the system's cause;
// the runner then reports SANDBOX_UNAVAILABLE and starts nothing.
//
// Thread safety: for the runner's single thread, before it starts anything (unshare of a user
// namespace requires a single-threaded process).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace tools {

struct RunnerSandbox {
  std::string level;                   // "workspace-write" or "read-only" (reported, not used)
  bool network = true;                 // false: a network namespace of its own
  std::vector<std::string> writable;   // absolute folders the command may write beneath
  std::vector<std::string> read_only;  // kept read-only even beneath a writable folder
  std::vector<std::string> hidden;     // covered: absent or empty to the command
  std::vector<std::string> uncovered;  // put back beneath a hidden folder or /tmp
  std::optional<std::string> tmp;      // the folder shown as /tmp; none: a fresh tmpfs
};

// Builds what does not depend on the call (the seccomp filter), so that a runner waiting for its
// frame does it off the call's path. Optional: entering builds what is missing.
void prepare_runner_sandbox();

// Enters the sandbox as above. Returns only in the process that goes on as the runner, confined;
// the process the host started never returns from it.
Status enter_runner_sandbox(const RunnerSandbox& sandbox);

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
