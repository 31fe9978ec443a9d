// Ending a benchmark program on a failed set-up step: the message goes to standard error under
// the program's name and the program exits with status 1.
#pragma once

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// Ends the program with `what` and the failure's message when `r` holds an error.
template <class R>
void check(const R& r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message);
}

}  // namespace bench
