#pragma once
// Audio capture facility: the default input device, its default configuration and an input
// stream that delivers blocks of interleaved samples on the facility's own capture thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

namespace qm {

// Sample formats a device may report. Capture accepts I16, U16 and F32.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// The facility's short name of a format ("I16", "F32", ...).
inline std::string sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I24:
      return "I24";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  return "unknown";
}

// A device's default input configuration.
struct InputConfig {
  SampleFormat format = SampleFormat::F32;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
};

// What a stream is built with: the facility picks its own buffer size.
struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
};

// One data callback per accepted sample type; the alternative chosen is the stream's format.
using DataCallback = std::variant<std::function<void(std::span<const int16_t>)>,
                                  std::function<void(std::span<const uint16_t>)>,
                                  std::function<void(std::span<const float>)>>;

// An error reported by a running stream (device gone, server gone), in the facility's words.
struct StreamError {
  std::string text;
};
using ErrorCallback = std::function<void(const StreamError&)>;

// A built input stream. Destroying it stops the capture and returns only once no callback can
// run any more; the callbacks (and what they hold) are released by then.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  virtual std::expected<void, std::string> play() = 0;
};

class AudioInputDevice {
 public:
  virtual ~AudioInputDevice() = default;
  virtual std::expected<InputConfig, std::string> default_input_config() = 0;
  virtual std::expected<std::unique_ptr<AudioInputStream>, std::string> build_input_stream(
      const StreamConfig& config, DataCallback on_data, ErrorCallback on_error) = 0;
};

class AudioCaptureFacility {
 public:
  virtual ~AudioCaptureFacility() = default;
  // The default input device; nullptr when there is none. An error when the facility itself
  // is unavailable (for instance no sound server running).
  virtual std::expected<std::unique_ptr<AudioInputDevice>, std::string> default_input_device() = 0;
};

// The platform's facility (on Linux the sound server's default source). Lives for the process.
AudioCaptureFacility& default_audio_capture();

}  // namespace qm
