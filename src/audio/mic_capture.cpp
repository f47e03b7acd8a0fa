#include "audio/mic_capture.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace qm {

namespace {

// Appends one block under the lock with a single reservation.
template <typename S, typename Convert>
void append_block(SampleBuffer& buffer, std::span<const S> block, Convert convert) {
  std::lock_guard lk(buffer.mu);
  auto& out = buffer.samples;
  const size_t base = out.size();
  out.resize(base + block.size());
  float* dst = out.data() + base;
  for (size_t i = 0; i < block.size(); ++i) dst[i] = convert(block[i]);
}

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr size_t kHeaderSize = 44;
// The RIFF size field holds 36 + D in 32 bits.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;

}  // namespace

void on_samples_i16(SampleBuffer& buffer, std::span<const int16_t> block) {
  append_block(buffer, block, [](int16_t s) { return static_cast<float>(s) / 32768.0f; });
}

void on_samples_u16(SampleBuffer& buffer, std::span<const uint16_t> block) {
  append_block(buffer, block,
               [](uint16_t s) { return (static_cast<float>(s) - 32768.0f) / 32768.0f; });
}

void on_samples_f32(SampleBuffer& buffer, std::span<const float> block) {
  if (block.empty()) return;
  std::lock_guard lk(buffer.mu);
  buffer.samples.insert(buffer.samples.end(), block.begin(), block.end());
}

void on_stream_error(const StreamError& error) {
  const std::string line = "audio stream error: " + error.text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::expected<MicCapture, std::string> start_capture(AudioCaptureFacility& facility) {
  auto device = facility.default_input_device();
  if (!device) return std::unexpected(device.error());
  if (!*device) return std::unexpected(std::string("no default input device"));

  auto config = (*device)->default_input_config();
  if (!config) return std::unexpected(config.error());
  const StreamConfig stream_config{config->channels, config->sample_rate};

  auto buffer = std::make_shared<SampleBuffer>();
  DataCallback on_data;
  switch (config->format) {
    case SampleFormat::I16:
      on_data = [buffer](std::span<const int16_t> b) { on_samples_i16(*buffer, b); };
      break;
    case SampleFormat::U16:
      on_data = [buffer](std::span<const uint16_t> b) { on_samples_u16(*buffer, b); };
      break;
    case SampleFormat::F32:
      on_data = [buffer](std::span<const float> b) { on_samples_f32(*buffer, b); };
      break;
    default:
      return std::unexpected("unsupported sample format: " + sample_format_name(config->format));
  }

  auto stream = (*device)->build_input_stream(
      stream_config, std::move(on_data), [](const StreamError& e) { on_stream_error(e); });
  if (!stream) return std::unexpected(stream.error());
  if (auto started = (*stream)->play(); !started) return std::unexpected(started.error());

  return MicCapture(std::move(*stream), std::move(buffer), config->sample_rate,
                    config->channels);
}

std::expected<MicCapture, std::string> start_capture() {
  return start_capture(default_audio_capture());
}

int16_t wav_sample(float s) {
  if (std::isnan(s)) return 0;
  if (s < -1.0f) s = -1.0f;
  if (s > 1.0f) s = 1.0f;
  // Within -32767..32767 after the clamp, so the truncating conversion cannot overflow.
  return static_cast<int16_t>(s * 32767.0f);
}

std::expected<std::vector<uint8_t>, std::string> encode_wav(std::span<const float> samples,
                                                            uint16_t channels,
                                                            uint32_t sample_rate) {
  const size_t step = channels == 0 ? 1 : channels;
  const size_t frames = (samples.size() + step - 1) / step;
  const uint64_t data_bytes = 2ull * frames;
  if (data_bytes > kMaxDataBytes)
    return std::unexpected(std::string("recording too long for a WAV file"));

  std::vector<uint8_t> out(kHeaderSize + data_bytes);
  uint8_t* h = out.data();
  std::memcpy(h + 0, "RIFF", 4);
  put_u32(h + 4, 0);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);  // PCM
  put_u16(h + 22, 1);  // mono
  put_u32(h + 24, sample_rate);
  put_u32(h + 28, sample_rate * 2u);
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, 0);

  uint8_t* d = h + kHeaderSize;
  const float* src = samples.data();
  for (size_t f = 0; f < frames; ++f) {
    const auto v = static_cast<uint16_t>(wav_sample(src[f * step]));
    d[2 * f] = static_cast<uint8_t>(v);
    d[2 * f + 1] = static_cast<uint8_t>(v >> 8);
  }

  const auto d32 = static_cast<uint32_t>(data_bytes);
  put_u32(h + 4, 36 + d32);
  put_u32(h + 40, d32);
  return out;
}

std::expected<std::vector<uint8_t>, std::string> stop_to_wav(MicCapture capture) {
  // No block is delivered after the stream is gone, so the copy sees the whole capture.
  capture.stream.reset();
  std::vector<float> copy;
  if (capture.samples) {
    std::lock_guard lk(capture.samples->mu);
    copy = capture.samples->samples;
  }
  capture.samples.reset();
  return encode_wav(copy, capture.channels, capture.sample_rate);
}

}  // namespace qm
