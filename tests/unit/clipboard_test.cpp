// The clipboard writer's retries and the paste sequence, over stand-ins for the display.
#include "lib/clipboard.h"

#include <gtest/gtest.h>

#include "tests/support/delivery_recorder.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Refuses the first `busy` attempts (another client holds the clipboard), then takes it.
struct BusyOwner : clipboard::Owner {
  // Number of initial attempts refused as busy.
  int busy = 0;
  bool broken = false;
  int attempts = 0;
  std::shared_ptr<const std::string> held;
  // A broken owner fails hard on every attempt; otherwise the first `busy` attempts report busy,
  // and after that the text is kept and true is returned.
  std::expected<bool, std::string> try_take(std::shared_ptr<const std::string> text) override {
    ++attempts;
    if (broken) return std::unexpected("connection lost");
    if (attempts <= busy) return false;
    held = std::move(text);
    return true;
  }
};

// Up to six attempts, with a 5 ms pause between each and none after the last. Busy 5 succeeds on
// attempt six after five pauses; busy 6 fails as Occupied after the same six attempts and leaves
// held empty.
TEST(ClipboardWriter, RetriesSixTimesFiveMillisecondsApart) {
  struct Case {
    int busy;
    bool ok;
    int attempts;
  };
  for (auto c : {Case{0, true, 1}, Case{1, true, 2}, Case{5, true, 6}, Case{6, false, 6},
                 Case{100, false, 6}}) {
    auto owner = std::make_shared<BusyOwner>();
    owner->busy = c.busy;
    std::vector<std::chrono::milliseconds> sleeps;
    ClipboardWriter w{owner, [&](std::chrono::milliseconds d) { sleeps.push_back(d); }};
    auto r = w.write("Tiếng Việt");
    EXPECT_EQ(r.has_value(), c.ok) << c.busy;
    if (!c.ok) {
      EXPECT_EQ(r.error(), ClipboardError::Occupied);
      EXPECT_EQ(owner->held, nullptr);  // the old content stays
    } else {
      EXPECT_EQ(*owner->held, "Tiếng Việt");
    }
    EXPECT_EQ(owner->attempts, c.attempts);
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(c.attempts - 1, 5ms));
  }
}

// With no sleep function, the writer pauses for real: five 5 ms waits give at least 25 ms in
// total.
TEST(ClipboardWriter, BusyClipboardCostsAboutTwentyFiveMilliseconds) {
  auto owner = std::make_shared<BusyOwner>();
  owner->busy = 100;
  auto t0 = std::chrono::steady_clock::now();
  ClipboardWriter w{owner, {}};
  EXPECT_EQ(w.write("x").error(), ClipboardError::Occupied);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 25ms);
  EXPECT_LT(took, 500ms);
}

// A hard error ends the retries after one attempt and maps to Failed, which has a message, while
// Occupied maps to empty text.
TEST(ClipboardWriter, UnreachableClipboardFails) {
  auto owner = std::make_shared<BusyOwner>();
  owner->broken = true;
  auto r = ClipboardWriter{owner, [](auto) {}}.write("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ClipboardError::Failed);
  EXPECT_EQ(owner->attempts, 1);
  EXPECT_EQ(clipboard_error_text(r.error()), "Could not place the specified text to the clipboard");
  EXPECT_EQ(clipboard_error_text(ClipboardError::Occupied), "");

  set_delivery_facilities_for_tests(
      {[]() -> std::expected<std::shared_ptr<clipboard::Owner>, std::string> {
         return std::unexpected("no X display");
       },
       {}});
  EXPECT_EQ(copy_to_clipboard("x").error(), ClipboardError::Failed);
  set_delivery_facilities_for_tests({});
}

// The full key sequence, including the final release, is recorded whether or not the keys succeed.
TEST(Paste, SequenceIsAttemptedWholeEvenWhenKeysFail) {
  for (bool fail : {false, true}) {
    testing::Delivery d;
    d.keys_fail = fail;
    set_delivery_facilities_for_tests(d.keyboard_only());
    paste_clipboard();
    EXPECT_EQ(d.keys, (std::vector<std::string>{"release held", "ctrl down", "click v", "ctrl up",
                                                "released"}));
  }
  set_delivery_facilities_for_tests({});
}

// When no key synthesiser can be opened, paste prints one line with the "paste error" prefix and
// the factory's text.
TEST(Paste, NoSynthesiserIsReportedOnStandardError) {
  set_delivery_facilities_for_tests(
      {{}, []() -> std::expected<std::unique_ptr<keyboard::Synth>, std::string> {
         return std::unexpected("no X display (DISPLAY is not set)");
       }});
  ::testing::internal::CaptureStderr();
  paste_clipboard();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "paste error: no X display (DISPLAY is not set)\n");
  set_delivery_facilities_for_tests({});
}

// Only runs without DISPLAY: the real synthesiser and the system clipboard owner must then both
// fail.
TEST(Paste, RealSynthesiserWithoutDisplaySaysSo) {
  if (getenv("DISPLAY")) GTEST_SKIP() << "a display is present";
  auto s = keyboard::open_synth();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "no X display (DISPLAY is not set)");
  EXPECT_FALSE(clipboard::system_owner());
}

}  // namespace
}  // namespace qm
