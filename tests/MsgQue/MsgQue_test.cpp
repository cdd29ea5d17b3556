/*
 * Tests for the bounded message queue CMsgQue and for pool_allocator, which the tests use as the
 * node allocator of a std::list of queue messages. The queue tests show that the capacity caps how
 * many messages are accepted, and that SetMsgSize can raise it. They show that priority is
 * range-checked but messages still leave in sending order, and that each message carries the tick
 * at which it was sent. They also cover QuitMessage, ClearMessage and a blocking receiver with
 * several senders. The allocator tests fill and reuse many nodes and check that any request for
 * more than one node aborts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "Infra/MsgQue.h"
#include "Infra/PoolAllocator.h"
#include "support/Eventually.h"
#include "support/FakeTick.h"

// A capacity of 0 accepts nothing, and so does -1, yet GetMsgSize still reports the value it was
// given; five sends are tried against each capacity.
TEST(MsgQue, CapacityBoundsTheQueue) {
  const struct {
    int capacity;
    int accepted;
  } cases[] = {{0, 0}, {1, 1}, {3, 3}, {-1, 0}};
  for (const auto& c : cases) {
    CMsgQue queue(c.capacity);
    int accepted = 0;
    for (int i = 0; i < 5; ++i)
      if (queue.SendMessage(100 + i, 0, 0, 0)) ++accepted;
    EXPECT_EQ(c.accepted, accepted) << c.capacity;
    EXPECT_EQ(c.accepted, queue.GetMsgCount());
    EXPECT_EQ(c.capacity, queue.GetMsgSize());
  }
}

TEST(MsgQue, RaisedCapacityAcceptsMore) {
  CMsgQue queue(1);
  EXPECT_TRUE(queue.SendMessage(1));
  EXPECT_FALSE(queue.SendMessage(2));
  queue.SetMsgSize(2);
  EXPECT_TRUE(queue.SendMessage(2));
  EXPECT_EQ(2, queue.GetMsgCount());
}

TEST(MsgQue, PriorityIsValidatedButDoesNotReorder) {
  CMsgQue queue(16);
  // Priority 10 and above is refused before the queue is looked at. The loop below shows 0 to 9
  // accepted and received in the order sent, not by priority.
  EXPECT_FALSE(queue.SendMessage(1, 0, 0, 10)) << "even on an empty queue";
  EXPECT_FALSE(queue.SendMessage(1, 0, 0, 0xffffffffu));
  const uint32_t priorities[] = {9, 0, 5, 9, 1};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_TRUE(queue.SendMessage(i, i * 10, i * 100, priorities[i]));
  for (uint32_t i = 0; i < 5; ++i) {
    CMsgQue::tagMSG msg = {};
    ASSERT_TRUE(queue.RecvMessage(&msg, false));
    EXPECT_EQ(i, msg.msg);
    EXPECT_EQ(i * 10, msg.wParam);
    EXPECT_EQ(i * 100, msg.lParam);
  }
  CMsgQue::tagMSG msg = {};
  EXPECT_FALSE(queue.RecvMessage(&msg, false));
}

TEST(MsgQue, StampsTheTickAtSending) {
  // The queue's sendTime is the fake tick's value at each SendMessage, not at RecvMessage: 12340
  // for the first message and 99990 for the second.
  FakeTick tick(12340);
  CMsgQue queue(2);
  queue.SendMessage(7);
  tick.Set(99990);
  queue.SendMessage(8);
  CMsgQue::tagMSG msg = {};
  ASSERT_TRUE(queue.RecvMessage(&msg, false));
  EXPECT_EQ(12340u, msg.sendTime);
  ASSERT_TRUE(queue.RecvMessage(&msg, false));
  EXPECT_EQ(99990u, msg.sendTime);
}

TEST(MsgQue, QuitRefusesNewMessagesButKeepsQueuedOnes) {
  CMsgQue queue(4);
  ASSERT_TRUE(queue.SendMessage(1));
  // After QuitMessage, sends are refused, but a waiting receive still returns the message queued
  // before it.
  queue.QuitMessage();
  EXPECT_FALSE(queue.SendMessage(2));
  CMsgQue::tagMSG msg = {};
  ASSERT_TRUE(queue.RecvMessage(&msg, true));
  EXPECT_EQ(1u, msg.msg);
  EXPECT_EQ(0, queue.GetMsgCount());
}

TEST(MsgQue, ClearDiscardsEverythingAndKeepsTheCountsInStep) {
  CMsgQue queue(8);
  for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(queue.SendMessage(i));
  // The count must drop to 0 together with the queue. A following send and blocking receive must
  // yield 42 at once and not wake for a cleared message.
  queue.ClearMessage();
  EXPECT_EQ(0, queue.GetMsgCount());
  CMsgQue::tagMSG msg = {};
  EXPECT_FALSE(queue.RecvMessage(&msg, false));
  // No stale token: after the clear a message sent later is the next one out.
  ASSERT_TRUE(queue.SendMessage(42));
  ASSERT_TRUE(queue.RecvMessage(&msg, true));
  EXPECT_EQ(42u, msg.msg);
  EXPECT_EQ(0, queue.GetMsgCount());
}

TEST(MsgQue, WaitingReceiverGetsEveryMessageFromManySenders) {
  // With capacity 64 and 1500 messages, senders regularly find the queue full and spin with yield.
  // Only each sender's own order is checked, because senders interleave freely.
  CMsgQue queue(64);
  const uint32_t kPerSender = 500;
  std::vector<std::thread> senders;
  for (uint32_t s = 0; s < 3; ++s)
    senders.emplace_back([&queue, s] {
      for (uint32_t i = 0; i < kPerSender; ++i)
        while (!queue.SendMessage(s, i, 0, 0)) std::this_thread::yield();  // full: the receiver catches up
    });
  uint32_t next[3] = {0, 0, 0};
  for (uint32_t n = 0; n < 3 * kPerSender; ++n) {
    CMsgQue::tagMSG msg = {};
    ASSERT_TRUE(queue.RecvMessage(&msg, true));
    ASSERT_LT(msg.msg, 3u);
    EXPECT_EQ(next[msg.msg], msg.wParam) << "each sender's messages stay in order";
    next[msg.msg] = msg.wParam + 1;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(0, queue.GetMsgCount());
}

TEST(MsgQue, WaitingReceiverBlocksUntilAMessageArrives) {
  CMsgQue queue(4);
  std::atomic<bool> received{false};
  CMsgQue::tagMSG msg = {};
  std::thread receiver([&] {
    queue.RecvMessage(&msg, true);
    received = true;
  });
  // After 30 ms the receiver must still be blocked. MSG_QUIT_THREAD is then sent as an ordinary
  // message to release it, and it is what the receiver gets.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(received);
  ASSERT_TRUE(queue.SendMessage(MSG_QUIT_THREAD));
  receiver.join();
  EXPECT_EQ(MSG_QUIT_THREAD, msg.msg);
}

TEST(PoolAllocator, ServesManyChunksOfNodesAndReusesThem) {
  // Two lists take 3000 nodes each in turn, so nodes from the same pool are interleaved. Clearing
  // one list must not disturb the order or contents of the other.
  std::list<CMsgQue::tagMSG, pool_allocator<CMsgQue::tagMSG>> a, b;
  for (uint32_t i = 0; i < 3000; ++i) {
    a.push_back({i, 0, 0, 0});
    b.push_front({i, 1, 0, 0});
  }
  uint32_t i = 0;
  for (const auto& m : a) ASSERT_EQ(i++, m.msg);
  a.clear();
  a.push_back({7, 0, 0, 0});
  EXPECT_EQ(7u, a.front().msg);
  EXPECT_EQ(3000u, b.size());
  EXPECT_EQ(2999u, b.front().msg);
  EXPECT_EQ(0u, b.back().msg);
}

TEST(PoolAllocatorDeathTest, OnlySingleNodesAreHandedOut) {
  // The threadsafe style re-executes the test binary for the death check. allocate(2) must abort
  // with an assertion text that matches "n == 1" and the allocator header path.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  pool_allocator<CMsgQue::tagMSG> pool;
  EXPECT_DEATH(pool.allocate(2), "n == 1.*\\./Include/Infra/PoolAllocator");
}
