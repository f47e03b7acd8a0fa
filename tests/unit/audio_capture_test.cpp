#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "audio/mic_capture.h"
#include "tests/support/audio_fake_capture.h"

namespace qm {
namespace {

using testing::FakeCapture;

// Reads four bytes low byte first. The top byte is cast before the 24-bit shift because a promoted
// int would overflow for values of 0x80 and above.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}
uint16_t u16_at(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint16_t>(b[off] | b[off + 1] << 8);
}
// Takes every two bytes after the 44-byte header as one signed sample and ignores a trailing odd
// byte, so it assumes the header is exactly 44 bytes long.
std::vector<int16_t> data_of(const std::vector<uint8_t>& wav) {
  std::vector<int16_t> out;
  for (size_t i = 44; i + 1 < wav.size(); i += 2)
    out.push_back(static_cast<int16_t>(u16_at(wav, i)));
  return out;
}

// Checks every header field against the rate and the data size.
void expect_header(const std::vector<uint8_t>& wav, uint32_t rate, uint32_t data_bytes) {
  // This is an ASSERT so that a short buffer ends the helper before the fixed offsets up to 43 are
  // read out of range.
  ASSERT_EQ(wav.size(), 44u + data_bytes);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  // The RIFF chunk size counts everything after its own 8 bytes: 44 + data - 8 = 36 + data.
  EXPECT_EQ(u32_at(wav, 4), 36 + data_bytes);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(u16_at(wav, 20), 1);
  // The channel count is always expected to be 1, even for stereo or three-channel input, because
  // the encoder keeps a single channel.
  EXPECT_EQ(u16_at(wav, 22), 1);
  EXPECT_EQ(u32_at(wav, 24), rate);
  // The byte rate is rate × 1 channel × 2 bytes, for example 96000 at 48000 Hz.
  EXPECT_EQ(u32_at(wav, 28), rate * 2);
  EXPECT_EQ(u16_at(wav, 32), 2);
  EXPECT_EQ(u16_at(wav, 34), 16);
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  EXPECT_EQ(u32_at(wav, 40), data_bytes);
}

// Signed blocks are divided by 32768, so -32768 becomes -1 and 32767 becomes 32767/32768. Unsigned
// blocks are first shifted down by 32768, so 0, 32768 and 65535 map to the same three values.
// Empty spans append nothing.
TEST(AudioConversion, IntegerBlocksBecomeExactFloats) {
  SampleBuffer buf;
  on_samples_i16(buf, std::vector<int16_t>{-32768, 0, 32767});
  on_samples_u16(buf, std::vector<uint16_t>{0, 32768, 65535});
  on_samples_i16(buf, std::span<const int16_t>());
  on_samples_u16(buf, std::span<const uint16_t>());
  const std::vector<float> want{-1.0f, 0.0f, 0.999969482421875f, -1.0f, 0.0f, 0.999969482421875f};
  EXPECT_EQ(buf.samples, want);
}

// Float blocks are added after what the buffer already holds, and values beyond ±1 are kept as
// they are.
TEST(AudioConversion, FloatBlocksAreAppendedUnclamped) {
  SampleBuffer buf;
  buf.samples = {0.25f};
  on_samples_f32(buf, std::vector<float>{1.5f, -7.0f});
  on_samples_f32(buf, std::span<const float>());
  EXPECT_EQ(buf.samples, (std::vector<float>{0.25f, 1.5f, -7.0f}));
}

// The results show scaling by 32767 with truncation toward zero: 0.5 gives 16383.5, which becomes
// 16383, and -0.99999 gives -32766.67, which becomes -32766. Out-of-range values and infinities
// clamp to ±32767, so -32768 is never written, and NaN becomes 0.
TEST(AudioWav, SampleConversionTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float in;
    int16_t out;
  } cases[] = {{1.0f, 32767}, {-1.0f, -32767}, {2.0f, 32767}, {-3.0f, -32767},
               {0.5f, 16383}, {-0.5f, -16383}, {0.00001f, 0}, {nan, 0},
               {inf, 32767},  {-inf, -32767},  {0.0f, 0},     {-0.99999f, -32766}};
  for (const auto& c : cases) EXPECT_EQ(wav_sample(c.in), c.out) << "sample " << c.in;
}

// Worked through both conversions: 32767 becomes 32767/32768, then ×32767 gives 32766.00003, which
// truncates to 32766; 3 gives 2.9999, which truncates to 2. So small values lose one step toward
// zero.
TEST(AudioWav, SixteenBitCaptureRoundTrip) {
  const struct {
    int16_t captured;
    int16_t written;
  } cases[] = {{32767, 32766}, {1, 0}, {3, 2}, {-32768, -32767}, {0, 0}, {-1, 0}, {-3, -2}};
  for (const auto& c : cases) {
    SampleBuffer buf;
    on_samples_i16(buf, std::vector<int16_t>{c.captured});
    auto wav = encode_wav(buf.samples, 1, 16000);
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(data_of(*wav), std::vector<int16_t>{c.written}) << "captured " << c.captured;
  }
}

// Only sample 0 of each frame is written. A partial last frame still counts: seven samples in
// three channels start frames at 0, 3 and 6, so three samples are written. With 0 channels, each
// sample is treated as its own frame.
TEST(AudioWav, HeaderAndChannelZeroOfEachFrame) {
  const struct {
    const char* name;
    std::vector<float> samples;
    uint16_t channels;
    uint32_t rate;
    std::vector<int16_t> data;
  } cases[] = {
      {"empty", {}, 1, 48000, {}},
      {"empty stereo", {}, 2, 44100, {}},
      {"mono", {0.5f, -0.5f, 1.0f}, 1, 44100, {16383, -16383, 32767}},
      {"stereo takes the left channel", {0.5f, -1.0f, -0.5f, 1.0f}, 2, 48000, {16383, -16383}},
      {"partial last frame",
       {0.5f, 0.9f, 0.9f, -0.5f, 0.9f, 0.9f, 1.0f},
       3,
       48000,
       {16383, -16383, 32767}},
      {"channels 0 writes every sample", {0.5f, -0.5f, 1.0f}, 0, 16000, {16383, -16383, 32767}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wav = encode_wav(c.samples, c.channels, c.rate);
    ASSERT_TRUE(wav.has_value());
    // The data size is two bytes per sample written, and an empty capture still gets a full
    // 44-byte header.
    expect_header(*wav, c.rate, static_cast<uint32_t>(2 * c.data.size()));
    EXPECT_EQ(data_of(*wav), c.data);
  }
}

// Long buffers take the encoder's block and vector paths: every frame must still match the
// one-sample conversion, special values included, whatever the channel count or a partial end.
TEST(AudioWav, LongBuffersMatchTheSampleConversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {nan, inf, -inf, 1.0f, -1.0f, 1.5f, -2.0f, 0.99999f, -0.5f, 0.0f};
  for (uint16_t channels : {1, 2, 3}) {
    for (size_t extra : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << channels << " channels, " << extra << " extra");
      std::vector<float> samples(5000 * channels + extra);
      // A fixed-seed linear congruential generator, so a failure can be reproduced. Here x>>8
      // leaves 24 bits (0..16777215), and dividing by 4194304 spans 0..4 before the shift to
      // -2..2.
      uint32_t x = 7;
      for (auto& s : samples) {
        x = x * 1103515245u + 12345u;
        s = static_cast<float>(x >> 8) / 4194304.0f - 2.0f;  // -2..2
      }
      // Every 97th sample is replaced by the next of the ten special values. Because 97 is not a
      // multiple of the channel count, the specials land in every channel position and at varying
      // block offsets.
      for (size_t i = 0; i < samples.size(); i += 97) samples[i] = specials[(i / 97) % 10];
      auto wav = encode_wav(samples, channels, 48000);
      ASSERT_TRUE(wav.has_value());
      const auto data = data_of(*wav);
      // The frame count rounds up: with 2 channels and 1 extra sample, 10001 samples give 5001
      // frames.
      ASSERT_EQ(data.size(), (samples.size() + channels - 1) / channels);
      for (size_t f = 0; f < data.size(); ++f)
        ASSERT_EQ(data[f], wav_sample(samples[f * channels])) << "frame " << f;
    }
  }
}

// Every refusal must carry its own error text and leave no stream built-but-alive and none
// started. Formats other than I16, U16 and F32 are refused by name.
TEST(AudioStart, FailuresCarryTheirTextAndLeaveNothingRunning) {
  const struct {
    const char* name;
    std::function<void(FakeCapture&)> setup;
    std::string error;
  } cases[] = {
      {"no device", [](FakeCapture& f) { f.has_device = false; }, "no default input device"},
      {"no facility", [](FakeCapture& f) { f.facility_error = "Connection refused"; },
       "Connection refused"},
      {"no configuration", [](FakeCapture& f) { f.config = std::unexpected(std::string("busy")); },
       "busy"},
      {"I8", [](FakeCapture& f) { f.config->format = SampleFormat::I8; },
       "unsupported sample format: I8"},
      {"I24", [](FakeCapture& f) { f.config->format = SampleFormat::I24; },
       "unsupported sample format: I24"},
      {"I32", [](FakeCapture& f) { f.config->format = SampleFormat::I32; },
       "unsupported sample format: I32"},
      {"U8", [](FakeCapture& f) { f.config->format = SampleFormat::U8; },
       "unsupported sample format: U8"},
      {"F64", [](FakeCapture& f) { f.config->format = SampleFormat::F64; },
       "unsupported sample format: F64"},
      {"build", [](FakeCapture& f) { f.build_error = "no stream"; }, "no stream"},
      {"play", [](FakeCapture& f) { f.play_error = "cannot start"; }, "cannot start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCapture fake;
    c.setup(fake);
    auto cap = start_capture(fake);
    ASSERT_FALSE(cap.has_value());
    EXPECT_EQ(cap.error(), c.error);
    // Checks that a stream built before the failing step, as in the play case, has been released
    // again.
    EXPECT_EQ(fake.streams_alive(), 0);
    EXPECT_EQ(fake.log().streams_started, 0);
  }
}

// Each accepted format is routed to its own conversion: I16 {16384, -32768} and U16 {49152, 0}
// both have to come out as {0.5, -1.0}, the same as the F32 block.
TEST(AudioStart, EachFormatReachesItsConversion) {
  const struct {
    SampleFormat format;
    std::function<bool(FakeCapture&)> deliver;
  } cases[] = {
      {SampleFormat::I16,
       [](FakeCapture& f) {
         return f.deliver<int16_t>({16384, -32768});
       }},
      {SampleFormat::U16,
       [](FakeCapture& f) {
         return f.deliver<uint16_t>({49152, 0});
       }},
      {SampleFormat::F32,
       [](FakeCapture& f) {
         return f.deliver<float>({0.5f, -1.0f});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sample_format_name(c.format));
    FakeCapture fake;
    // The channel count and rate of the device configuration must be passed through unchanged to
    // both the capture and the stream it builds.
    fake.config = InputConfig{c.format, 2, 44100};
    auto cap = start_capture(fake);
    ASSERT_TRUE(cap.has_value()) << cap.error();
    EXPECT_EQ(cap->sample_rate, 44100u);
    EXPECT_EQ(cap->channels, 2);
    auto cfg = fake.log().last_stream_config;
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->channels, 2);
    EXPECT_EQ(cfg->sample_rate, 44100u);
    ASSERT_TRUE(c.deliver(fake));
    {
      // The buffer is locked because the stream callback appends to it under the same mutex.
      std::lock_guard lk(cap->samples->mu);
      EXPECT_EQ(cap->samples->samples, (std::vector<float>{0.5f, -1.0f}));
    }
  }
}

// The samples_on_play pair plus three delivered floats make five samples in two channels. Frames
// start at 0.5, -0.5 and 1.0, which gives 3 samples and 6 data bytes; the odd last sample forms
// its own frame.
TEST(AudioStop, ReleasesTheStreamThenEncodesEverythingDeliveredBefore) {
  FakeCapture fake;
  fake.config = InputConfig{SampleFormat::F32, 2, 48000};
  fake.samples_on_play = {0.5f, 0.0f};
  auto cap = start_capture(fake);
  ASSERT_TRUE(cap.has_value());
  ASSERT_TRUE(fake.deliver<float>({-0.5f, 0.0f, 1.0f}));  // ends mid-frame
  // A weak reference shows whether stop_to_wav dropped both the stream's and the capture's hold on
  // the buffer.
  std::weak_ptr<SampleBuffer> buffer = cap->samples;

  auto wav = stop_to_wav(std::move(*cap));
  ASSERT_TRUE(wav.has_value());
  expect_header(*wav, 48000, 6);
  EXPECT_EQ(data_of(*wav), (std::vector<int16_t>{16383, -16383, 32767}));
  EXPECT_EQ(fake.streams_alive(), 0);
  EXPECT_FALSE(fake.deliver<float>({0.1f})) << "nothing reaches a stopped capture";
  EXPECT_TRUE(buffer.expired()) << "the last reference to the buffer is gone";
}

// A stream error is written to standard error once per report and neither stops nor releases the
// stream, so later blocks are still recorded.
TEST(AudioStreamError, PrintsOneLineAndTheCaptureGoesOn) {
  FakeCapture fake;
  auto cap = start_capture(fake);
  ASSERT_TRUE(cap.has_value());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(fake.report_error("Entity killed"));
  ASSERT_TRUE(fake.report_error("Entity killed"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "audio stream error: Entity killed\naudio stream error: Entity killed\n");
  EXPECT_EQ(fake.streams_alive(), 1);
  EXPECT_TRUE(fake.deliver<float>({0.5f}));
  auto wav = stop_to_wav(std::move(*cap));
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(data_of(*wav), std::vector<int16_t>{16383});
}

}  // namespace
}  // namespace qm
