/*
 * Tests the start-up routine setup_app against fakes: a hotkey manager that logs every
 * registration attempt and refuses chosen ids, and hooks that count factory calls and listener
 * spawns, keep the fatal exit code and collect printed errors in a string stream. Each test builds
 * a SetupFixture over a TestApp runtime, may store hotkey texts first, runs setup, then checks the
 * ids tried in order, the printed lines, the status events, the tray and the runtime's delayed
 * tasks. Retries run only as the test moves simulated time with rt->advance. The expected attempt
 * counts follow from tries 200 ms apart that stop once 5 s have passed.
 */
#include "lib/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "lib/settings.h"
#include "lib/status.h"
#include "lib/token_store.h"
#include "tests/support/test_runtime.h"

namespace qm {
namespace {

using testing::TestApp;

// Records registrations; refuses the ids it is told to, and a combination it holds already.
class FakeHotkeys : public HotKeyManager {
 public:
  // Every attempt is logged before any refusal, so attempts() also counts refused and retried
  // tries. A text in refuse wins over the held check. Otherwise a second registration of an id
  // already in held fails with text of the same form as kF9Held and kF8Held, which is how one key
  // named twice by the program shows up.
  std::expected<void, std::string> register_hotkey(const HotKey& hk) override {
    registered.push_back(hk);
    auto it = refuse.find(hk.id());
    if (it != refuse.end()) return std::unexpected(it->second);
    if (!held.insert(hk.id()).second)
      return std::unexpected("HotKey already registered: " + hk.description());
    return {};
  }
  // Always succeeds and leaves held as it is.
  std::expected<void, std::string> unregister_hotkey(const HotKey&) override { return {}; }
  // Hands out the same queue on every call.
  std::shared_ptr<HotKeyEventQueue> events() override { return queue; }
  // Counts logged attempts for one id, whether they succeeded or not.
  int attempts(uint32_t id) const {
    return static_cast<int>(std::count_if(registered.begin(), registered.end(),
                                          [id](const HotKey& h) { return h.id() == id; }));
  }

  // Every attempt in call order; held has only the ids that were accepted.
  std::vector<HotKey> registered;
  std::set<uint32_t> held;
  // Id to the error text that registering it returns, for as long as the entry stays.
  std::map<uint32_t, std::string> refuse;
  std::shared_ptr<HotKeyEventQueue> queue = std::make_shared<HotKeyEventQueue>();
};

// The hooks fill these fields, so a test reads what setup did from them.
struct SetupFixture {
  TestApp t;
  std::shared_ptr<FakeHotkeys> hotkeys = std::make_shared<FakeHotkeys>();
  std::string manager_error;
  std::string spawn_error;
  int factory_calls = 0;
  int spawned = 0;
  std::optional<int> fatal;
  std::ostringstream err;

  // The lambdas capture this, so the fixture must outlive every use of the hooks it returns. A
  // non-empty manager_error makes the factory fail, and a non-empty spawn_error makes the spawn
  // fail.
  SetupHooks hooks() {
    SetupHooks h;
    h.create_hotkeys = [this]() -> std::expected<std::shared_ptr<HotKeyManager>, std::string> {
      // Counted before the error check, so a failing factory still counts; a count of 0 means
      // setup never reached it.
      ++factory_calls;
      if (!manager_error.empty()) return std::unexpected(manager_error);
      return hotkeys;
    };
    // The listener body is not run: it never returns.
    h.spawn = [this](std::function<void()>) -> std::expected<void, std::string> {
      if (!spawn_error.empty()) return std::unexpected(spawn_error);
      ++spawned;
      return {};
    };
    // Records the code instead of ending the test process.
    h.fatal_exit = [this](int code) { fatal = code; };
    h.err = &err;
    return h;
  }
  VoidResult run() { return setup_app(t.app, hooks()); }
  // Starts from default_settings, so only the two hotkey texts differ. A failed ASSERT here
  // returns only from this helper.
  void settings(const std::string& hotkey, const std::string& cancel) {
    Settings s = default_settings();
    s.hotkey = hotkey;
    s.cancelHotkey = cancel;
    ASSERT_TRUE(save_settings(t.app, s));
  }
  // The status events so far, as (state, message).
  std::vector<std::pair<std::string, std::string>> statuses() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : t.rt->events_named("status"))
      out.emplace_back(e.payload["state"].get<std::string>(),
                       e.payload["message"].get<std::string>());
    return out;
  }
  // In attempt order, refused and retried tries included.
  std::vector<uint32_t> registered_ids() {
    std::vector<uint32_t> ids;
    for (auto& h : hotkeys->registered) ids.push_back(h.id());
    return ids;
  }
};

