// Entry of the proxy's test binary. The host ignores SIGPIPE (a peer gone is an error value, not
// the end of the process); the proxy relies on it, and so do its tests.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
