#pragma once
// The managed application state shared by the commands, the hotkey listener and the flow.
#include <atomic>
#include <memory>

#include "audio/audio_cmd.h"

namespace qm {

struct AppState {
  AudioSender tx;                                // the queue to the audio worker
  std::shared_ptr<std::atomic<bool>> recording;  // written only by the audio worker
};

}  // namespace qm