// Ids come from parse_hotkey, so the tests follow whatever ids the parser gives.
const uint32_t kF9 = parse_hotkey("F9")->id();
const uint32_t kF8 = parse_hotkey("F8")->id();
// The id the show hotkey is registered under; it is second in every expected order.
constexpr uint32_t kShow = 589861;
// Matches the text the fake gives for a duplicate.
const std::string kF9Held = "HotKey already registered: " + parse_hotkey("F9")->description();
const std::string kF8Held = "HotKey already registered: " + parse_hotkey("F8")->description();
using std::chrono::milliseconds;

TEST(Setup, DefaultsRegisterRecordShowCancelAndEndIdle) {
  SetupFixture f;
  ASSERT_TRUE(f.run());
  // Record first, then show, then cancel.
  EXPECT_EQ(f.registered_ids(), (std::vector<uint32_t>{kF9, kShow, kF8}));
  EXPECT_EQ(f.spawned, 1);
  EXPECT_EQ(f.err.str(), "");
  ASSERT_TRUE(f.t.rt->test_tray("quillmote-tray"));
  auto st = f.t.rt->events_named("status");
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].payload,
            Json({{"state", "idle"}, {"message", "Idle — press the hotkey to record"}}));
  // The facility lives on with the application.
  EXPECT_EQ(f.t.rt->state<HotKeyManager>(), f.hotkeys);
  // The idle status is an ordinary one, not a standing one.
  EXPECT_EQ(f.t.rt->standing("status"), std::nullopt);
}

// The weak pointer expires once the fixture is gone, so no hook or listener keeps a strong
// reference to the runtime.
TEST(Setup, ListenersDoNotKeepTheRuntimeAlive) {
  std::weak_ptr<AppRuntime> gone;
  {
    SetupFixture f;
    ASSERT_TRUE(f.run());
    gone = f.t.app.weak();
  }
  EXPECT_TRUE(gone.expired());
}

TEST(Setup, InvalidTextsFallBackSilently) {
  // Empty texts, modifiers in the wrong order, a leading space, a cancel key with no main key, and
  // 5000 plus signs all fall back to F9 and F8 without a printed line.
  for (auto [hotkey, cancel] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"R+Ctrl", "Ctrl+Alt"}, {" F9", "Win+R"}, {std::string(5000, '+'), "\xff"}}) {
    SetupFixture f;
    f.settings(hotkey, cancel);
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.registered_ids(), (std::vector<uint32_t>{kF9, kShow, kF8})) << hotkey;
    EXPECT_EQ(f.err.str(), "");
  }
}

TEST(Setup, CustomTextsAreUsed) {
  SetupFixture f;
  // Lower case and spaces around "+" are accepted, and "Escape" gives the same id as "Esc".
  f.settings("ctrl + shift + r", "Escape");
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.registered_ids(), (std::vector<uint32_t>{parse_hotkey("Ctrl+Shift+R")->id(), kShow,
                                                       parse_hotkey("Esc")->id()}));
}

TEST(Setup, RegistrationFailuresArePrintedWithStoredTexts) {
  SetupFixture f;
  // R+Ctrl does not parse, so F9 is registered, yet the printed line quotes the stored text. The
  // show line names no key.
  f.settings("R+Ctrl", "F8");
  f.hotkeys->refuse[kF9] = kF9Held;
  f.hotkeys->refuse[kShow] = "X error BadValue (code 2)";
  f.hotkeys->refuse[kF8] = "busy";
  ASSERT_TRUE(f.run());
  // Every hotkey was tried and the listener runs.
  EXPECT_EQ(f.registered_ids(), (std::vector<uint32_t>{kF9, kShow, kF8}));
  EXPECT_EQ(f.spawned, 1);
  // The F9 retries run until 5 s, and only then are all three lines printed together.
  f.t.rt->advance(milliseconds(5000));
  const std::string lines = "failed to register record hotkey R+Ctrl: " + kF9Held +
                            "\n"
                            "failed to register show hotkey: X error BadValue (code 2)\n"
                            "failed to register cancel hotkey F8: busy";
  EXPECT_EQ(f.err.str(), lines + "\n");
  // Only the combination held elsewhere was tried again.
  EXPECT_EQ(f.hotkeys->attempts(kShow), 1);
  EXPECT_EQ(f.hotkeys->attempts(kF8), 1);
  // The same lines where the user looks: the tray and the window's status line.
  using Status = std::pair<std::string, std::string>;
  // The status message holds the same lines joined by newlines, without the final one.
  EXPECT_EQ(f.statuses(),
            (std::vector<Status>{{"idle", "Idle — press the hotkey to record"}, {"error", lines}}));
  EXPECT_EQ(f.t.rt->test_tray("quillmote-tray")->def.tooltip, "Quillmote — error");
  EXPECT_EQ(f.t.rt->standing("status"), Json({{"state", "error"}, {"message", lines}}));
}

