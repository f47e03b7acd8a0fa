/*
 * Runs audio_worker_loop against FakeCapture. The fixture queues a script of commands, releases
 * the only sender, then runs the loop on the test thread until the closed, drained queue ends it,
 * capturing standard error. The fake logs device requests, built, started and released streams,
 * and the recording flag at each release, so each test checks which steps the worker took. A last
 * test runs the worker on its own thread with blocks arriving between commands.
 */
#include "audio/audio_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/audio_fake_capture.h"
#include "tests/support/wait_until.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::FakeCapture;

// Queues a script of commands, closes the queue and runs the worker on this thread to the end.
class AudioWorkerScript : public ::testing::Test {
 protected:
  FakeCapture fake;
  // This flag is shared with the worker and, through watch_flag, with the fake, which notes its
  // value when a stream is released.
  std::shared_ptr<std::atomic<bool>> recording = std::make_shared<std::atomic<bool>>(false);
  // Both ends are held in optionals so SetUp can fill them and run() can drop the sender and move
  // the receiver out.
  std::optional<AudioSender> tx;
  std::optional<AudioReceiver> rx;

  void SetUp() override {
    auto [s, r] = make_channel<AudioCmd>();
    tx.emplace(std::move(s));
    rx.emplace(std::move(r));
    fake.watch_flag = recording;
  }
  // A failing ASSERT here only ends this helper, not the test.
  void send(AudioCmd cmd) { ASSERT_TRUE(tx->send(std::move(cmd)).has_value()); }
  OneShotReceiver<WavResult> send_stop() {
    auto [reply, answer] = make_oneshot<WavResult>();
    send(AudioCmd::stop(std::move(reply)));
    return std::move(answer);
  }
  // Returns what the worker wrote to standard error.
  std::string run() {
    // Releasing the last sender lets the loop return after the queued commands instead of waiting
    // for more.
    tx.reset();
    ::testing::internal::CaptureStderr();
    audio_worker_loop(std::move(*rx), recording, fake);
    return ::testing::internal::GetCapturedStderr();
  }
};

// 48 bytes is the 44-byte header plus the two samples delivered on play. The flag must already be
// false when the stream is released.
TEST_F(AudioWorkerScript, StartThenStopRepliesWithTheWav) {
  fake.samples_on_play = {0.5f, -0.5f};
  send(AudioCmd::start());
  auto answer = send_stop();
  EXPECT_EQ(run(), "");
  auto wav = answer.recv();
  ASSERT_TRUE(wav.has_value());
  ASSERT_TRUE(wav->has_value()) << wav->error();
  EXPECT_EQ((*wav)->size(), 48u);
  EXPECT_EQ(fake.log().flag_at_last_release, false) << "recording cleared before the stop";
  EXPECT_FALSE(recording->load());
}

// A start during a capture asks for no device and builds no stream; the stop gets a header-only
// file because nothing was delivered.
TEST_F(AudioWorkerScript, ASecondStartIsIgnored) {
  send(AudioCmd::start());
  send(AudioCmd::start());
  auto answer = send_stop();
  EXPECT_EQ(run(), "");
  EXPECT_EQ(fake.log().device_requests, 1);
  EXPECT_EQ(fake.log().streams_built, 1);
  auto wav = answer.recv();
  ASSERT_TRUE(wav && wav->has_value());
  EXPECT_EQ((*wav)->size(), 44u) << "nothing was delivered";
}

// A stop without a capture is answered with "not recording", while a cancel without one does
// nothing and prints nothing.
TEST_F(AudioWorkerScript, StopAndCancelWithoutACapture) {
  auto first = send_stop();
  send(AudioCmd::cancel());
  auto second = send_stop();
  EXPECT_EQ(run(), "");
  for (auto* answer : {&first, &second}) {
    auto r = answer->recv();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error(), "not recording");
  }
  EXPECT_EQ(fake.log().device_requests, 0);
  EXPECT_FALSE(recording->load());
}

// Cancel releases the stream without a reply, so the following stop finds no capture.
TEST_F(AudioWorkerScript, CancelDiscardsTheCapture) {
  fake.samples_on_play = {0.5f};
  send(AudioCmd::start());
  send(AudioCmd::cancel());
  auto answer = send_stop();
  EXPECT_EQ(run(), "");
  EXPECT_EQ(fake.log().streams_released, 1);
  EXPECT_EQ(fake.log().flag_at_last_release, false);
  auto r = answer.recv();
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error(), "not recording");
}

