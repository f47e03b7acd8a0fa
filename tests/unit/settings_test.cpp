// The settings record: defaults, loading from "settings.json", saving, the page's form.
#include "lib/settings.h"

#include <gtest/gtest.h>

#include "config/deployment.h"
#include "lib/token_store.h"
#include "platform/json.h"
#include "tests/support/files.h"
#include "tests/support/test_runtime.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;

using testing::read_file;
using testing::write_file;

// A short alias so each check is one JSON equality and a mismatch prints the whole record.
Json to_json(const Settings& s) { return settings_to_json(s); }

// The six members in declared order. The apiBaseUrl default comes from the deployment config,
// which is required below to start with https.
const Json kDefaults = {{"hotkey", "F9"},
                        {"cancelHotkey", "F8"},
                        {"language", "auto"},
                        {"autoPaste", true},
                        {"apiBaseUrl", std::string(deployment::api_base_url())},
                        {"initialPrompt", ""}};

// A load without a file returns the defaults and must not create settings.json.
TEST(Settings, DefaultsWithoutAFileAndNothingWritten) {
  TestApp t;
  EXPECT_EQ(to_json(load_settings(t.app)), kDefaults);
  EXPECT_EQ(to_json(default_settings()), kDefaults);
  EXPECT_FALSE(fs::exists(t.rt->data_dir() / "settings.json"));
  EXPECT_TRUE(deployment::api_base_url().starts_with("https://"));
}

// With store_error set the store fails to open. Load hides the error and gives defaults, while
// save returns that same text.
TEST(Settings, StoreThatCannotOpenGivesDefaultsAndItsErrorOnSave) {
  TestApp t;
  t.rt->store_error = "cannot determine the data folder: HOME is not set";
  EXPECT_EQ(to_json(load_settings(t.app)), kDefaults);
  auto r = save_settings(t.app, default_settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), t.rt->store_error);
}

