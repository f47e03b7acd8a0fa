#pragma once
// Delivery of the transcribed text: the clipboard writer and the synthesised Control+V.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/clipboard.h"
#include "platform/keyboard.h"

namespace qm {

enum class ClipboardError {
  Occupied,  // another client kept the clipboard through every attempt
  Failed,    // the text could not be placed; see clipboard_error_text
};
// "" for Occupied; "Could not place the specified text to the clipboard" for Failed.
std::string clipboard_error_text(ClipboardError e);

// Places a text on the clipboard through an owner: six attempts, 5 ms apart.
struct ClipboardWriter {
  static constexpr int kAttempts = 6;
  static constexpr std::chrono::milliseconds kRetryPause{5};

  std::shared_ptr<clipboard::Owner> owner;
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps

  std::expected<void, ClipboardError> write(std::string text) const;
};

// The text (UTF-8) on the system clipboard.
std::expected<void, ClipboardError> copy_to_clipboard(std::string text);
// Control+V to the focused application; failures end in a line on standard error at most.
void paste_clipboard();

// Tests: stand-ins for the system's clipboard owner and keyboard; empty functions restore the
// system's own.
struct DeliveryFacilities {
  std::function<std::expected<std::shared_ptr<clipboard::Owner>, std::string>()> owner;
  std::function<std::expected<std::unique_ptr<keyboard::Synth>, std::string>()> synth;
};
void set_delivery_facilities_for_tests(DeliveryFacilities f);

}  // namespace qm