// The failure is told once the tries end, but never breaks into a dictation: it waits for its
// last status, then stands until the next status replaces it.
TEST(Setup, AFailureToldLateWaitsForTheDictationAndStandsUntilTheNextStatus) {
  SetupFixture f;
  f.hotkeys->refuse[kF8] = kF8Held;
  ASSERT_TRUE(f.run());
  const std::string line = "failed to register cancel hotkey F8: " + kF8Held;
  // 1000 + 4000 ms reach the 5 s limit of the F8 retries while a dictation is under way.
  f.t.rt->advance(milliseconds(1000));
  set_status(f.t.app, "listening", "Recording… press the hotkey to stop");
  f.t.rt->advance(milliseconds(4000));
  EXPECT_EQ(f.err.str(), line + "\n");
  set_status(f.t.app, "transcribing", "Transcribing…");
  f.t.rt->advance(milliseconds(1000));
  // The line is printed, but the error status is held back while the dictation runs.
  EXPECT_EQ(f.statuses().back().first, "transcribing");
  EXPECT_EQ(f.t.rt->standing("status"), std::nullopt);

  set_status(f.t.app, "idle", "Copied: hello");
  f.t.rt->advance(milliseconds(200));
  // 200 ms after the idle status, the error follows it.
  EXPECT_EQ(f.statuses().back(), std::make_pair(std::string("error"), line));
  // No retry or pending status post is left.
  EXPECT_EQ(f.t.rt->delayed_tasks(), 0u);
  EXPECT_TRUE(f.t.rt->standing("status"));

  set_status(f.t.app, "listening", "Recording… press the hotkey to stop");
  // Any new status ends the standing one.
  EXPECT_EQ(f.t.rt->standing("status"), std::nullopt);
  EXPECT_EQ(f.t.rt->test_tray("quillmote-tray")->def.tooltip, "Quillmote — listening…");
}

TEST(Setup, AHotkeyHeldElsewhereIsTriedAgainUntilItIsFree) {
  SetupFixture f;
  f.hotkeys->refuse[kF9] = kF9Held;
  f.hotkeys->refuse[kF8] = kF8Held;
  ASSERT_TRUE(f.run());
  // Start-up does not wait for them: the listener runs and the status is set.
  EXPECT_EQ(f.spawned, 1);
  EXPECT_EQ(f.t.rt->events_named("status").size(), 1u);
  EXPECT_EQ(f.err.str(), "");

  // F9 is let go after 1.1 s and taken at the next try; F8 stays held.
  f.t.rt->advance(milliseconds(1100));
  f.hotkeys->refuse.erase(kF9);
  f.t.rt->advance(milliseconds(200));
  EXPECT_TRUE(f.hotkeys->held.contains(kF9));
  const int f9_tries = f.hotkeys->attempts(kF9);
  EXPECT_EQ(f9_tries, 1 + 1300 / 200);
  EXPECT_EQ(f.err.str(), "");

  // The failure line of F8 comes once 5 s have passed, and the tries end there.
  f.t.rt->advance(milliseconds(3500));
  EXPECT_EQ(f.err.str(), "");
  f.t.rt->advance(milliseconds(200));
  EXPECT_EQ(f.err.str(), "failed to register cancel hotkey F8: " + kF8Held + "\n");
  EXPECT_EQ(f.hotkeys->attempts(kF8), 1 + 5000 / 200);
  // F9 is not tried again after it was taken.
  EXPECT_EQ(f.hotkeys->attempts(kF9), f9_tries);
  EXPECT_EQ(f.t.rt->delayed_tasks(), 0u);
}

