/*
 * Turns hotkey texts such as "Ctrl+Alt+R" into HotKey values and names keys for display. Lookups
 * go through two tables built on first use, one of key names and one of modifier words, both keyed
 * by upper case. parse_hotkey splits the text on '+', trims each part of Unicode white space,
 * upper-cases it without regard to locale and matches it first as a modifier, then as the key. The
 * small UTF-8 helpers serve that trimming and upper-casing, and key_code_name and description read
 * key names by enum position.
 */
#include "platform/hotkeys.h"

#include <array>
#include <unordered_map>
#include <vector>

namespace qm {

namespace {

// Names of the KeyCode values, in enum order.
constexpr std::array kCodeNames = {
    "Backquote",
    "Backslash",
    "BracketLeft",
    "BracketRight",
    "Comma",
    "Digit0",
    "Digit1",
    "Digit2",
    "Digit3",
    "Digit4",
    "Digit5",
    "Digit6",
    "Digit7",
    "Digit8",
    "Digit9",
    "Equal",
    "IntlBackslash",
    "IntlRo",
    "IntlYen",
    "KeyA",
    "KeyB",
    "KeyC",
    "KeyD",
    "KeyE",
    "KeyF",
    "KeyG",
    "KeyH",
    "KeyI",
    "KeyJ",
    "KeyK",
    "KeyL",
    "KeyM",
    "KeyN",
    "KeyO",
    "KeyP",
    "KeyQ",
    "KeyR",
    "KeyS",
    "KeyT",
    "KeyU",
    "KeyV",
    "KeyW",
    "KeyX",
    "KeyY",
    "KeyZ",
    "Minus",
    "Period",
    "Quote",
    "Semicolon",
    "Slash",
    "AltLeft",
    "AltRight",
    "Backspace",
    "CapsLock",
    "ContextMenu",
    "ControlLeft",
    "ControlRight",
    "Enter",
    "MetaLeft",
    "MetaRight",
    "ShiftLeft",
    "ShiftRight",
    "Space",
    "Tab",
    "Convert",
    "KanaMode",
    "Lang1",
    "Lang2",
    "Lang3",
    "Lang4",
    "Lang5",
    "NonConvert",
    "Delete",
    "End",
    "Help",
    "Home",
    "Insert",
    "PageDown",
    "PageUp",
    "ArrowDown",
    "ArrowLeft",
    "ArrowRight",
    "ArrowUp",
    "NumLock",
    "Numpad0",
    "Numpad1",
    "Numpad2",
    "Numpad3",
    "Numpad4",
    "Numpad5",
    "Numpad6",
    "Numpad7",
    "Numpad8",
    "Numpad9",
    "NumpadAdd",
    "NumpadBackspace",
    "NumpadClear",
    "NumpadClearEntry",
    "NumpadComma",
    "NumpadDecimal",
    "NumpadDivide",
    "NumpadEnter",
    "NumpadEqual",
    "NumpadHash",
    "NumpadMemoryAdd",
    "NumpadMemoryClear",
    "NumpadMemoryRecall",
    "NumpadMemoryStore",
    "NumpadMemorySubtract",
    "NumpadMultiply",
    "NumpadParenLeft",
    "NumpadParenRight",
    "NumpadStar",
    "NumpadSubtract",
    "Escape",
    "F1",
    "F2",
    "F3",
    "F4",
    "F5",
    "F6",
    "F7",
    "F8",
    "F9",
    "F10",
    "F11",
    "F12",
    "F13",
    "F14",
    "F15",
    "F16",
    "F17",
    "F18",
    "F19",
    "F20",
    "F21",
    "F22",
    "F23",
    "F24",
    "Fn",
    "FnLock",
    "PrintScreen",
    "ScrollLock",
    "Pause",
    "BrowserBack",
    "BrowserFavorites",
    "BrowserForward",
    "BrowserHome",
    "BrowserRefresh",
    "BrowserSearch",
    "BrowserStop",
    "Eject",
    "LaunchApp1",
    "LaunchApp2",
    "LaunchMail",
    "MediaPlayPause",
    "MediaSelect",
    "MediaStop",
    "MediaTrackNext",
    "MediaTrackPrevious",
    "Power",
    "Sleep",
    "AudioVolumeDown",
    "AudioVolumeMute",
    "AudioVolumeUp",
    "WakeUp",
    "MediaPlay",
    "MediaPause",
};
// Holds the array's length to the position of MediaPause plus one; the names must also keep the
// enum's order, since key_code_name indexes by position.
static_assert(kCodeNames.size() == static_cast<size_t>(KeyCode::MediaPause) + 1);

// Steps through runs of consecutive keys: offset(KeyA, 2) is KeyC, meaningful only inside a run
// the enum keeps in order.
KeyCode offset(KeyCode base, int n) { return static_cast<KeyCode>(static_cast<int>(base) + n); }

// Upper-case name -> key, for every name a hotkey text may use.
const std::unordered_map<std::string, KeyCode>& key_names() {
  // Built once on first call and never freed, so the returned reference stays valid to the end of
  // the process.
  static const auto* table = [] {
    auto* m = new std::unordered_map<std::string, KeyCode>();
    // emplace leaves an existing entry in place, so a name added twice keeps its first key.
    auto add = [&](std::initializer_list<const char*> names, KeyCode k) {
      for (const char* n : names) m->emplace(n, k);
    };
    // Each letter is known both bare ("S") and with the code prefix ("KEYS").
    for (int i = 0; i < 26; ++i) {
      std::string letter(1, static_cast<char>('A' + i));
      KeyCode k = offset(KeyCode::KeyA, i);
      m->emplace(letter, k);
      m->emplace("KEY" + letter, k);
    }
    // A bare digit is the main-row key; the NUMPAD and NUM forms give the keypad key, so "NUM5" is
    // Numpad5.
    for (int i = 0; i < 10; ++i) {
      std::string digit(1, static_cast<char>('0' + i));
      m->emplace(digit, offset(KeyCode::Digit0, i));
      m->emplace("DIGIT" + digit, offset(KeyCode::Digit0, i));
      m->emplace("NUMPAD" + digit, offset(KeyCode::Numpad0, i));
      m->emplace("NUM" + digit, offset(KeyCode::Numpad0, i));
    }
    for (int i = 0; i < 24; ++i) {
      // F1..F12 and F13..F24 are consecutive in the enum.
      m->emplace("F" + std::to_string(i + 1), offset(KeyCode::F1, i));
    }
    add({"`", "BACKQUOTE"}, KeyCode::Backquote);
    add({"\\", "BACKSLASH"}, KeyCode::Backslash);
    add({"[", "BRACKETLEFT"}, KeyCode::BracketLeft);
    add({"]", "BRACKETRIGHT"}, KeyCode::BracketRight);
    add({",", "COMMA"}, KeyCode::Comma);
    add({"=", "EQUAL"}, KeyCode::Equal);
    add({"-", "MINUS"}, KeyCode::Minus);
    add({".", "PERIOD"}, KeyCode::Period);
    add({"'", "QUOTE"}, KeyCode::Quote);
    add({";", "SEMICOLON"}, KeyCode::Semicolon);
    add({"/", "SLASH"}, KeyCode::Slash);
    add({"BACKSPACE"}, KeyCode::Backspace);
    add({"CAPSLOCK"}, KeyCode::CapsLock);
    add({"ENTER"}, KeyCode::Enter);
    add({"SPACE"}, KeyCode::Space);
    add({"TAB"}, KeyCode::Tab);
    add({"DELETE"}, KeyCode::Delete);
    add({"END"}, KeyCode::End);
    add({"HOME"}, KeyCode::Home);
    add({"INSERT"}, KeyCode::Insert);
    add({"PAGEDOWN"}, KeyCode::PageDown);
    add({"PAGEUP"}, KeyCode::PageUp);
    add({"ARROWDOWN", "DOWN"}, KeyCode::ArrowDown);
    add({"ARROWLEFT", "LEFT"}, KeyCode::ArrowLeft);
    add({"ARROWRIGHT", "RIGHT"}, KeyCode::ArrowRight);
    add({"ARROWUP", "UP"}, KeyCode::ArrowUp);
    add({"ESCAPE", "ESC"}, KeyCode::Escape);
    add({"PRINTSCREEN"}, KeyCode::PrintScreen);
    add({"SCROLLLOCK"}, KeyCode::ScrollLock);
    add({"PAUSE", "PAUSEBREAK"}, KeyCode::Pause);
    add({"NUMLOCK"}, KeyCode::NumLock);
    add({"NUMPADADD", "NUMADD", "NUMPADPLUS", "NUMPLUS"}, KeyCode::NumpadAdd);
    add({"NUMPADDECIMAL", "NUMDECIMAL"}, KeyCode::NumpadDecimal);
    add({"NUMPADDIVIDE", "NUMDIVIDE"}, KeyCode::NumpadDivide);
    add({"NUMPADENTER", "NUMENTER"}, KeyCode::NumpadEnter);
    add({"NUMPADEQUAL", "NUMEQUAL"}, KeyCode::NumpadEqual);
    add({"NUMPADMULTIPLY", "NUMMULTIPLY"}, KeyCode::NumpadMultiply);
    add({"NUMPADSUBTRACT", "NUMSUBTRACT"}, KeyCode::NumpadSubtract);
    add({"MEDIAPLAYPAUSE"}, KeyCode::MediaPlayPause);
    add({"MEDIAPLAY"}, KeyCode::MediaPlay);
    add({"MEDIAPAUSE"}, KeyCode::MediaPause);
    add({"MEDIASTOP"}, KeyCode::MediaStop);
    add({"MEDIATRACKNEXT"}, KeyCode::MediaTrackNext);
    add({"MEDIATRACKPREVIOUS", "MEDIATRACKPREV"}, KeyCode::MediaTrackPrevious);
    add({"AUDIOVOLUMEUP", "VOLUMEUP"}, KeyCode::AudioVolumeUp);
    add({"AUDIOVOLUMEDOWN", "VOLUMEDOWN"}, KeyCode::AudioVolumeDown);
    add({"AUDIOVOLUMEMUTE", "VOLUMEMUTE"}, KeyCode::AudioVolumeMute);
    return m;
  }();
  return *table;
}

// Matches an upper-cased word to one modifier bit; CMDORCTRL and its spellings map to Control,
// while CMD and COMMAND map to Super.
std::optional<uint32_t> modifier_word(const std::string& upper) {
  using namespace hotkey_mods;
  static const std::unordered_map<std::string, uint32_t> words = {
      {"ALT", kAlt},
      {"OPTION", kAlt},
      {"CTRL", kControl},
      {"CONTROL", kControl},
      {"CMDORCTRL", kControl},
      {"CMDORCONTROL", kControl},
      {"COMMANDORCTRL", kControl},
      {"COMMANDORCONTROL", kControl},
      {"SHIFT", kShift},
      {"SUPER", kSuper},
      {"CMD", kSuper},
      {"COMMAND", kSuper},
  };
  auto it = words.find(upper);
  if (it == words.end()) return std::nullopt;
  return it->second;
}

// Decodes one UTF-8 sequence at s[i]; an invalid byte comes back as U+FFFD, one byte long.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  // len is set to 1 before any check, so every failure below leaves a one-byte step and the caller
  // always moves forward.
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  size_t n;
  char32_t cp, min;
  // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes 80 to BF, fall to the else
  // branch; n counts the continuation bytes expected.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 1, cp = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 2, cp = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 3, cp = b & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  // The sequence's last byte is s[i + n]; when that would lie at or past the end, the lead byte
  // alone is replaced.
  if (i + n >= s.size()) return 0xFFFD;
  for (size_t k = 1; k <= n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms through min (E0 80 80 gives 0, below 0x800), values above U+10FFFF from
  // an F4 lead, and surrogate halves.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = n + 1;
  return cp;
}

bool is_unicode_space(char32_t c) {
  // ASCII tab through carriage return, space, NEL, no-break space and the Unicode space
  // separators; U+200B lies outside 0x2000 to 0x200A and is kept.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading.
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t c = decode_at(s, start, len);
    if (!is_unicode_space(c)) break;
    start += len;
  }
  // Trailing: walk forward and remember where the last non-space sequence ends.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    size_t len;
    char32_t c = decode_at(s, i, len);
    i += len;
    if (!is_unicode_space(c)) end = i;
  }
  return s.substr(start, end - start);
}