// The fake refuses the device once. The failure is printed with the "mic start error" prefix and
// passed only to that start's callback. The next start asks for the device again and records the
// one sample on play: 44 + 2 = 46 bytes.
TEST_F(AudioWorkerScript, AFailedStartIsPrintedAndToldAndTheNextStartTriesAgain) {
  fake.missing_device_times = 1;
  fake.samples_on_play = {1.0f};
  std::vector<std::string> told;
  auto tell = [&](const std::string& e) { told.push_back(e); };
  send(AudioCmd::start(tell));
  auto refused = send_stop();
  send(AudioCmd::start(tell));
  auto answer = send_stop();
  EXPECT_EQ(run(), "mic start error: no default input device\n");
  EXPECT_EQ(told, std::vector<std::string>{"no default input device"}) << "only the failed start";
  auto r = refused.recv();
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error(), "not recording");
  EXPECT_EQ(fake.log().device_requests, 2);
  auto wav = answer.recv();
  ASSERT_TRUE(wav && wav->has_value());
  EXPECT_EQ((*wav)->size(), 46u);
}

// The stop's reply receiver is destroyed before the worker runs; the worker still ends the capture
// and drops the reply, so the second start builds a fresh stream.
TEST_F(AudioWorkerScript, AStopWhoseRequesterIsGoneIsDropped) {
  send(AudioCmd::start());
  { auto gone = send_stop(); }
  send(AudioCmd::start());
  fake.samples_on_play = {0.25f};
  auto answer = send_stop();
  EXPECT_EQ(run(), "");
  EXPECT_EQ(fake.log().streams_built, 2) << "the dropped stop still ended the first capture";
  auto wav = answer.recv();
  ASSERT_TRUE(wav && wav->has_value());
  EXPECT_EQ((*wav)->size(), 46u);
}

// With no stop in the queue, closing it mid-capture makes the worker release the stream and clear
// the flag.
TEST_F(AudioWorkerScript, EverySenderGoneDuringACaptureEndsIt) {
  send(AudioCmd::start());
  EXPECT_EQ(run(), "");
  EXPECT_EQ(fake.log().streams_started, 1);
  EXPECT_EQ(fake.streams_alive(), 0);
  EXPECT_FALSE(recording->load());
}

// The worker on its own thread, as the program runs it, with blocks arriving between commands.
TEST(AudioWorkerThread, RecordsWhatArrivesWhileTheFlagIsTrue) {
  FakeCapture fake;
  fake.config = InputConfig{SampleFormat::I16, 1, 16000};
  auto recording = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = make_channel<AudioCmd>();
  std::thread worker(
      [&, r = std::move(rx)]() mutable { audio_worker_loop(std::move(r), recording, fake); });

  ASSERT_TRUE(tx.send(AudioCmd::start()).has_value());
  // Waiting for the flag ensures the stream exists before the block is delivered; otherwise
  // deliver could find nothing to receive it.
  ASSERT_TRUE(testing::wait_until([&] { return recording->load(); }, 1s, 2ms));
  ASSERT_TRUE(fake.deliver<int16_t>({16384, -16384}));

  auto [reply, answer] = make_oneshot<WavResult>();
  ASSERT_TRUE(tx.send(AudioCmd::stop(std::move(reply))).has_value());
  auto wav = answer.recv();
  ASSERT_TRUE(wav && wav->has_value());
  ASSERT_EQ((*wav)->size(), 48u);
  // Bytes 24 and 25 are the low half of the sample rate field; 16000 fits in them.
  EXPECT_EQ((*wav)->at(24) | (*wav)->at(25) << 8, 16000);
  // 16384/32768 = 0.5, and 0.5 × 32767 truncates to 16383.
  EXPECT_EQ(static_cast<int16_t>((*wav)->at(44) | (*wav)->at(45) << 8), 16383);
  EXPECT_EQ(static_cast<int16_t>((*wav)->at(46) | (*wav)->at(47) << 8), -16383);

  // Releasing the sender closes the queue so the loop returns and join can finish.
  tx.release();
  worker.join();
}

}  // namespace
}  // namespace qm