TEST(Setup, ACombinationThisProgramHoldsIsNotTriedAgain) {
  // The record key named twice, once by "cancelHotkey" and once as Control+Alt+S.
  for (auto [hotkey, cancel, line] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"F9", "F9", "failed to register cancel hotkey F9: " + kF9Held},
           {"Ctrl+Alt+S", "F8",
            "failed to register show hotkey: HotKey already registered: " +
                parse_hotkey("Ctrl+Alt+S")->description()}}) {
    SetupFixture f;
    f.settings(hotkey, cancel);
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.err.str(), line + "\n");
    EXPECT_EQ(f.t.rt->delayed_tasks(), 0u);
    // Known at once, and told after the first status, which does not cover it.
    using Status = std::pair<std::string, std::string>;
    // Told right after the idle status, with no time advanced.
    EXPECT_EQ(f.statuses(), (std::vector<Status>{{"idle", "Idle — press the hotkey to record"},
                                                 {"error", line}}));
  }
}

// A factory error is printed with its prefix. No listener is spawned, yet setup succeeds and the
// status and tray are in place.
TEST(Setup, NoHotkeyFacility) {
  SetupFixture f;
  f.manager_error = "no X display (DISPLAY is not set)";
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.err.str(), "hotkey manager error: no X display (DISPLAY is not set)\n");
  EXPECT_EQ(f.spawned, 0);
  ASSERT_EQ(f.t.rt->events_named("status").size(), 1u);
  EXPECT_TRUE(f.t.rt->test_tray("quillmote-tray"));
}

// A listener that cannot be spawned makes run fail, calls fatal_exit with 101 and prints the
// reason.
TEST(Setup, ListenerThreadThatCannotStartIsFatal) {
  SetupFixture f;
  f.spawn_error = "Resource temporarily unavailable";
  EXPECT_FALSE(f.run());
  EXPECT_EQ(f.fatal, 101);
  EXPECT_EQ(f.err.str(), "failed to spawn thread: Resource temporarily unavailable\n");
}

// A tray error is returned before the hotkey factory runs: no event is emitted and the launch link
// is never read.
TEST(Setup, TrayFailureStopsBeforeAnythingElse) {
  SetupFixture f;
  f.t.rt->tray_fails = true;
  f.t.rt->current_links = std::vector<std::string>{"quillmote://cb?token=abc"};
  auto r = f.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tray icon cannot be created");
  EXPECT_EQ(f.factory_calls, 0);
  EXPECT_TRUE(f.t.rt->events.empty());
  EXPECT_EQ(read_token(f.t.app), std::nullopt);
}

// A scheme registration error is printed, and all three hotkeys are still tried.
TEST(Setup, SchemeRegistrationFailureIsPrintedAndSetupGoesOn) {
  SetupFixture f;
  f.t.rt->register_error = "xdg-mime failed";
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.err.str(), "deep-link register_all failed: xdg-mime failed\n");
  EXPECT_EQ(f.registered_ids().size(), 3u);
}

TEST(Setup, LaunchLinkStoresNothingAndLaterLinksArrive) {
  SetupFixture f;
  // No sign-in was started by a program that was not running.
  f.t.rt->current_links = std::vector<std::string>{"quillmote://cb?token=abc"};
  ASSERT_TRUE(f.run());
  EXPECT_EQ(read_token(f.t.app), std::nullopt);
  EXPECT_TRUE(f.t.rt->events_named("auth").empty());
  // A callback link present at start is answered with "signin_not_started" rather than stored as a
  // token.
  ASSERT_EQ(f.t.rt->events_named("auth-error").size(), 1u);
  EXPECT_EQ(f.t.rt->events_named("auth-error")[0].payload, Json("signin_not_started"));
  // Cleared so that the counts below see only the later link.
  f.t.rt->events.clear();
  // The listener for links handed over later is in place.
  f.t.rt->emit("deep-link://new-url", Json::array({"quillmote://cb?error=denied"}));
  ASSERT_EQ(f.t.rt->events_named("auth-error").size(), 1u);
  EXPECT_EQ(f.t.rt->events_named("auth-error")[0].payload, Json("denied"));
}

}  // namespace
}  // namespace qm
