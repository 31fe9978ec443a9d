// OpenSSL is set up before main() without its exit-time clean-up.
//
// By default the first OpenSSL call registers a clean-up that runs at exit and frees OpenSSL's
// global and per-thread state. Threads that outlive it (the blocking pool is a static whose
// destructor finishes queued jobs and joins its threads after that clean-up may already have
// run) would then use freed state, and their own per-thread state could no longer be released.
// Initialising first with OPENSSL_INIT_NO_ATEXIT leaves the global state to the process's end
// and lets each thread's state go when the thread ends.
//
// Every file that calls OpenSSL includes this header, so any program that links such a file
// runs the initialisation during static initialisation, before any thread exists.
#pragma once

namespace text::detail {

bool init_openssl();

inline const bool kOpenSslInitialised = init_openssl();

}  // namespace text::detail