// Upper case without regard to locale. Besides ASCII, the two letters whose upper case is an
// ASCII letter (long s and dotless i) compare as that letter.
std::string to_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t c = decode_at(s, i, len);
    // U+017F and U+0131 take two bytes each but become one ASCII letter, so out can be shorter
    // than s.
    if (c == 0x17F) {
      out += 'S';
    } else if (c == 0x131) {
      out += 'I';
    } else if (len == 1 && c < 0x80) {
      char ch = s[i];
      out += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    } else {
      // Other non-ASCII sequences, including an invalid byte decoded as U+FFFD, are copied as
      // their original len bytes.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string_view key_code_name(KeyCode key) {
  auto i = static_cast<size_t>(key);
  // A position past the array's end, reachable only through a cast, gives "Unidentified".
  return i < kCodeNames.size() ? kCodeNames[i] : "Unidentified";
}

std::string HotKey::description() const {
  using namespace hotkey_mods;
  std::string m;
  auto add = [&](uint32_t bit, const char* name) {
    // Names follow the order SHIFT, CONTROL, ALT, SUPER whatever the bit values; Control with Alt
    // gives mods 9 and, with KeyS at position 37, id 9 << 16 | 37 = 589861.
    if (mods & bit) m += (m.empty() ? "" : " | ") + std::string(name);
  };
  add(kShift, "SHIFT");
  add(kControl, "CONTROL");
  add(kAlt, "ALT");
  add(kSuper, "SUPER");
  if (m.empty()) m = "NONE";
  return "HotKey { mods: " + m + ", key: " + std::string(key_code_name(key)) +
         ", id: " + std::to_string(id()) + " }";
}

