// The process allocator's start-up setting, for the serve process and the benchmarks that
// measure what it does.
//
// Configuration sync seals and opens objects of 16 MiB and more. Above its large-object size the
// allocator maps each such buffer afresh and unmaps it when it is freed, so every seal paid one
// page fault per 4 KiB page (a 16 MiB seal ran at a twentieth of the cipher's own rate).
// Reserving an arena up front lets those buffers come from memory the allocator keeps mapped.
// The reservation is address space: pages count towards the resident size only once used.
//
// Include only from programs that link mimalloc (velt-host-core and the benchmarks).
#pragma once

#include <mimalloc.h>

#include <cstddef>

namespace serve {

inline constexpr size_t kReservedAllocatorBytes = size_t{256} << 20;

// Call once, early, before other threads start. A failed reservation leaves the allocator at its
// defaults (slower large buffers, nothing else).
inline void reserve_allocator_memory() {
  (void)mi_reserve_os_memory(kReservedAllocatorBytes, /*commit=*/true, /*allow_large=*/true);
}

}  // namespace serve
