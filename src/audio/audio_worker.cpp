#include "audio/audio_worker.h"

#include <cstdio>
#include <string>
#include <utility>

#include "audio/mic_capture.h"

namespace qm {

void audio_worker_loop(AudioReceiver rx, std::shared_ptr<std::atomic<bool>> recording,
                       AudioCaptureFacility& facility) {
  // The current capture; held by pointer (an optional here trips a false g++ 12 warning).
  std::unique_ptr<MicCapture> current;
  while (auto cmd = rx.recv()) {
    switch (cmd->kind) {
      case AudioCmd::Kind::Start: {
        if (current) break;  // the running capture goes on
        auto started = start_capture(facility);
        if (!started) {
          const std::string line = "mic start error: " + started.error() + "\n";
          std::fwrite(line.data(), 1, line.size(), stderr);
          recording->store(false);
          if (cmd->on_start_error) cmd->on_start_error(started.error());
          break;
        }
        current = std::make_unique<MicCapture>(std::move(*started));
        // Set only once the capture is stored: whoever reads true finds a capture here.
        recording->store(true);
        break;
      }
      case AudioCmd::Kind::Stop: {
        recording->store(false);
        WavResult result = std::unexpected(std::string("not recording"));
        if (current) {
          std::unique_ptr<MicCapture> capture = std::move(current);
          result = stop_to_wav(std::move(*capture));
        }
        // A requester that is gone no longer wants the answer.
        if (cmd->reply) cmd->reply->send(std::move(result));
        cmd->reply.reset();
        break;
      }
      case AudioCmd::Kind::Cancel:
        recording->store(false);
        current.reset();
        break;
    }
  }
  // Nobody can ask for this capture any more; the flag goes false before it is released.
  if (current) recording->store(false);
  current.reset();
}

void audio_worker_loop(AudioReceiver rx, std::shared_ptr<std::atomic<bool>> recording) {
  audio_worker_loop(std::move(rx), std::move(recording), default_audio_capture());
}

}  // namespace qm
