// The serve loop of serve mode.
//
// Starts the writer and reader threads and the wiring's background loop, turns every request line
// into a request on one of 32 slot threads (a request that finds no free slot is answered at
// once with -32029 HOST_OVERLOADED), and shuts the host down in a fixed order when standard
// input ends, when reading fails, or when the writer stops on its own:
//   1. cancel the background sync loop and wait for it;
//   2. mark the state as shutting down (later requests are refused at the gate);
//   3. wait for every running request (their answers are written normally);
//   4. drop the loop's side of the outgoing queue, so the writer drains it and stops;
//   5. wait at most 5 s for the writer's stop report.
//
// Returns success after a clean end, else the error text that ends the process with status 1:
// "host stdin read failed: …", "host stdout write failed: …", "host stdout writer stopped",
// "host stdout writer did not stop after stdin closed", "host stdout writer unavailable: …",
// "host stdin reader unavailable: …".
//
// Runs on the calling thread (the main thread), which must have no request context. The reader
// and writer threads are left running (detached) when it returns: the caller ends the process.
#pragma once

#include "error.h"
#include "serve/state.h"
#include "serve/wiring.h"

namespace rpc {

Status serve(state::SharedStateHandle state, ServeWiring wiring);

}  // namespace rpc
