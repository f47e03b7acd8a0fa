#include "audio/mic_capture.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// 16-bit samples, little-endian.
void append_samples(std::vector<uint8_t>& out, const int16_t* v, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(v);
    out.insert(out.end(), bytes, bytes + 2 * n);
  } else {
    for (size_t i = 0; i < n; ++i) {
      const auto u = static_cast<uint16_t>(v[i]);
      out.push_back(static_cast<uint8_t>(u));
      out.push_back(static_cast<uint8_t>(u >> 8));
    }
  }
}

#if defined(__SSE2__)
// wav_sample on four samples. Scaling before clamping gives the same values (beyond +-1 the
// product lies beyond +-32767 too); maxps/minps with the bound first keep a NaN, which the
// mask then turns into 0.
inline __m128i wav_samples4(__m128 x) {
  x = _mm_mul_ps(x, _mm_set1_ps(32767.0f));
  x = _mm_max_ps(_mm_set1_ps(-32767.0f), x);
  x = _mm_min_ps(_mm_set1_ps(32767.0f), x);
  x = _mm_and_ps(x, _mm_cmpeq_ps(x, x));
  return _mm_cvttps_epi32(x);
}
#endif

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

  auto stream = (*device)->build_input_stream(stream_config, std::move(on_data),
                                              [](const StreamError& e) { on_stream_error(e); });
  if (!stream) return std::unexpected(stream.error());
  if (auto started = (*stream)->play(); !started) return std::unexpected(started.error());

  return MicCapture(std::move(*stream), std::move(buffer), config->sample_rate, config->channels);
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

namespace {

// Channel 0 of n frames that start `step` samples apart in `in` (the last may be partial).
void convert_frames(std::span<const float> in, size_t step, size_t n, int16_t* out) {
  size_t f = 0;
#if defined(__SSE2__)
  // Eight frames at a time while they lie wholly inside the buffer (mono and stereo, the
  // formats microphones deliver).
  const float* p = in.data();
  if (step == 1) {
    for (; f + 8 <= n; f += 8) {
      const __m128i a = wav_samples4(_mm_loadu_ps(p + f));
      const __m128i b = wav_samples4(_mm_loadu_ps(p + f + 4));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + f), _mm_packs_epi32(a, b));
    }
  } else if (step == 2) {
    for (; f + 8 <= n && 2 * (f + 8) <= in.size(); f += 8) {
      const float* q = p + 2 * f;
      const __m128 l0 =
          _mm_shuffle_ps(_mm_loadu_ps(q), _mm_loadu_ps(q + 4), _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 l1 =
          _mm_shuffle_ps(_mm_loadu_ps(q + 8), _mm_loadu_ps(q + 12), _MM_SHUFFLE(2, 0, 2, 0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + f),
                       _mm_packs_epi32(wav_samples4(l0), wav_samples4(l1)));
    }
  }
#endif
  for (; f < n; ++f) out[f] = wav_sample(in[f * step]);
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> encode_wav(std::span<const float> samples,
                                                            uint16_t channels,
                                                            uint32_t sample_rate) {
  const size_t step = channels == 0 ? 1 : channels;
  const size_t frames = (samples.size() + step - 1) / step;
  const uint64_t data_bytes = 2ull * frames;
  if (data_bytes > kMaxDataBytes)
    return std::unexpected(std::string("recording too long for a WAV file"));

  // The header goes first with both sizes 0; the samples follow in blocks appended to the
  // reserved array (no zero-filling pass over it).
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + data_bytes);
  uint8_t h[kHeaderSize];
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
  out.insert(out.end(), h, h + kHeaderSize);

  // Converted in blocks through a small array, appended to the reserved bytes.
  constexpr size_t kBlock = 1024;
  int16_t block[kBlock];
  for (size_t f = 0; f < frames; f += kBlock) {
    const size_t n = std::min(kBlock, frames - f);
    convert_frames(samples.subspan(f * step), step, n, block);
    append_samples(out, block, n);
  }

  const auto d32 = static_cast<uint32_t>(data_bytes);
  put_u32(out.data() + 4, 36 + d32);
  put_u32(out.data() + 40, d32);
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
