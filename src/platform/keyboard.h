#pragma once
// A keyboard-input synthesiser: key presses sent to the focused application as if typed.
#include <expected>
#include <memory>
#include <string>

namespace qm::keyboard {

class Synth {
 public:
  enum class Modifier { Control };
  // Releases every key that it still holds down.
  virtual ~Synth() = default;
  // Releases the modifier keys (Shift, Control, Alt, Super...) that are down right now, such
  // as those of a hotkey the user still holds; they would turn a synthesised key into
  // another shortcut. False when a release could not be sent.
  virtual bool release_held_modifiers() = 0;
  virtual bool modifier(Modifier m, bool down) = 0;
  // A press and release of the key that types `c` in the active keyboard layout. Without such
  // a key a spare one is given the character for the click.
  virtual bool click(char32_t c) = 0;
};

// A synthesiser on the X display of $DISPLAY (XTest). The error says why there is none.
std::expected<std::unique_ptr<Synth>, std::string> open_synth();

}  // namespace qm::keyboard
