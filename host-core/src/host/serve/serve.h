// The serve loop of serve mode.
//
// Starts the writer thread, the request threads (serve/request_pool.h), the reader thread and
// the wiring's background loops. The reader handles each line itself: it answers what needs no
// request (parse errors, over-long lines) and admits requests (a request that finds no free slot
// of the 32 is answered at once with -32029 HOST_OVERLOADED). The main thread waits for what
// ends serving (end of input, a read failure, the writer stopping on its own), logs requests
// that ended abnormally, and shuts the host down in a fixed order:
//   0. stop admission (input that arrives from now on is not read);
//   1. cancel the background loops and wait for them;
//   2. mark the state as shutting down (admitted requests not yet past the gate are refused);
//   3. wait for every admitted request (their answers are written normally);
//   4. drop the loop's side of the outgoing queue, so the writer drains it and stops;
//   5. wait at most 5 s for the writer's stop report.
//
// Returns success after a clean end, else the error text that ends the process with status 1:
// "host stdin read failed: …", "host stdout write failed: …", "host stdout writer stopped",
// "host stdout writer status unavailable", "host stdout writer did not stop after stdin closed",
// "host stdout writer unavailable: …", "host stdin reader unavailable: …".
//
// Runs on the calling thread (the main thread), which must have no request context. The reader
// and writer threads are left running (detached) when it returns: the caller ends the process.
#pragma once

#include "error.h"
#include "app/state.h"
#include "rpc/wiring.h"

namespace rpc {

Status serve(state::SharedStateHandle state, ServeWiring wiring);

}  // namespace rpc
