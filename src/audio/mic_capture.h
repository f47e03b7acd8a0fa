#pragma once
// Microphone capture into a shared float buffer, and the mono 16-bit PCM WAV made from it.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_capture.h"

namespace qm {

// Interleaved samples as the device delivers them, nominally -1.0..1.0. Shared by the capture
// and the stream's data callback.
struct SampleBuffer {
  std::mutex mu;
  std::vector<float> samples;
};

// One running capture, owned by the audio worker. Moved, never copied.
struct MicCapture {
  std::unique_ptr<AudioInputStream> stream;
  std::shared_ptr<SampleBuffer> samples;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;

  MicCapture() = default;
  MicCapture(std::unique_ptr<AudioInputStream> s, std::shared_ptr<SampleBuffer> b, uint32_t rate,
             uint16_t ch)
      : stream(std::move(s)), samples(std::move(b)), sample_rate(rate), channels(ch) {}
  MicCapture(MicCapture&&) noexcept = default;
  MicCapture& operator=(MicCapture&&) noexcept = default;
  MicCapture(const MicCapture&) = delete;
  MicCapture& operator=(const MicCapture&) = delete;
  // The stream goes first, so no block arrives while the buffer reference is dropped.
  ~MicCapture() { stream.reset(); }
};

// Opens the facility's default input device in its default configuration and starts it.
std::expected<MicCapture, std::string> start_capture(AudioCaptureFacility& facility);
std::expected<MicCapture, std::string> start_capture();

// Data callbacks: append one block, converted to float.
void on_samples_i16(SampleBuffer& buffer, std::span<const int16_t> block);
void on_samples_u16(SampleBuffer& buffer, std::span<const uint16_t> block);
void on_samples_f32(SampleBuffer& buffer, std::span<const float> block);
// Error callback: one "audio stream error: " line; the capture goes on.
void on_stream_error(const StreamError& error);

// Stops the capture and encodes channel 0 of what it collected as a mono 16-bit PCM WAV file.
std::expected<std::vector<uint8_t>, std::string> stop_to_wav(MicCapture capture);

// The encoder alone: channel 0 of interleaved samples (step = channels, 1 when 0).
std::expected<std::vector<uint8_t>, std::string> encode_wav(std::span<const float> samples,
                                                            uint16_t channels,
                                                            uint32_t sample_rate);
// One sample as the encoder writes it: clamped, scaled by 32767, truncated; NaN gives 0.
int16_t wav_sample(float s);

}  // namespace qm
