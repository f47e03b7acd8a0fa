// The audio worker on the real sound server, inside a headless session. Speech is played into
// the null sink "feed" at the sink's own format, rate and channels; its monitor is the default
// source, so the recording must hold exactly the played samples (after the known conversions).
//
//   audio_capture_session_test --format s16le|float32le|s32le --rate N --channels N [gtest flags]
// The three values must be those the session's sink was made with.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_worker.h"
#include "audio/mic_capture.h"
#include "tests/support/wait_until.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

struct SinkSpec {
  std::string format = "s16le";
  uint32_t rate = 48000;
  uint16_t channels = 1;
};
SinkSpec g_sink;

std::string work_dir() {
  const char* d = std::getenv("QM_SESSION_DIR");
  return d ? d : "/tmp";
}

int sh(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Spoken text rendered at the sink's format, rate and channels; a second channel carries the
// speech at half level and inverted, so a wrong channel cannot pass for the left one.
std::string make_speech(const std::string& name, const std::string& text) {
  const std::string dir = work_dir();
  const std::string wav = dir + "/" + name + ".wav";
  const std::string raw = dir + "/" + name + ".raw";
  std::string enc;
  if (g_sink.format == "s16le")
    enc = "-e signed-integer -b 16";
  else if (g_sink.format == "s32le")
    enc = "-e signed-integer -b 32";
  else
    enc = "-e floating-point -b 32";
  std::string remix = g_sink.channels == 1 ? "remix 1" : "remix 1 1v-0.5";
  for (int c = 2; c < g_sink.channels; ++c) remix += " 1v0.25";
  const std::string cmd = "espeak-ng -v en-us -s 170 '" + text + "' -w " + wav + " && sox -D " +
                          wav + " " + enc + " -L -t raw -r " + std::to_string(g_sink.rate) + " " +
                          raw + " " + remix + " vol 0.7";
  EXPECT_EQ(sh(cmd), 0) << cmd;
  return raw;
}

void play(const std::string& raw) {
  const std::string cmd = "paplay -d feed --raw --format=" + g_sink.format +
                          " --rate=" + std::to_string(g_sink.rate) +
                          " --channels=" + std::to_string(g_sink.channels) + " " + raw;
  ASSERT_EQ(sh(cmd), 0) << cmd;
}

// The WAV samples the played file must come back as: channel 0 of each frame, through the
// capture's conversion and the encoder's.
std::vector<int16_t> expected_from(const std::string& raw) {
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> out;
  if (g_sink.format == "s16le") {
    for (size_t i = 0; i + 2 <= bytes.size(); i += 2 * g_sink.channels) {
      int16_t s;
      std::memcpy(&s, &bytes[i], 2);
      out.push_back(wav_sample(static_cast<float>(s) / 32768.0f));
    }
  } else if (g_sink.format == "s32le") {
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4 * g_sink.channels) {
      int32_t s;
      std::memcpy(&s, &bytes[i], 4);
      out.push_back(wav_sample(static_cast<float>(static_cast<double>(s) / 2147483648.0)));
    }
  } else {
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4 * g_sink.channels) {
      float s;
      std::memcpy(&s, &bytes[i], 4);
      out.push_back(wav_sample(s));
    }
  }
  return out;
}

uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

std::vector<int16_t> wav_data(const std::vector<uint8_t>& wav) {
  EXPECT_GE(wav.size(), 44u);
  EXPECT_EQ(u32_at(wav, 24), g_sink.rate);
  EXPECT_EQ(u32_at(wav, 40), wav.size() - 44);
  std::vector<int16_t> out((wav.size() - 44) / 2);
  std::memcpy(out.data(), wav.data() + 44, out.size() * 2);
  return out;
}

// Finds the played samples in the recording by their first non-silent sample and compares
// every one of them. (An s32 source goes through the server's integer-to-float conversion,
// which is s / 2^31 exactly.)
void expect_contains_played(const std::vector<int16_t>& got, const std::vector<int16_t>& want) {
  auto first_sound = [](const std::vector<int16_t>& v) {
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] != 0) return i;
    return v.size();
  };
  const size_t w0 = first_sound(want);
  const size_t g0 = first_sound(got);
  ASSERT_LT(w0, want.size()) << "the played file is silent";
  ASSERT_LT(g0, got.size()) << "the recording is silent";
  ASSERT_GE(g0, w0) << "the recording starts inside the speech";
  const size_t offset = g0 - w0;
  ASSERT_GE(got.size(), offset + want.size()) << "the recording ends before the speech";
  std::printf("comparing %zu played samples at offset %zu of %zu recorded\n", want.size(), offset,
              got.size());
  size_t bad = 0, first_bad = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    if (got[offset + i] != want[i]) {
      if (bad++ == 0) first_bad = i;
    }
  }
  EXPECT_EQ(bad, 0u) << "first difference at played sample " << first_bad << ": recorded "
                     << got[offset + first_bad] << ", played " << want[first_bad];
}

