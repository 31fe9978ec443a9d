// Waiting in tests for a condition that another thread or process makes true.
//
// A test never sleeps for a fixed time hoping the other side got there: it polls the condition
// until it holds or a generous deadline passes, and fails with a clear message in the second case.
// The deadline is there only so that a broken build fails instead of hanging; a loaded machine
// must not make a correct test fail, so keep it long (seconds), never tight.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace test_wait {

inline constexpr std::chrono::milliseconds kDefaultDeadline{30'000};

// True as soon as `condition` holds; false when `deadline` passed first.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = kDefaultDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  auto pause = std::chrono::microseconds(50);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
  return true;
}

}  // namespace test_wait

// Asserts that a condition comes true within the deadline (default 30 s).
#define ASSERT_EVENTUALLY(cond, ...) \
  ASSERT_TRUE(::test_wait::eventually([&] { return static_cast<bool>(cond); }, ##__VA_ARGS__)) \
      << "condition never held: " #cond
#define EXPECT_EVENTUALLY(cond, ...) \
  EXPECT_TRUE(::test_wait::eventually([&] { return static_cast<bool>(cond); }, ##__VA_ARGS__)) \
      << "condition never held: " #cond
