/*
 * Delivers transcribed text in two ways. copy_to_clipboard places the text on the clipboard
 * through a clipboard owner, using ClipboardWriter's retries. paste_clipboard synthesises
 * Control+V. Both get their owner or synthesiser from the facilities that tests may set under
 * g_mu, and fall back to the system's own when the matching function is empty.
 */
#include "lib/clipboard.h"

#include <iostream>
#include <mutex>
#include <thread>

namespace qm {
namespace {

std::mutex g_mu;
DeliveryFacilities g_facilities;

// Hands back a copy, so callers use the facilities outside the lock.
DeliveryFacilities facilities() {
  std::lock_guard lk(g_mu);
  return g_facilities;
}

}  // namespace

std::string clipboard_error_text(ClipboardError e) {
  return e == ClipboardError::Failed ? "Could not place the specified text to the clipboard" : "";
}

std::expected<void, ClipboardError> ClipboardWriter::write(std::string text) const {
  if (!owner) return std::unexpected(ClipboardError::Failed);
  // The text is made shared once, so every attempt passes the same string.
  auto shared = std::make_shared<const std::string>(std::move(text));
  // An error from try_take ends at once with Failed. A false result means the clipboard is held
  // elsewhere, so the writer pauses kRetryPause and tries again. No pause follows the sixth
  // attempt; a sixth refusal gives Occupied.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto taken = owner->try_take(shared);
    if (!taken) return std::unexpected(ClipboardError::Failed);
    if (*taken) return {};
    if (attempt < kAttempts) {
      if (sleep)
        sleep(kRetryPause);
      else
        std::this_thread::sleep_for(kRetryPause);
    }
  }
  return std::unexpected(ClipboardError::Occupied);
}

std::expected<void, ClipboardError> copy_to_clipboard(std::string text) {
  auto f = facilities();
  auto owner = f.owner ? f.owner() : clipboard::system_owner();
  if (!owner) return std::unexpected(ClipboardError::Failed);
  return ClipboardWriter{*owner, {}}.write(std::move(text));
}

void paste_clipboard() {
  auto f = facilities();
  auto synth = f.synth ? f.synth() : keyboard::open_synth();
  if (!synth) {
    std::cerr << "paste error: " << synth.error() << "\n";
    return;
  }
  // Each step is tried whatever the previous one gave; the synthesiser lets go of anything
  // still held when it is released.
  (*synth)->release_held_modifiers();
  (*synth)->modifier(keyboard::Synth::Modifier::Control, true);
  (*synth)->click(U'v');
  (*synth)->modifier(keyboard::Synth::Modifier::Control, false);
}

void set_delivery_facilities_for_tests(DeliveryFacilities f) {
  std::lock_guard lk(g_mu);
  g_facilities = std::move(f);
}

}  // namespace qm
