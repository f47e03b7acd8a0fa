#pragma once
// The audio worker: the one thread that owns the microphone. It takes Start, Stop and Cancel
// from its queue, one at a time, and is the only writer of the shared recording flag.
#include <atomic>
#include <memory>

#include "audio/audio_cmd.h"
#include "platform/audio_capture.h"

namespace qm {

// Runs until every sender of the queue is gone (and the queue is empty).
void audio_worker_loop(AudioReceiver rx, std::shared_ptr<std::atomic<bool>> recording,
                       AudioCaptureFacility& facility);
// The same on the platform's default capture facility.
void audio_worker_loop(AudioReceiver rx, std::shared_ptr<std::atomic<bool>> recording);

}  // namespace qm
