#pragma once
// The system clipboard, as the program's own side of it: the program becomes the owner of
// the clipboard and serves a text to whoever pastes, from a thread and display connection of
// its own, so that a paste is served while the caller's thread is busy.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace qm::clipboard {

class Owner {
 public:
  virtual ~Owner() = default;
  // One attempt to become the owner of the clipboard, serving `text` (UTF-8) from then on.
  // true: the clipboard holds the text. false: another client holds on to the clipboard for
  // now (try again). Error: the clipboard cannot be reached at all (its reason).
  virtual std::expected<bool, std::string> try_take(std::shared_ptr<const std::string> text) = 0;
};

// The process's one owner on the X display of $DISPLAY, made at the first call; the error
// says why there is none (no display, say). Later calls return the same owner; after a failure
// the next call tries again.
std::expected<std::shared_ptr<Owner>, std::string> system_owner();

// For the end of the program: the clipboard text that the process's owner still serves would go
// with the process, so it is handed to the desktop's clipboard manager, which then serves it.
// Returns at once when the process serves no text or no clipboard manager runs; otherwise waits
// at most `limit` for the manager, serving its requests meanwhile. True: the manager has it.
bool hand_over_to_manager(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace qm::clipboard
