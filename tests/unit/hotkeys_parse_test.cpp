/*
 * Checks parse_hotkey, which turns text such as 'Ctrl+Alt+R' into modifier bits and a KeyCode, and
 * the id and description built from the result. Accepted texts are modifiers followed by exactly
 * one key, joined by '+', with names matched regardless of letter case and a repeated modifier
 * counted once. The id packs the modifier bits above the key's enum position, so different
 * spellings of one combination give one id.
 */
#include <gtest/gtest.h>

#include "platform/hotkeys.h"

namespace qm {
namespace {

using namespace hotkey_mods;

// One accepted text with the modifier bits and key it must give.
struct Valid {
  std::string text;
  uint32_t mods;
  KeyCode key;
};

// Aliases are checked here: CmdOrCtrl and CommandOrControl give kControl, Option gives kAlt, Cmd,
// Command and Super give kSuper; keys may be named by their code name, by a short form (Esc, Down,
// Num7, NumPlus) or, for punctuation, by the character itself.
TEST(HotkeyParse, ValidTexts) {
  const std::vector<Valid> cases = {
      {"F9", 0, KeyCode::F9},
      {"f9", 0, KeyCode::F9},
      {"Ctrl+Alt+R", kControl | kAlt, KeyCode::KeyR},
      {"ctrl + alt + r", kControl | kAlt, KeyCode::KeyR},
      {"SUPER+SPACE", kSuper, KeyCode::Space},
      {"Control+Control+Shift+KeyA", kControl | kShift, KeyCode::KeyA},
      {"CmdOrCtrl+F24", kControl, KeyCode::F24},
      {"commandorcontrol+F13", kControl, KeyCode::F13},
      {"Option+Cmd+Command+1", kAlt | kSuper, KeyCode::Digit1},
      {"Shift+Digit0", kShift, KeyCode::Digit0},
      {"`", 0, KeyCode::Backquote},
      {"\\", 0, KeyCode::Backslash},
      {"Alt+[", kAlt, KeyCode::BracketLeft},
      {"Alt+BracketRight", kAlt, KeyCode::BracketRight},
      {"Ctrl+,", kControl, KeyCode::Comma},
      {"Ctrl+=", kControl, KeyCode::Equal},
      {"Ctrl+-", kControl, KeyCode::Minus},
      {"Ctrl+.", kControl, KeyCode::Period},
      {"Ctrl+'", kControl, KeyCode::Quote},
      {"Ctrl+;", kControl, KeyCode::Semicolon},
      {"Ctrl+/", kControl, KeyCode::Slash},
      {"Esc", 0, KeyCode::Escape},
      {"escape", 0, KeyCode::Escape},
      {"Down", 0, KeyCode::ArrowDown},
      {"ArrowUp", 0, KeyCode::ArrowUp},
      {"Left", 0, KeyCode::ArrowLeft},
      {"RIGHT", 0, KeyCode::ArrowRight},
      {"PauseBreak", 0, KeyCode::Pause},
      {"PrintScreen", 0, KeyCode::PrintScreen},
      {"ScrollLock", 0, KeyCode::ScrollLock},
      {"NumLock", 0, KeyCode::NumLock},
      {"CapsLock", 0, KeyCode::CapsLock},
      {"Backspace", 0, KeyCode::Backspace},
      {"Enter", 0, KeyCode::Enter},
      {"Tab", 0, KeyCode::Tab},
      {"Delete", 0, KeyCode::Delete},
      {"Insert", 0, KeyCode::Insert},
      {"Home", 0, KeyCode::Home},
      {"End", 0, KeyCode::End},
      {"PageUp", 0, KeyCode::PageUp},
      {"PageDown", 0, KeyCode::PageDown},
      {"Num7", 0, KeyCode::Numpad7},
      {"Numpad0", 0, KeyCode::Numpad0},
      {"NumPlus", 0, KeyCode::NumpadAdd},
      {"NumpadPlus", 0, KeyCode::NumpadAdd},
      {"NumAdd", 0, KeyCode::NumpadAdd},
      {"NumDecimal", 0, KeyCode::NumpadDecimal},
      {"NumDivide", 0, KeyCode::NumpadDivide},
      {"NumEnter", 0, KeyCode::NumpadEnter},
      {"NumEqual", 0, KeyCode::NumpadEqual},
      {"NumMultiply", 0, KeyCode::NumpadMultiply},
      {"NumSubtract", 0, KeyCode::NumpadSubtract},
      {"MediaPlayPause", 0, KeyCode::MediaPlayPause},
      {"MediaPlay", 0, KeyCode::MediaPlay},
      {"MediaPause", 0, KeyCode::MediaPause},
      {"MediaStop", 0, KeyCode::MediaStop},
      {"MediaTrackNext", 0, KeyCode::MediaTrackNext},
      {"MediaTrackPrev", 0, KeyCode::MediaTrackPrevious},
      {"VolumeUp", 0, KeyCode::AudioVolumeUp},
      {"AudioVolumeDown", 0, KeyCode::AudioVolumeDown},
      {"VolumeMute", 0, KeyCode::AudioVolumeMute},
      // Unicode white space around parts of a combination is removed.
      {"\u00a0Ctrl\u3000+\tF2\u2003", kControl, KeyCode::F2},
      // Case is ignored beyond ASCII too: the long s upper-cases to S.
      {"\u017Fhift+A", kShift, KeyCode::KeyA},
  };
  for (const auto& c : cases) {
    auto hk = parse_hotkey(c.text);
    ASSERT_TRUE(hk) << c.text << ": " << hk.error();
    EXPECT_EQ(hk->mods, c.mods) << c.text;
    EXPECT_EQ(hk->key, c.key) << c.text;
  }
}

// Rejected: a key before a modifier, modifiers with no key, two keys, empty parts from extra '+',
// F numbers outside F1 to F24, non-ASCII key letters, invalid UTF-8, an embedded NUL or newline,
// 'Win', 'Plus', and very long inputs.
TEST(HotkeyParse, InvalidTexts) {
  const std::vector<std::string> cases = {
      "",
      " ",
      "R+Ctrl",
      "Ctrl+Alt",
      "Ctrl",
      "Win+R",
      " F9",
      "F9 ",
      "\tF9",
      "Ctrl+",
      "+F9",
      "+",
      "++",
      "Ctrl++F9",
      "Ctrl+ +F9",
      "F9+F10",
      "Ctrl+A+B",
      "F25",
      "F0",
      "Key",
      "KeyAA",
      "Numpad10",
      "Plus",
      "Ctrl+Ä",
      "Ctrl+\xff\xfe",
      "\xC3",
      "Ctrl+\xE2\x80",
      "F9\n",
      std::string("F\0"
                  "9",
                  3),
      std::string(100000, 'A'),
      std::string(50000, '+'),
      "Ctrl+" + std::string(10000, ' ') + "+F9",
  };
  for (const auto& text : cases) {
    // Only the first 40 characters of each input are printed, so the long cases stay readable.
    EXPECT_FALSE(parse_hotkey(text)) << "[" << text.substr(0, 40) << "]";
  }
}

// id() puts the modifier bits from bit 16 up and the key's enum position in the low bits, as the
// Shift+Super+A check spells out, so one combination gives one id whatever its spelling, and
// distinct keys give distinct ids.
TEST(HotkeyId, ModifierBitsAndKeyPositions) {
  EXPECT_EQ(parse_hotkey("Control+Alt+S")->id(), 589861u);
  EXPECT_EQ((HotKey{kControl | kAlt, KeyCode::KeyS}.id()), 589861u);
  // Same combination, same id, whatever the spelling.
  EXPECT_EQ(parse_hotkey("alt + ctrl + keys")->id(), 589861u);
  EXPECT_EQ(parse_hotkey("F9")->id(), static_cast<uint32_t>(KeyCode::F9));
  EXPECT_EQ(parse_hotkey("Shift+Super+A")->id(),
            ((kShift | kSuper) << 16) | static_cast<uint32_t>(KeyCode::KeyA));
  // Positions follow the UI Events `code` order.
  EXPECT_EQ(static_cast<int>(KeyCode::Backquote), 0);
  EXPECT_EQ(static_cast<int>(KeyCode::Digit0), 5);
  EXPECT_EQ(static_cast<int>(KeyCode::KeyA), 19);
  EXPECT_EQ(key_code_name(KeyCode::KeyS), "KeyS");
  EXPECT_EQ(key_code_name(KeyCode::F9), "F9");
  EXPECT_EQ(key_code_name(KeyCode::MediaPause), "MediaPause");
  // Distinct keys never share an id.
  EXPECT_NE(parse_hotkey("F8")->id(), parse_hotkey("F9")->id());
  // Num1 and 1 name different keys, Numpad1 and Digit1, so their ids differ.
  EXPECT_NE(parse_hotkey("Num1")->id(), parse_hotkey("1")->id());
}

// description() names the modifiers joined by ' | ', or NONE when there are none, then the key's
// code name and the id; F9 alone has no modifier bits, so its id is just its enum position, 123.
TEST(HotkeyDescription, NamesModifiersKeyAndId) {
  EXPECT_EQ(parse_hotkey("Ctrl+Alt+S")->description(),
            "HotKey { mods: CONTROL | ALT, key: KeyS, id: 589861 }");
  EXPECT_EQ(parse_hotkey("F9")->description(), "HotKey { mods: NONE, key: F9, id: 123 }");
}

}  // namespace
}  // namespace qm
