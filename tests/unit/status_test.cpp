/*
 * Tests the tray status code: status_icon draws a 32×32 RGBA disc for each TrayStatus, set_status
 * picks the tray look and tooltip from exact state words and emits a "status" event, and
 * build_tray wires menu and click handlers to the main window and exit code. Each test builds its
 * own TestApp, whose runtime records tray definitions, events, window calls and the exit code.
 * Switches such as run_main_at_once, main_queue_closed, emit_fails and tray_fails on that runtime
 * force the deferred or failing paths.
 */
#include "lib/status.h"

#include <gtest/gtest.h>

#include "tests/support/test_runtime.h"

namespace qm {
namespace {

using testing::TestApp;

constexpr const char* kIdleTip = "Quillmote — idle (press the hotkey to record)";

// Counts fully opaque pixels by reading the alpha byte of each 4-byte pixel, starting at offset 3.
int opaque_pixels(const RgbaImage& img) {
  int n = 0;
  for (size_t i = 3; i < img.rgba.size(); i += 4) n += img.rgba[i] == 255;
  return n;
}

// Row-major address for a 32-pixel-wide image, as DiscGeometry asserts; for example (15, 15) gives
// byte (15*32 + 15)*4 = 1980.
const uint8_t* px(const RgbaImage& img, int x, int y) { return &img.rgba[(y * 32 + x) * 4]; }

TEST(StatusIcon, DiscGeometry) {
  RgbaImage img = status_icon(TrayStatus::Idle);
  ASSERT_EQ(img.width, 32u);
  ASSERT_EQ(img.height, 32u);
  ASSERT_EQ(img.rgba.size(), 4096u);
  EXPECT_EQ(opaque_pixels(img), 740);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(px(img, i, 0)[3], 0) << i;
    EXPECT_EQ(px(img, i, 31)[3], 0) << i;
    EXPECT_EQ(px(img, 0, i)[3], 0) << i;
    EXPECT_EQ(px(img, 31, i)[3], 0) << i;
  }
  // Row 1 is opaque only for x from 11 to 20, while the middle rows 15 and 16 span x 1 to 30, so
  // the disc never reaches an edge row or column.
  for (int x = 0; x < 32; ++x) EXPECT_EQ(px(img, x, 1)[3], (x >= 11 && x <= 20) ? 255 : 0) << x;
  for (int y : {15, 16}) {
    for (int x = 0; x < 32; ++x) EXPECT_EQ(px(img, x, y)[3], (x >= 1 && x <= 30) ? 255 : 0);
  }
  // Transparent pixels are all-zero, not just alpha zero.
  for (int c = 0; c < 4; ++c) EXPECT_EQ(px(img, 0, 0)[c], 0);
}

TEST(StatusIcon, Colours) {
  struct Case {
    TrayStatus s;
    uint8_t r, g, b;
  };
  // Listening and Transcribing give the same centre colour, so only the tooltip tells those two
  // apart.
  for (auto c :
       {Case{TrayStatus::Idle, 60, 180, 75}, Case{TrayStatus::Listening, 235, 180, 40},
        Case{TrayStatus::Transcribing, 235, 180, 40}, Case{TrayStatus::Error, 220, 50, 50}}) {
    RgbaImage img = status_icon(c.s);
    const uint8_t* p = px(img, 15, 15);
    EXPECT_EQ(p[0], c.r);
    EXPECT_EQ(p[1], c.g);
    EXPECT_EQ(p[2], c.b);
    EXPECT_EQ(p[3], 255);
  }
}

struct StatusCase {
  std::string state;
  TrayStatus shown;
  std::string tooltip;
};

TEST(SetStatus, StateWordsSelectTrayLook) {
  // Matching is exact: a change of case, a trailing space or an empty word falls back to the idle
  // look, yet the event still carries the word as given.
  const std::vector<StatusCase> cases = {
      {"idle", TrayStatus::Idle, kIdleTip},
      {"listening", TrayStatus::Listening, "Quillmote — listening…"},
      {"transcribing", TrayStatus::Transcribing, "Quillmote — transcribing…"},
      {"error", TrayStatus::Error, "Quillmote — error"},
      {"Error", TrayStatus::Idle, kIdleTip},
      {"IDLE", TrayStatus::Idle, kIdleTip},
      {"", TrayStatus::Idle, kIdleTip},
      {"listening ", TrayStatus::Idle, kIdleTip},
  };
  for (const auto& c : cases) {
    TestApp t;
    ASSERT_TRUE(build_tray(t.app));
    // Start from a non-idle look so that a change to idle is visible.
    apply_tray_status(t.app, TrayStatus::Error);
    set_status(t.app, c.state, "msg " + c.state);
    auto tray = t.rt->test_tray("quillmote-tray");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->def.tooltip, c.tooltip) << c.state;
    EXPECT_EQ(tray->def.icon.rgba, status_icon(c.shown).rgba) << c.state;
    auto ev = t.rt->events_named("status");
    ASSERT_EQ(ev.size(), 1u);
    // The payload must match key for key and in order, with state before message.
    EXPECT_EQ(ev[0].payload.dump(),
              Json({{"state", c.state}, {"message", "msg " + c.state}}).dump());
  }
}

TEST(SetStatus, EmptyWordsKeepKeyOrder) {
  TestApp t;
  set_status(t.app, "", "");
  auto ev = t.rt->events_named("status");
  ASSERT_EQ(ev.size(), 1u);
  // Even with both values empty, the keys come out as state then message.
  EXPECT_EQ(ev[0].payload.dump(), R"({"state":"","message":""})");
}