std::expected<HotKey, std::string> parse_hotkey(std::string_view text) {
  std::vector<std::string_view> parts;
  // Splits on every '+', keeping empty pieces: "Ctrl++" gives "Ctrl", "" and "", which fails as an
  // empty part.
  for (size_t start = 0;;) {
    size_t plus = text.find('+', start);
    // With no '+' left, npos as the count takes the rest of the text.
    parts.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }

  auto bad = [&](const std::string& why) {
    return std::unexpected("invalid hotkey \"" + std::string(text) + "\": " + why);
  };

  // Without any '+' the text is looked up untrimmed and is never taken as a modifier, so "Ctrl"
  // alone is an unknown key.
  if (parts.size() == 1) {
    // A lone key name is taken whole: " F9" is not F9.
    auto it = key_names().find(to_upper(text));
    if (it == key_names().end()) return bad("unknown key");
    return HotKey{0, it->second};
  }

  // hk starts from the struct's defaults with mods 0; its key is always replaced before return,
  // since a text without a key is refused below.
  HotKey hk;
  bool have_key = false;
  for (std::string_view raw : parts) {
    std::string_view part = trim_unicode(raw);
    if (part.empty()) return bad("empty part");
    // Anything after the key, even a modifier, is refused, so "R+Ctrl" fails while "Ctrl+R"
    // passes.
    if (have_key) return bad("the key must come last");
    std::string upper = to_upper(part);
    if (auto mod = modifier_word(upper)) {
      // Repeated modifiers set the same bit, so "Ctrl+Control+R" equals "Ctrl+R".
      hk.mods |= *mod;
      continue;
    }
    auto it = key_names().find(upper);
    if (it == key_names().end()) return bad("unknown key or modifier");
    hk.key = it->second;
    have_key = true;
  }
  // A text of modifiers only, such as "Ctrl+Alt", has no key.
  if (!have_key) return bad("no key");
  return hk;
}

}  // namespace qm