// Each key is checked on its own. A wrong type or null keeps that key's default while the rest
// still load, unknown keys are ignored, and text that is not a JSON object gives all defaults,
// even the array form settings_from_json accepts.
TEST(Settings, EachStoredValueOfTheWrongTypeFallsBackAlone) {
  struct Case {
    const char* file;
    Json want_changes;
  };
  const Case cases[] = {
      {R"({"autoPaste":"false"})", Json::object()},
      {R"({"autoPaste":0})", Json::object()},
      {R"({"autoPaste":false,"hotkey":null})", {{"autoPaste", false}}},
      {R"({"hotkey":""})", {{"hotkey", ""}}},
      {R"({"hotkey":true,"cancelHotkey":"Ctrl+Alt+X","language":["vi"],"apiBaseUrl":{}})",
       {{"cancelHotkey", "Ctrl+Alt+X"}}},
      {R"({"initialPrompt":"  chào  ","language":"vi","other":5})",
       {{"initialPrompt", "  chào  "}, {"language", "vi"}}},
      {"not json at all", Json::object()},
      {R"(["F1","F2","vi",false,"https://x","p"])", Json::object()},
      {"", Json::object()},
  };
  for (const auto& c : cases) {
    TestApp t;
    write_file(t.rt->data_dir() / "settings.json", c.file);
    Json want = kDefaults;
    // want is the defaults with each listed change written over them.
    for (auto it = c.want_changes.begin(); it != c.want_changes.end(); ++it)
      want[it.key()] = it.value();
    EXPECT_EQ(to_json(load_settings(t.app)), want) << c.file;
  }
}

// A settings.json kept elsewhere (a dotfiles folder) and linked: read and saved through the
// link, which stays. The token's file is no such place: a link there reads as no token.
TEST(Settings, LinkedFileIsReadAndSavedThroughItsLink) {
  // dotfiles sits beside the data folder. settings.json is linked by a relative path and
  // secure.json by an absolute one.
  TestApp t;
  const fs::path dotfiles = t.rt->data_dir().parent_path() / "dotfiles";
  write_file(dotfiles / "settings.json", R"({"hotkey":"F2","mine":1})");
  write_file(dotfiles / "secure.json", R"({"session_token":"tok"})");
  fs::create_directories(t.rt->data_dir());
  fs::create_symlink("../dotfiles/settings.json", t.rt->data_dir() / "settings.json");
  fs::create_symlink(dotfiles / "secure.json", t.rt->data_dir() / "secure.json");

  Settings s = load_settings(t.app);
  EXPECT_EQ(s.hotkey, "F2");
  s.language = "vi";
  ASSERT_TRUE(save_settings(t.app, s));
  // The link is still there after the save, so the write went to its target and did not replace
  // the link with a plain file. The unknown "mine" member is also kept.
  EXPECT_TRUE(fs::is_symlink(t.rt->data_dir() / "settings.json"));
  EXPECT_EQ(fs::read_symlink(t.rt->data_dir() / "settings.json"), "../dotfiles/settings.json");
  auto saved = json::parse(read_file(dotfiles / "settings.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["language"], "vi");
  EXPECT_EQ((*saved)["mine"], 1);

  // read_token refuses secure.json when it is a link and reports no token.
  EXPECT_FALSE(read_token(t.app));
}

TEST(Settings, SaveKeepsOtherMembersAndLaterLoadsSeeTheChange) {
  TestApp t;
  const fs::path file = t.rt->data_dir() / "settings.json";
  write_file(file, R"({"theme":{"dark":true},"hotkey":"F1"})");
  Settings s = load_settings(t.app);
  EXPECT_EQ(s.hotkey, "F1");
  s.hotkey = "Ctrl+Alt+R";
  s.autoPaste = false;
  s.apiBaseUrl = "http://127.0.0.1:9/";
  s.initialPrompt = "Tiếng Việt";
  ASSERT_TRUE(save_settings(t.app, s));
  EXPECT_EQ(to_json(load_settings(t.app)), to_json(s));
  auto saved = json::parse(read_file(file));
  ASSERT_TRUE(saved);
  // Members the record does not know, such as "theme", are copied through the save unchanged.
  EXPECT_EQ((*saved)["theme"], Json({{"dark", true}}));
  const Json mine = to_json(s);
  for (auto it = mine.begin(); it != mine.end(); ++it) {
    EXPECT_EQ((*saved)[it.key()], it.value()) << it.key();
  }
  // The exact substring shows the file is written pretty-printed, with two-space indentation.
  EXPECT_NE(read_file(file).find("\n  \"hotkey\": \"Ctrl+Alt+R\""), std::string::npos);
}

// When the file is not a JSON object there is nothing to merge into, so the save writes a fresh
// object with only the six members.
TEST(Settings, DamagedFileIsReplacedByAnObjectOfTheSixKeys) {
  for (const char* damaged : {"{\"hotkey\":", "[1,2,3]", "\x01\x02"}) {
    TestApp t;
    const fs::path file = t.rt->data_dir() / "settings.json";
    write_file(file, damaged);
    ASSERT_TRUE(save_settings(t.app, load_settings(t.app)));
    auto saved = json::parse(read_file(file));
    ASSERT_TRUE(saved) << damaged;
    EXPECT_EQ(*saved, kDefaults);
  }
}

// The 2 MiB prompt alone is 2,097,152 bytes, so the reported size starts with "20" and is above
// the 1 MiB load limit. Nothing is written, and the record on disk and the next load stay as
// before.
TEST(Settings, SaveThatWouldNotBeReadBackChangesNothing) {
  TestApp t;
  const fs::path file = t.rt->data_dir() / "settings.json";
  write_file(file, R"({"hotkey":"F1","keep":"me"})");
  const std::string before = read_file(file);
  const Json loaded = to_json(load_settings(t.app));
  Settings s = load_settings(t.app);
  s.hotkey = "F2";
  s.initialPrompt = std::string(2 * 1024 * 1024, 'p');
  auto r = save_settings(t.app, s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("settings not saved: settings.json would take 20"))
      << r.error();
  EXPECT_TRUE(
      r.error().ends_with(" bytes, more than the 1 MiB that is read back at the next start"))
      << r.error();
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(to_json(load_settings(t.app)), loaded);  // nor in memory

  // What still fits is saved: the limit is on the whole file, the other member included.
  s.initialPrompt = std::string(1024 * 1024 - 300, 'p');
  EXPECT_TRUE(save_settings(t.app, s));
  EXPECT_LE(read_file(file).size(), 1024u * 1024u);
  EXPECT_EQ(load_settings(t.app).hotkey, "F2");
}

TEST(Settings, NewPlainHttpAddressOfAnotherMachineIsRefused) {
  const std::string refused =
      "the \"apiBaseUrl\" setting is a plain http address of another machine: the session token "
      "is sent only over https, or over http to this machine (localhost, 127.0.0.0/8, ::1)";
  struct Case {
    const char* stored;  // nullptr: no file
    const char* sent;
    bool saved;
  };
  const Case cases[] = {
      {nullptr, "http://example.test", false},
      {nullptr, "HTTP://10.0.0.7:8080/", false},
      {nullptr, "http://127.0.0.1:8787", true},
      {nullptr, "http://localhost:8787/", true},
      {nullptr, "http://[::1]:8787", true},
      {nullptr, "https://example.test", true},
      // As the user wrote it in the file: the page sends it back unchanged with other edits.
      {"http://example.test", "http://example.test", true},
      {"http://example.test", "http://example.test/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sent) + " over " + (c.stored ? c.stored : "no file"));
    TestApp t;
    const fs::path file = t.rt->data_dir() / "settings.json";
    if (c.stored) write_file(file, Json{{"apiBaseUrl", c.stored}}.dump());
    const std::string before = read_file(file);
    Settings s = load_settings(t.app);
    s.hotkey = "F2";
    s.apiBaseUrl = c.sent;
    auto r = save_settings(t.app, s);
    if (c.saved) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(load_settings(t.app).apiBaseUrl, c.sent);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refused);
    EXPECT_EQ(read_file(file), before);
    // After a refusal the hotkey is also back at F9: the whole save is dropped, not only the base.
    EXPECT_EQ(load_settings(t.app).hotkey, "F9");
  }
}

// An object is read by member name with extra members ignored, and an array by position in
// declared order. Both give the same record, and serialising always uses the declared order.
TEST(Settings, PageFormAccepted) {
  const Json object = {{"initialPrompt", "p"}, {"hotkey", "F1"},     {"cancelHotkey", "F2"},
                       {"language", "vi"},     {"autoPaste", false}, {"apiBaseUrl", "https://a"},
                       {"seventh", {1, 2}}};
  const Json array = {"F1", "F2", "vi", false, "https://a", "p"};
  const Json want = {{"hotkey", "F1"},     {"cancelHotkey", "F2"},      {"language", "vi"},
                     {"autoPaste", false}, {"apiBaseUrl", "https://a"}, {"initialPrompt", "p"}};
  for (const Json& v : {object, array}) {
    auto s = settings_from_json(v);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(to_json(*s), want);
    EXPECT_EQ(settings_to_json(*s).dump(), want.dump());  // member order as declared
  }
}

// Missing members are reported in declared order, so an empty object names hotkey first. Short
// arrays say six elements are expected, and long ones say fewer. In {"F1", 2} the type error at
// the second element comes before any length check.
TEST(Settings, PageFormRefused) {
  Json all = {{"hotkey", "F1"},     {"cancelHotkey", "F2"},      {"language", "vi"},
              {"autoPaste", false}, {"apiBaseUrl", "https://a"}, {"initialPrompt", "p"}};
  // with and without copy the full valid object and change one member, so each case has exactly
  // one fault.
  auto without = [&](const char* key) {
    Json j = all;
    j.erase(key);
    return j;
  };
  auto with = [&](const char* key, Json v) {
    Json j = all;
    j[key] = std::move(v);
    return j;
  };
  const std::pair<Json, const char*> cases[] = {
      {without("initialPrompt"), "missing field `initialPrompt`"},
      {Json::object(), "missing field `hotkey`"},
      {with("autoPaste", "false"), "invalid type: string \"false\", expected a boolean"},
      {with("autoPaste", 1), "invalid type: integer `1`, expected a boolean"},
      {with("hotkey", nullptr), "invalid type: null, expected a string"},
      {with("language", 1.5), "invalid type: floating point `1.5`, expected a string"},
      {with("apiBaseUrl", Json::array()), "invalid type: sequence, expected a string"},
      {"F9", "invalid type: string \"F9\", expected struct Settings"},
      {nullptr, "invalid type: null, expected struct Settings"},
      {42, "invalid type: integer `42`, expected struct Settings"},
      {Json::array(), "invalid length 0, expected struct Settings with 6 elements"},
      {{"F1", "F2", "vi", false, "https://a"},
       "invalid length 5, expected struct Settings with 6 elements"},
      {{"F1", "F2", "vi", false, "https://a", "p", "x"},
       "invalid length 7, expected fewer elements in array"},
      {{"F1", "F2", "vi", "no", "https://a", "p"},
       "invalid type: string \"no\", expected a boolean"},
      {{"F1", 2}, "invalid type: integer `2`, expected a string"},
  };
  for (const auto& [value, want] : cases) {
    auto s = settings_from_json(value);
    ASSERT_FALSE(s) << value.dump();
    EXPECT_EQ(s.error(), want) << value.dump();
  }
}

}  // namespace
}  // namespace qm
