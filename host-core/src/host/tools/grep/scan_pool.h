// The Grep tool's helper threads: one process-wide pool ("velt-grep", one thread per core) that
// scans files for the in-process searcher and reads the reported files for their tags.
//
// Jobs on it never wait on anything, so a Grep call (itself on the blocking pool) may wait for
// them without tying up threads that other work needs.
#pragma once

#include <cstddef>
#include <functional>

#include "runtime/blocking_pool.h"

namespace tools::grep {

runtime::BlockingPool& scan_pool();

// Calls fn(i) once for every i in [0, n), on the calling thread and on helper threads at once,
// and returns when every call has returned. Calls run in no set order; `fn` must be safe to
// call from several threads. An exception of a call is rethrown here once every call has
// returned (the first one, when several throw). A helper job that starts after the calling thread
// has taken every index ends at once, so the call does not wait for helpers busy with other
// searches.
void for_each_on_scan_pool(size_t n, const std::function<void(size_t)>& fn);

}  // namespace tools::grep