TEST(SetStatus, FromAnotherThreadTrayChangesOnMainOnly) {
  TestApp t;
  ASSERT_TRUE(build_tray(t.app));
  // With this off, tasks posted to the main thread wait until drain_main runs them.
  t.rt->run_main_at_once = false;
  set_status_owned(t.app, "listening", "Recording…");
  auto tray = t.rt->test_tray("quillmote-tray");
  // The event goes out at once; the tray waits for the main loop.
  EXPECT_EQ(t.rt->events_named("status").size(), 1u);
  EXPECT_EQ(tray->def.tooltip, kIdleTip);
  // drain_main returns how many tasks it ran; here the single tray update.
  EXPECT_EQ(t.rt->drain_main(), 1u);
  EXPECT_EQ(tray->def.tooltip, "Quillmote — listening…");
}

TEST(SetStatus, FailuresAreSilent) {
  TestApp t;
  ASSERT_TRUE(build_tray(t.app));
  // With the main queue closed the tray update cannot be posted, and with emit_fails the event
  // cannot go out; set_status must still return quietly.
  t.rt->main_queue_closed = true;
  t.rt->emit_fails = true;
  set_status(t.app, "error", "x");
  EXPECT_EQ(t.rt->test_tray("quillmote-tray")->def.tooltip, kIdleTip);
  // No tray at all: nothing happens either.
  TestApp bare;
  set_status(bare.app, "error", "x");
  // A TestApp without build_tray has no tray, but its emit still succeeds, so one event is
  // recorded.
  EXPECT_EQ(bare.rt->events_named("status").size(), 1u);
}

TEST(BuildTray, Definition) {
  TestApp t;
  ASSERT_TRUE(build_tray(t.app));
  auto tray = t.rt->test_tray("quillmote-tray");
  ASSERT_TRUE(tray);
  const TrayDefinition& d = tray->def;
  EXPECT_EQ(d.tooltip, kIdleTip);
  EXPECT_EQ(d.icon.rgba, status_icon(TrayStatus::Idle).rgba);
  EXPECT_FALSE(d.menu_on_left_click);
  ASSERT_EQ(d.menu.size(), 2u);
  EXPECT_EQ(d.menu[0].id, "show");
  EXPECT_EQ(d.menu[0].text, "Show window");
  EXPECT_EQ(d.menu[1].id, "quit");
  EXPECT_EQ(d.menu[1].text, "Quit");
  EXPECT_TRUE(d.menu[0].enabled && d.menu[1].enabled);
  ASSERT_TRUE(d.on_menu && d.on_event);
}

TEST(BuildTray, HandlersDoNotKeepTheRuntimeAlive) {
  std::weak_ptr<AppRuntime> gone;
  {
    TestApp t;
    ASSERT_TRUE(build_tray(t.app));
    // The weak pointer expires after TestApp is gone only if no tray handler holds a strong
    // reference.
    gone = t.app.weak();
  }
  EXPECT_TRUE(gone.expired());
}

TEST(BuildTray, ShellErrorIsReturned) {
  TestApp t;
  t.rt->tray_fails = true;
  auto r = build_tray(t.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tray icon cannot be created");
}

TEST(TrayClick, OnlyLeftReleaseShowsWindow) {
  using K = TrayEvent::Kind;
  using B = TrayEvent::Button;
  using S = TrayEvent::ButtonState;
  struct Case {
    TrayEvent ev;
    bool shows;
  };
  const std::vector<Case> cases = {
      {{K::Click, B::Left, S::Up}, true},        {{K::Click, B::Left, S::Down}, false},
      {{K::Click, B::Right, S::Up}, false},      {{K::Click, B::Middle, S::Up}, false},
      {{K::DoubleClick, B::Left, S::Up}, false}, {{K::Enter, B::Left, S::Up}, false},
      {{K::Move, B::Left, S::Up}, false},        {{K::Leave, B::Left, S::Up}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    TestApp t;
    ASSERT_TRUE(build_tray(t.app));
    t.rt->main_window->visible = false;
    t.rt->test_tray("quillmote-tray")->def.on_event(cases[i].ev);
    std::vector<std::string> want;
    // A shown window records show followed by focus; every other kind, button or state leaves the
    // call list empty.
    if (cases[i].shows) want = {"show", "focus"};
    EXPECT_EQ(t.rt->main_window->calls, want) << i;
  }
}

TEST(TrayMenu, Items) {
  TestApp t;
  ASSERT_TRUE(build_tray(t.app));
  auto& on_menu = t.rt->test_tray("quillmote-tray")->def.on_menu;
  // Ids match exactly, so "Show", "quit " and "" reach neither the window nor the exit code.
  on_menu("Show");
  on_menu("quit ");
  on_menu("");
  EXPECT_TRUE(t.rt->main_window->calls.empty());
  EXPECT_FALSE(t.rt->exit_code.has_value());
  on_menu("show");
  EXPECT_EQ(t.rt->main_window->calls, (std::vector<std::string>{"show", "focus"}));
  on_menu("quit");
  // Quit sets the exit code to 0 rather than leaving it unset.
  EXPECT_EQ(t.rt->exit_code, 0);
}

TEST(ShowMainWindow, FocusRequestedEvenWhenShowFails) {
  TestApp t;
  // Show and focus are both attempted even though each window operation fails.
  t.rt->main_window->fail_ops = true;
  show_main_window(t.app);
  EXPECT_EQ(t.rt->main_window->calls, (std::vector<std::string>{"show", "focus"}));
  t.rt->main_window = nullptr;
  show_main_window(t.app);  // no window: nothing to do, no crash
}

}  // namespace
}  // namespace qm
