#pragma once
// Messages to the audio worker.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "audio/channel.h"

namespace qm {

// The answer to Stop: the complete WAV file, or an error text.
using WavResult = std::expected<std::vector<uint8_t>, std::string>;

struct AudioCmd {
  enum class Kind { Start, Stop, Cancel };
  Kind kind;
  // Present on Stop only: where the worker sends its one answer.
  std::optional<OneShotSender<WavResult>> reply;

  static AudioCmd start() { return {Kind::Start, std::nullopt}; }
  static AudioCmd cancel() { return {Kind::Cancel, std::nullopt}; }
  static AudioCmd stop(OneShotSender<WavResult> reply) { return {Kind::Stop, std::move(reply)}; }
};

using AudioSender = Sender<AudioCmd>;
using AudioReceiver = Receiver<AudioCmd>;

}  // namespace qm
