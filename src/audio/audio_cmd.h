#pragma once
// Messages to the audio worker.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/channel.h"

namespace qm {

// The answer to Stop: the complete WAV file, or an error text.
using WavResult = std::expected<std::vector<uint8_t>, std::string>;

// Told, on the worker's thread, the error's text of a Start whose capture could not start.
using OnStartError = std::function<void(const std::string& error)>;

struct AudioCmd {
  enum class Kind { Start, Stop, Cancel };
  Kind kind;
  // Present on Stop only: where the worker sends its one answer.
  std::optional<OneShotSender<WavResult>> reply;
  // Start only, may be empty: the sender's way to hear of a failed start.
  OnStartError on_start_error;

  static AudioCmd start(OnStartError on_error = {}) {
    return {Kind::Start, std::nullopt, std::move(on_error)};
  }
  static AudioCmd cancel() { return {Kind::Cancel, std::nullopt, {}}; }
  static AudioCmd stop(OneShotSender<WavResult> reply) {
    return {Kind::Stop, std::move(reply), {}};
  }
};

using AudioSender = Sender<AudioCmd>;
using AudioReceiver = Receiver<AudioCmd>;

}  // namespace qm
