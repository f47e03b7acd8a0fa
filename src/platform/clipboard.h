#pragma once
// The system clipboard, as the program's own side of it: the program becomes the owner of
// the clipboard and serves a text to whoever pastes, from a thread and display connection of
// its own, so that a paste is served while the caller's thread is busy.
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

}  // namespace qm::clipboard
