// Running the system curl program for the plug-in subsystem's downloads and requests.
//
// The host's outbound proxy settings can hold a password, so they never go on curl's command
// line (which every local user can read under /proc): when there are any, "--config -" takes
// their place in the argument list and the config text is written to curl's standard input.
// The caller ends its options with "--" before the URL, so a URL beginning with '-' is never
// read as an option.
//
// The child is polled every 120 ms: each tick first asks `tick` whether to go on (a download
// reports progress there, checks its observer's cancellation and its size limit), then waits
// for the child for up to one interval. The wait is a kit wait: a request context that is
// cancelled or whose deadline passes throws runtime::Cancelled, and unwinding kills the child
// (alone, not its process group) and reaps it. Standard output and error are drained on every
// tick, so a chatty child never blocks on a full pipe; at most 64 KiB of each is kept.
//
// Thread safety: one call runs on the calling thread; calls on different threads are
// independent.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "platform/spawn.h"

namespace plugins::install {

inline constexpr std::chrono::milliseconds kCurlPollInterval{120};

struct CurlOutcome {
  platform::ExitStatus status;
  std::string out;  // standard output as bytes
  std::string err;  // standard error as bytes
};

// What a tick decides: go on, or stop (the child is killed and reaped, and the error returned).
using CurlTick = std::function<Status(int child_pid)>;

// Why curl did not give an outcome.
struct CurlFailure {
  enum Kind {
    kNotStarted,  // spawn failed (missing program, refused argument): `spawn_error` is set
    kStopped,     // a tick said stop: `error` is its error
    kWaitFailed,  // asking whether the child ended failed: `error` is the OS error
  };
  Kind kind = kNotStarted;
  Error error;
  std::optional<platform::SpawnError> spawn_error;
};

// The argument list with the proxy settings put in: "--config", "-" at `proxy_at` (an index
// into `args`) when `proxy_config` is not empty, nothing otherwise.
std::vector<std::string> curl_args_with_proxy(std::vector<std::string> args, size_t proxy_at,
                                              const std::string& proxy_config);

// Runs `program` (normally "curl") with `args`, `stdin_text` on its standard input (the pipe is
// closed after it; no pipe when empty), until it ends or a tick says stop.
std::expected<CurlOutcome, CurlFailure> run_curl(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::string& stdin_text,
                                                 const CurlTick& tick);

// The program run as curl: "curl", found on PATH.
const std::string& curl_program();

// curl's output as text, every invalid UTF-8 sequence replaced.
std::string decode_curl_output(std::string_view bytes);

}  // namespace plugins::install
