#include "lib/flow.h"

#include <chrono>
#include <thread>

#include "lib/clipboard.h"
#include "lib/service_client.h"
#include "lib/settings.h"
#include "lib/status.h"
#include "lib/token_store.h"

namespace qm {
namespace {

// Leaves the clipboard owner time to be asked for the text before the target reads it.
constexpr std::chrono::milliseconds kPasteDelay{150};

std::unexpected<std::string> failed(const AppHandle& app, std::string error) {
  set_status_owned(app, "error", "Error: " + error);
  return std::unexpected(std::move(error));
}

}  // namespace

std::expected<TranscribeResponse, std::string> stop_and_transcribe(const AppHandle& app,
                                                                   const AppState& state) {
  if (!state.recording || !state.recording->load()) return std::unexpected("not recording");
  set_status(app, "transcribing", "Transcribing…");

  WavResult answer;
  {
    auto [reply, wait] = make_oneshot<WavResult>();
    // An undelivered message comes back and is dropped here, with the reply it carries.
    if (!state.tx.send(AudioCmd::stop(std::move(reply))))
      return failed(app, "audio worker unavailable");
    auto got = wait.recv();
    if (!got) return failed(app, "audio worker dropped");
    answer = std::move(*got);
  }
  if (!answer) return failed(app, std::move(answer.error()));

  Settings settings = load_settings(app);
  auto token = read_token(app);
  if (!token || token->empty()) {
    set_status(app, "error", "Sign in first");
    return std::unexpected("not signed in");
  }

  auto response = transcribe(settings.apiBaseUrl, *token, settings.language, settings.initialPrompt,
                             std::move(*answer));
  if (!response) return failed(app, std::move(response.error()));

  // A clipboard that cannot be written does not stop the delivery.
  (void)copy_to_clipboard(response->text);
  if (settings.autoPaste && !response->text.empty()) {
    std::this_thread::sleep_for(kPasteDelay);
    paste_clipboard();
    set_status_owned(app, "idle", "Pasted: " + preview_text(response->text));
  } else {
    set_status_owned(app, "idle", "Copied: " + preview_text(response->text));
  }
  return response;
}

std::string preview_text(const std::string& text) {
  constexpr size_t kMax = 40;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Count scalar values by their lead bytes; cut before the 41st.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == kMax)
      return text.substr(0, i) + "…";
  }
  return text;
}

}  // namespace qm
