// One-shot, watch and queue channels.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/io.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/watch.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, DeliversAcrossThreads) {
  auto [tx, rx] = make_oneshot<std::string>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(tx.send("yes"));
  });
  EXPECT_EQ(rx.recv(nullptr), "yes");
  t.join();
  EXPECT_EQ(rx.try_recv().error(), RecvError::kClosed);
}

TEST(OneShot, DroppedSenderMeansNoValue) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::kEmpty);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv(nullptr), std::nullopt);
  EXPECT_EQ(rx.recv_until(Clock::now() + 1s, nullptr).error(), RecvError::kClosed);
}

TEST(OneShot, SenderSeesTheReceiverGo) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_TRUE(tx.receiver_alive());
  std::thread t([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(5ms);
    rx.close();
  });
  tx.wait_closed(nullptr);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
  t.join();
}

TEST(OneShot, CancelledRecvLeavesTheReceiverUsable) {
  auto [tx, rx] = make_oneshot<int>();
  auto c = RequestCtx::make(Clock::now() + 10ms);
  EXPECT_THROW(rx.recv(c.get()), Cancelled);
  EXPECT_EQ(rx.recv_until(Clock::now() + 5ms, nullptr).error(), RecvError::kTimedOut);
  EXPECT_TRUE(tx.send(4));
  EXPECT_EQ(*rx.recv_until(Clock::now() + 5ms, nullptr), 4);
}

TEST(Watch, ReceiversSeeChangesAndTheSenderCountsThem) {
  auto [tx, rx] = make_watch<bool>(false);
  EXPECT_FALSE(rx.borrow());
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(tx.receiver_count(), 1u);
  {
    WatchReceiver<bool> copy = rx;
    auto sub = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 3u);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(tx.send(true));
  });
  EXPECT_TRUE(rx.changed(nullptr));
  EXPECT_TRUE(rx.borrow());
  EXPECT_FALSE(rx.has_changed());
  t.join();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.has_receivers());
  EXPECT_FALSE(tx.send(false));  // stored, but nobody watches
  EXPECT_FALSE(tx.borrow());
}

TEST(Watch, SenderDropEndsWaits) {
  auto [tx, rx] = make_watch<int>(0);
  auto rx2 = rx;
  tx.send(5);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.changed(nullptr));  // the last value is still delivered
  EXPECT_FALSE(rx.changed(nullptr));
  EXPECT_FALSE(rx.sender_alive());
  EXPECT_EQ(rx2.wait_for([](int v) { return v == 5; }, nullptr), 5);
  EXPECT_EQ(rx2.wait_for([](int v) { return v == 6; }, nullptr), std::nullopt);
}

TEST(Watch, WaitForAndWaitClosedHonourTheContext) {
  auto [tx, rx] = make_watch<int>(0);
  auto c = RequestCtx::make(Clock::now() + 10ms);
  EXPECT_THROW(rx.wait_for([](int v) { return v > 0; }, c.get()), Cancelled);
  EXPECT_THROW(tx.wait_closed(c.get()), Cancelled);
  std::thread t([&] {
    for (int i = 1; i <= 3; ++i) tx.send(i);
  });
  EXPECT_EQ(rx.wait_for([](int v) { return v == 3; }, nullptr), 3);
  t.join();
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(Watch, WakeupDescriptorFollowsSendsAndTheSendersEnd) {
  auto [tx, rx] = make_watch<bool>(false);
  auto wake = rx.wakeup();
  ASSERT_TRUE(wake.has_value());
  EXPECT_FALSE(readable(wake->fd()));
  EXPECT_EQ(tx.receiver_count(), 1u);  // a wake-up is not a receiver

  // A send from another thread wakes a poll on the descriptor (waited through the kit).
  std::thread t([&tx = tx] { tx.send(true); });
  pollfd p{wake->fd(), POLLIN, 0};
  auto waited = wait_fds(std::span<pollfd>(&p, 1), Clock::now() + 30s, nullptr);
  t.join();
  ASSERT_TRUE(waited.has_value() && *waited);
  EXPECT_TRUE(rx.borrow());
  // Two sends before a clear count as one wake-up; clear() makes it quiet again.
  tx.send(false);
  EXPECT_TRUE(readable(wake->fd()));
  wake->clear();
  EXPECT_FALSE(readable(wake->fd()));

  // A dropped wake-up is no longer signalled; the sender's end wakes a live one.
  auto second = rx.wakeup();
  ASSERT_TRUE(second.has_value());
  { auto gone = std::move(*wake); }
  { auto gone = std::move(tx); }
  EXPECT_TRUE(readable(second->fd()));
  // Taken after the sender is gone: readable at once, so a poller never waits for nothing.
  auto late = rx.wakeup();
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(readable(late->fd()));
}

TEST(Queue, FifoAcrossSendersAndClosesWithTheLastSender) {
  auto [tx, rx] = make_queue<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  tx.reset();
  EXPECT_FALSE(rx.senders_gone());
  EXPECT_TRUE(tx2.send(3));
  EXPECT_EQ(rx.size(), 3u);
  { auto gone = std::move(tx2); }
  EXPECT_TRUE(rx.senders_gone());
  EXPECT_EQ(rx.recv(nullptr), 1);
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(*rx.recv_until(Clock::now(), nullptr), 3);
  EXPECT_EQ(rx.recv(nullptr), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), RecvError::kClosed);
}

TEST(Queue, ReceiverGoneRefusesSends) {
  auto [tx, rx] = make_queue<std::string>();
  EXPECT_TRUE(tx.send("a"));
  rx.close();
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send("b"));
}

TEST(Queue, WaitsWakeOnSendCloseTimeoutAndCancel) {
  auto [tx, rx] = make_queue<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::kEmpty);
  EXPECT_EQ(rx.recv_until(Clock::now() + 5ms, nullptr).error(), RecvError::kTimedOut);
  auto c = RequestCtx::make();
  std::thread canceller([&] {
    std::this_thread::sleep_for(5ms);
    c->cancel();
  });
  EXPECT_THROW(rx.recv(c.get()), Cancelled);
  canceller.join();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    tx.send(9);
  });  // tx dropped at the end of the thread
  EXPECT_EQ(rx.recv(nullptr), 9);
  EXPECT_EQ(rx.recv(nullptr), std::nullopt);
  t.join();
}

}  // namespace
}  // namespace runtime