// The worker on its own thread with the platform's capture facility.
class Worker {
 public:
  Worker() {
    auto [tx, rx] = make_channel<AudioCmd>();
    tx_ = std::move(tx);
    thread_ = std::thread(
        [this, r = std::move(rx)]() mutable { audio_worker_loop(std::move(r), recording_); });
  }
  ~Worker() {
    tx_.release();
    thread_.join();
  }
  void send(AudioCmd cmd) { ASSERT_TRUE(tx_.send(std::move(cmd)).has_value()); }
  // Starts and waits until the worker holds the capture.
  bool start() {
    send(AudioCmd::start());
    return testing::wait_until([&] { return recording_->load(); }, 5s);
  }
  WavResult stop() {
    auto [reply, answer] = make_oneshot<WavResult>();
    send(AudioCmd::stop(std::move(reply)));
    auto r = answer.recv();
    return r ? std::move(*r) : WavResult(std::unexpected(std::string("no answer")));
  }
  // A Stop as a barrier: every command before it has been handled when it is answered.
  void settle() { (void)stop(); }
  bool recording() const { return recording_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> recording_ = std::make_shared<std::atomic<bool>>(false);
  AudioSender tx_;
  std::thread thread_;
};

// Starts a capture, plays the file into it with silence either side (the trailing second also
// lets a loaded machine deliver the last blocks), and leaves it running.
void record_while_playing(Worker& worker, const std::string& raw) {
  ASSERT_TRUE(worker.start());
  std::this_thread::sleep_for(300ms);
  play(raw);
  std::this_thread::sleep_for(1000ms);
}

TEST(AudioSession, DefaultSourceConfiguration) {
  auto device = default_audio_capture().default_input_device();
  ASSERT_TRUE(device.has_value()) << device.error();
  ASSERT_TRUE(*device);
  auto config = (*device)->default_input_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->sample_rate, g_sink.rate);
  EXPECT_EQ(config->channels, g_sink.channels);
  // 16-bit signed stays integer; float and every other native format go the float way.
  EXPECT_EQ(config->format, g_sink.format == "s16le" ? SampleFormat::I16 : SampleFormat::F32);
}

TEST(AudioSession, RecordsThePlayedSpeechSampleForSample) {
  const std::string raw = make_speech("speech", "the quick brown fox jumps over the lazy dog");
  const auto want = expected_from(raw);
  Worker worker;
  ASSERT_NO_FATAL_FAILURE(record_while_playing(worker, raw));
  auto wav = worker.stop();
  ASSERT_TRUE(wav.has_value()) << wav.error();
  EXPECT_FALSE(worker.recording());
  expect_contains_played(wav_data(*wav), want);
}

TEST(AudioSessionFaults, SourceRemovedMidCaptureKeepsWhatWasRecorded) {
  const std::string raw = make_speech("speech", "hello from the microphone");
  const auto want = expected_from(raw);
  std::optional<Worker> worker(std::in_place);
  ASSERT_NO_FATAL_FAILURE(record_while_playing(*worker, raw));

  ::testing::internal::CaptureStderr();
  ASSERT_EQ(sh("pactl unload-module module-null-sink"), 0);
  std::this_thread::sleep_for(500ms);
  const bool current = worker->recording();
  auto wav = worker->stop();
  worker.reset();
  // Read once the capture is stopped and the worker gone: their teardown may not add a line.
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::printf("worker said: %s", err.c_str());
  EXPECT_EQ(err.rfind("audio stream error: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(current) << "the capture stays current";

  ASSERT_TRUE(wav.has_value()) << wav.error();
  expect_contains_played(wav_data(*wav), want);
}

TEST(AudioSessionFaults, ServerGoneMidCaptureIsAStreamError) {
  Worker worker;
  ASSERT_TRUE(worker.start());
  std::this_thread::sleep_for(200ms);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(sh("pactl exit"), 0);
  std::this_thread::sleep_for(500ms);
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::printf("worker said: %s", err.c_str());
  EXPECT_EQ(err.rfind("audio stream error: ", 0), 0u) << err;
  EXPECT_TRUE(worker.recording());
  auto wav = worker.stop();
  ASSERT_TRUE(wav.has_value()) << wav.error();
  EXPECT_GT(wav->size(), 44u) << "the silence before the server went is kept";
}

// Run with --no-source.
TEST(AudioSessionNoSource, StartFailsWithNoDefaultInputDevice) {
  auto cap = start_capture();
  ASSERT_FALSE(cap.has_value());
  EXPECT_EQ(cap.error(), "no default input device");

  Worker worker;
  ::testing::internal::CaptureStderr();
  worker.send(AudioCmd::start());
  worker.settle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "mic start error: no default input device\n");
  EXPECT_FALSE(worker.recording());
}

// Run with --no-pulse.
TEST(AudioSessionNoServer, StartFailsWithTheServerTextAndSpawnsNone) {
  auto cap = start_capture();
  ASSERT_FALSE(cap.has_value());
  // The sound server library's own text for a server that is not there.
  const std::string text = cap.error();
  EXPECT_EQ(text, "Connection refused");

  Worker worker;
  ::testing::internal::CaptureStderr();
  worker.send(AudioCmd::start());
  worker.send(AudioCmd::start());  // tries again
  worker.settle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "mic start error: " + text + "\nmic start error: " + text + "\n");
  EXPECT_FALSE(worker.recording());
  EXPECT_NE(sh("pactl info >/dev/null 2>&1"), 0) << "a sound server was started";
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--format")
      qm::g_sink.format = argv[++i];
    else if (a == "--rate")
      qm::g_sink.rate = static_cast<uint32_t>(std::stoul(argv[++i]));
    else if (a == "--channels")
      qm::g_sink.channels = static_cast<uint16_t>(std::stoul(argv[++i]));
  }
  return RUN_ALL_TESTS();
}
