/*
 * Tests the multi-sender channel and the one-shot reply slot used by the audio worker. The channel
 * delivers messages in send order and reports closed only when every sender is released and the
 * queue is empty. It hands a message back once its receiver is gone. A one-shot carries one value,
 * or reports the loss of either end, including when it is dropped inside a queued command.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "audio/audio_cmd.h"
#include "audio/channel.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Queued messages still arrive after every sender is released; nullopt comes only after the last
// one has been taken.
TEST(AudioChannel, DeliversInOrderAndClosesOnlyAfterTheQueueDrains) {
  auto [tx, rx] = make_channel<int>();
  Sender<int> tx2 = tx;
  ASSERT_TRUE(tx.send(1).has_value());
  ASSERT_TRUE(tx2.send(2).has_value());
  ASSERT_TRUE(tx.send(3).has_value());
  tx.release();
  tx2 = Sender<int>();  // assigning over a sender releases it
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(AudioChannel, RecvWaitsForAMessageAndForTheLastSender) {
  auto [tx, rx] = make_channel<int>();
  auto got = std::async(std::launch::async, [&rx] {
    std::vector<std::optional<int>> seen;
    seen.push_back(rx.recv());
    seen.push_back(rx.recv());
    return seen;
  });
  // The timeout shows recv blocking on an empty queue with live senders.
  EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
  Sender<int> copy = tx;
  ASSERT_TRUE(copy.send(7).has_value());
  tx.release();
  // The 7 has already been received, but the second recv keeps waiting because the copy is still a
  // live sender.
  EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout) << "a copy still holds the queue";
  copy.release();
  auto seen = got.get();
  EXPECT_EQ(seen[0], 7);
  EXPECT_EQ(seen[1], std::nullopt);
}

// The failed send returns the message itself as the error, so the caller gets it back instead of
// losing it.
TEST(AudioChannel, SendHandsTheMessageBackOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<std::string>();
  { auto gone = std::move(rx); }
  auto r = tx.send("kept");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "kept");

  // A receiver assigned over counts as gone too.
  auto [tx_a, rx_a] = make_channel<std::string>();
  auto [tx_b, rx_b] = make_channel<std::string>();
  // Moving rx_b over rx_a destroys rx_a's own receiver, so tx_a fails while tx_b now reaches rx_a.
  rx_a = std::move(rx_b);
  EXPECT_FALSE(tx_a.send("a").has_value());
  EXPECT_TRUE(tx_b.send("b").has_value());
  EXPECT_EQ(rx_a.try_recv(), "b");
}

TEST(AudioOneShot, CarriesOneValueOrReportsTheSenderGone) {
  {
    auto [s, r] = make_oneshot<int>();
    EXPECT_TRUE(s.send(5));
    EXPECT_FALSE(s.send(6)) << "a sender sends once";
    EXPECT_EQ(r.recv(), 5);
    EXPECT_EQ(r.recv(), std::nullopt) << "the value is taken once";
  }
  {
    auto [s, r] = make_oneshot<int>();
    auto waiting = std::async(std::launch::async, [&r] { return r.recv(); });
    // Gives the waiter time to block first, so the sender going away has to wake it.
    std::this_thread::sleep_for(20ms);
    { auto gone = std::move(s); }
    EXPECT_EQ(waiting.get(), std::nullopt);
  }
  {
    auto [s, r] = make_oneshot<int>();
    { auto gone = std::move(r); }
    EXPECT_FALSE(s.send(1));
  }
}

// Destroying the queue destroys the stop command still in it, and with it the reply sender, which
// wakes the requester with nullopt.
TEST(AudioOneShot, AStopLeftInAClosedQueueWakesItsRequester) {
  auto [tx, rx] = make_channel<AudioCmd>();
  auto [reply, answer] = make_oneshot<WavResult>();
  ASSERT_TRUE(tx.send(AudioCmd::stop(std::move(reply))).has_value());
  auto waiting = std::async(std::launch::async, [&answer] { return answer.recv(); });
  { auto gone = std::move(rx); }
  EXPECT_FALSE(waiting.get().has_value());
}

}  // namespace
}  // namespace qm
