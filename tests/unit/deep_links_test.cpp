/*
 * Checks how auth deep links are read and acted on: query_param decoding, handle_auth_urls storing
 * a token or announcing an error, the check on the deep-link event payload, and the
 * second-instance path that forwards one link of the app's scheme. AuthFixture builds a TestApp
 * and installs a PendingSignIn whose clock the test moves by hand. It can press the sign-in button
 * and read back the 'auth' and 'auth-error' events and the window's show count. Token tests follow
 * one order: press open_login, maybe move the clock or break the store, then hand links to
 * handle_auth_urls and check the stored token, the events and the shows.
 */
#include "lib/deep_links.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/commands.h"
#include "lib/token_store.h"
#include "tests/support/env_guard.h"
#include "tests/support/test_runtime.h"

namespace qm {
namespace {

using testing::TestApp;

// One row of the decoding table; a want of nullopt means the key is absent, which differs from a
// key present with an empty value.
struct QueryCase {
  std::string link;
  std::string key;
  std::optional<std::string> want;
};

// Rules the table pins down: '+' stays '+'; a '%' without two hex digits after it is kept as
// written; hex letters of either case decode; bytes that are not valid UTF-8 become U+FFFD; only
// the first matching key counts, even if its value is empty; the query is everything after the
// first '?', so a later '?' becomes part of a key and '#' stays in the value; keys match exactly,
// with case.
TEST(QueryParam, Decoding) {
  const std::string base = "quillmote://auth/callback?";
  const std::vector<QueryCase> cases = {
      {base + "error=a%20b", "error", "a b"},
      {base + "error=a+b", "error", "a+b"},
      {base + "error=%zz", "error", "%zz"},
      {base + "error=ab%4", "error", "ab%4"},
      {base + "error=ab%41", "error", "abA"},
      {base + "error=%%41", "error", "%A"},
      {base + "error=%+5", "error", "%+5"},
      {base + "error=%C3%A9", "error", "é"},
      {base + "error=%c3%a9", "error", "é"},
      {base + "error=%FF", "error", "\uFFFD"},
      // A truncated sequence is one replacement, the byte after it stays.
      {base + "error=%E2%82x", "error", "\uFFFDx"},
      {base + "error=%C0%AF", "error", "\uFFFD\uFFFD"},
      {base + "error=%ED%A0%80", "error", "\uFFFD\uFFFD\uFFFD"},
      {base + "error=%F0%9F%98%80", "error", "😀"},
      {base + "error=%", "error", "%"},
      {base + "error=", "error", ""},
      {base + "error=denied#x", "error", "denied#x"},
      {base + "error=&error=b", "error", ""},
      {base + "error=a&error=b", "error", "a"},
      {base + "a=1&error=b&c=2", "error", "b"},
      {base + "ERROR=x", "error", std::nullopt},
      {base + "errors=x", "error", std::nullopt},
      {base + "error", "error", std::nullopt},
      {"quillmote://auth/callback#error=x", "error", std::nullopt},
      {"quillmote://x", "token", std::nullopt},
      {"quillmote://x?a=1?error=b", "error", std::nullopt},
      {"quillmote://x??error=b", "error", std::nullopt},
      {"quillmote://x?&&error=b", "error", "b"},
      {base + "token=abc%2Fdef%3D%3D", "token", "abc/def=="},
      {base + "token=a%00b", "token", std::string("a\0b", 3)},
      {"", "error", std::nullopt},
      {"?token=", "token", ""},
  };
  // EXPECT rather than ASSERT, so every failing row is reported, each tagged with its link.
  for (const auto& c : cases) {
    EXPECT_EQ(query_param(c.link, c.key), c.want) << c.link;
  }
}

// The lambda installed in the constructor captures this, so the fixture must stay where it was
// built; the PendingSignIn reads now on every call.
struct AuthFixture {
  TestApp t;
  // The pending sign-in's clock, moved on by the test.
  PendingSignIn::Clock::time_point now{std::chrono::hours(1)};
  AuthFixture() {
    // Registers the PendingSignIn with the runtime before any test step, so the fixture's clock is
    // the one that pending_sign_in finds.
    t.rt->manage(std::make_shared<PendingSignIn>([this] { return now; }));
  }
  // The window's sign-in button, as the page presses it.
  void open_login() {
    // Runs open_login through the dispatcher as the page would, and fails the test unless the
    // command is known and answered through its callback.
    std::optional<CommandResult> answer;
    ASSERT_TRUE(dispatch_command(
        CommandRequest{"open_login", Json::object(), t.app, [&](CommandResult r) { answer = r; }}));
    ASSERT_TRUE(answer.has_value());
  }
  // Keeps only 'auth' and 'auth-error' events, in the order they were emitted, so other events
  // recorded by the runtime do not affect the comparisons.
  std::vector<std::pair<std::string, Json>> announced() {
    std::vector<std::pair<std::string, Json>> out;
    for (auto& e : t.rt->events) {
      if (e.name == "auth" || e.name == "auth-error") out.emplace_back(e.name, e.payload);
    }
    return out;
  }
  // Count of show calls on the main window; each link that announces something is expected to show
  // it once.
  int shows() { return t.rt->main_window->show_calls; }
};

using Announced = std::vector<std::pair<std::string, Json>>;

// Whichever of token and error comes first, the token is stored decoded ('t%201' gives 't 1'),
// only 'auth' is announced, and the window is shown once; a fresh fixture per link keeps the two
// runs apart.
TEST(HandleAuthUrls, TokenWinsOverErrorInEitherOrder) {
  for (std::string link :
       {"quillmote://cb?token=t%201&error=denied", "quillmote://cb?error=denied&token=t%201"}) {
    AuthFixture f;
    f.open_login();
    handle_auth_urls(f.t.app, {link});
    EXPECT_EQ(read_token(f.t.app), "t 1") << link;
    EXPECT_EQ(f.announced(), (Announced{{"auth", "t 1"}})) << link;
    EXPECT_EQ(f.shows(), 1);
  }
}

// An empty token value still counts as a token: it is taken by the pending sign-in and announced
// with an empty payload.
TEST(HandleAuthUrls, EmptyTokenIsStoredAndAnnounced) {
  AuthFixture f;
  f.open_login();
  handle_auth_urls(f.t.app, {"quillmote://cb?token="});
  EXPECT_EQ(f.announced(), (Announced{{"auth", ""}}));
  EXPECT_EQ(f.shows(), 1);
  // The store treats the stored empty text as no token.
  EXPECT_EQ(read_token(f.t.app), std::nullopt);
}

// No sign-in is started, yet error links are still announced; links with neither token nor error,
// with or without a query, are skipped without a show, so four links give two events and two
// shows. '%2B' decodes to '+'.
TEST(HandleAuthUrls, ErrorLinksAndIgnoredLinks) {
  AuthFixture f;
  handle_auth_urls(f.t.app, {"quillmote://cb?error=access_denied", "quillmote://cb?x=1",
                             "quillmote://cb", "quillmote://cb?error=a%2Bb"});
  EXPECT_EQ(f.announced(), (Announced{{"auth-error", "access_denied"}, {"auth-error", "a+b"}}));
  EXPECT_EQ(f.shows(), 2);
  EXPECT_EQ(read_token(f.t.app), std::nullopt);
}

// Nine minutes after the press the first token is taken; the second in the same batch finds the
// sign-in already ended and is refused with signin_not_started, and both links show the window.
TEST(HandleAuthUrls, OnlyTheFirstTokenAfterTheSignInButtonIsTaken) {
  AuthFixture f;
  f.open_login();
  f.now += std::chrono::minutes(9);
  handle_auth_urls(f.t.app, {"quillmote://cb?token=first", "quillmote://cb?token=second"});
  EXPECT_EQ(read_token(f.t.app), "first");
  EXPECT_EQ(f.announced(), (Announced{{"auth", "first"}, {"auth-error", "signin_not_started"}}));
  EXPECT_EQ(f.shows(), 2);
  // A new press of the button takes one token again.
  f.open_login();
  handle_auth_urls(f.t.app, {"quillmote://cb?token=third"});
  EXPECT_EQ(read_token(f.t.app), "third");
}

// A token link that no sign-in of this window asked for stores nothing, keeps the session the
// user has and says so in the window.
TEST(HandleAuthUrls, TokenWithoutPendingSignInIsRefused) {
  // Each case leaves the app with no pending sign-in before the stranger token arrives.
  struct Case {
    const char* what;
    std::function<void(AuthFixture&)> before;
  };
  const std::vector<Case> cases = {
      {"no sign-in started", [](AuthFixture&) {}},
      {"the pending time has passed",
       [](AuthFixture& f) {
         f.open_login();
         // Moving on by exactly kSignInTimeLimit already counts as expired; the in-time check
         // below uses one second less.
         f.now += kSignInTimeLimit;
       }},
      {"the browser could not be opened",
       [](AuthFixture& f) {
         // Opening the browser fails during the press, and the stranger token that follows is then
         // refused like the others.
         f.t.rt->open_url_error = "no handler";
         f.open_login();
       }},
      {"an error link ended the sign-in",
       [](AuthFixture& f) {
         f.open_login();
         handle_auth_urls(f.t.app, {"quillmote://cb?error=access_denied"});
         // Clears what the error link produced so the checks below see only the stranger token's
         // effect.
         f.t.rt->events.clear();
         f.t.rt->main_window->show_calls = 0;
       }},
  };
  for (const auto& c : cases) {
    AuthFixture f;
    // An existing token, 'mine', must survive the refused link.
    ASSERT_TRUE(write_token(f.t.app, "mine"));
    c.before(f);
    handle_auth_urls(f.t.app, {"quillmote://cb?token=stranger"});
    EXPECT_EQ(read_token(f.t.app), "mine") << c.what;
    EXPECT_EQ(f.announced(), (Announced{{"auth-error", "signin_not_started"}})) << c.what;
    EXPECT_EQ(f.shows(), 1) << c.what;
  }
  // Just inside the time the token is taken.
  AuthFixture f;
  f.open_login();
  f.now += kSignInTimeLimit - std::chrono::seconds(1);
  handle_auth_urls(f.t.app, {"quillmote://cb?token=in-time"});
  EXPECT_EQ(read_token(f.t.app), "in-time");
}

// pending_sign_in creates its object on the first call and returns the same pointer after; end()
// is true only once after each begin(), and false when nothing was begun.
TEST(HandleAuthUrls, PendingSignInIsMadeOnFirstUse) {
  TestApp t;
  auto p = pending_sign_in(t.app);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pending_sign_in(t.app), p);
  EXPECT_FALSE(p->end());
  p->begin();
  EXPECT_TRUE(p->end());
  EXPECT_FALSE(p->end());
}

// A token that cannot be stored is told to the window by its cause; the pending sign-in has
// ended all the same, and nothing is written.
TEST(HandleAuthUrls, TokenThatCannotBeStoredIsAnnouncedByCause) {
  // Each case breaks storage in a different way and names the error code the window must receive.
  struct Case {
    const char* what;
    std::function<void(AuthFixture&)> before;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"the store cannot be opened",
       [](AuthFixture& f) { f.t.rt->store_error = "cannot determine the data folder"; },
       "token_store_failed"},
      // The file's place is taken by a folder: the save cannot rename over it.
      {"the save fails",
       [](AuthFixture& f) {
         std::filesystem::create_directories(f.t.rt->data_dir() / "secure.json" / "x");
       },
       "token_store_failed"},
      {"no session bus, so no keyring service",
       [](AuthFixture&) {
         ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
         ::unsetenv("XDG_RUNTIME_DIR");
       },
       "keyring_unavailable"},
  };
  for (const auto& c : cases) {
    AuthFixture f;
    // Saves both variables so the keyring case may unset them; restore() below puts them back
    // right after the link is handled, before the checks.
    testing::EnvGuard env{"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
    // The button is pressed before the failure is arranged, so a sign-in is pending when the token
    // arrives.
    f.open_login();
    c.before(f);
    handle_auth_urls(f.t.app, {"quillmote://cb?token=abc"});
    env.restore();
    EXPECT_EQ(f.announced(), (Announced{{"auth-error", c.code}})) << c.what;
    EXPECT_EQ(f.shows(), 1) << c.what;
    // No secure.json file is left in any case; in the folder case the path is a directory, so
    // is_regular_file is false too.
    EXPECT_FALSE(std::filesystem::is_regular_file(f.t.rt->data_dir() / "secure.json")) << c.what;
    // The second try, with the store error cleared, shows that the failed attempt ended the
    // sign-in: the same token is now refused and nothing can be read back.
    f.t.rt->store_error.clear();
    handle_auth_urls(f.t.app, {"quillmote://cb?token=abc"});
    EXPECT_EQ(read_token(f.t.app), std::nullopt) << c.what;
  }
}

// With every emit failing, each of the two links still shows the window; the token link here has
// no pending sign-in.
TEST(HandleAuthUrls, FailedEmitStillShowsWindow) {
  AuthFixture f;
  f.t.rt->emit_fails = true;
  handle_auth_urls(f.t.app, {"quillmote://cb?error=x", "quillmote://cb?token=x"});
  EXPECT_EQ(f.shows(), 2);
}

// The payload must be a JSON array of absolute URL strings with nothing after it; one bad element,
// even after good ones, drops the whole payload, so none of its links is handled.
TEST(DeepLinkEvent, PayloadMustBeArrayOfUrls) {
  struct Case {
    std::string payload;
    size_t announced;
  };
  const std::vector<Case> cases = {
      {R"(["quillmote://cb?error=a"])", 1},
      {R"(["quillmote://cb?error=a","quillmote://cb?error=b"])", 2},
      {R"([])", 0},
      {R"(not json)", 0},
      {R"("quillmote://cb?error=a")", 0},
      {R"({"url":"quillmote://cb?error=a"})", 0},
      {R"(["quillmote://cb?error=a", 5])", 0},
      {R"(["quillmote://cb?error=a", "not a url"])", 0},
      {R"(["quillmote://cb?error=a", "/relative?error=b"])", 0},
      {R"(["quillmote://cb?error=a"] trailing)", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    AuthFixture f;
    on_deep_link_event(f.t.app, c.payload);
    EXPECT_EQ(f.announced().size(), c.announced) << c.payload;
  }
}

// The upper-case scheme is still accepted, and the value survives the escaping round trip as 'a
// bé'.
TEST(DeepLinkEvent, LinksAreSerializedBeforeHandling) {
  AuthFixture f;
  // The serializer escapes the space and the non-ASCII letter; the value decodes back.
  on_deep_link_event(f.t.app, R"(["QUILLMOTE://cb?error=a bé"])");
  ASSERT_EQ(f.announced().size(), 1u);
  EXPECT_EQ(f.announced()[0].second, Json("a bé"));
}

// A link is taken only when argv has exactly two entries and the second is a URL whose scheme is
// quillmote in any letter case; the emitted payload and current_links carry the scheme in lower
// case. Taken or not, this call shows the window once.
TEST(SecondInstance, TakesExactlyOneLinkOfOurScheme) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> link;  // the new current link, when taken
  };
  const std::vector<Case> cases = {
      {{"/usr/bin/quillmote", "quillmote://cb?error=access_denied"},
       "quillmote://cb?error=access_denied"},
      {{"/usr/bin/quillmote", "QUILLMOTE://x?error=access_denied"},
       "quillmote://x?error=access_denied"},
      {{"/usr/bin/quillmote"}, std::nullopt},
      {{}, std::nullopt},
      {{"/usr/bin/quillmote", "https://example.com/?error=x"}, std::nullopt},
      {{"/usr/bin/quillmote", "quillmote://cb?error=x", "extra"}, std::nullopt},
      {{"/usr/bin/quillmote", "not a url"}, std::nullopt},
      {{"/usr/bin/quillmote", "quillmotex://cb?error=x"}, std::nullopt},
      {{"/usr/bin/quillmote", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    AuthFixture f;
    // The listener passes each emitted payload to on_deep_link_event, so a taken link is also
    // handled.
    f.t.app->listen("deep-link://new-url",
                    [&f](const std::string& payload) { on_deep_link_event(f.t.app, payload); });
    on_second_instance(f.t.app, c.argv, "/tmp");
    auto emitted = f.t.rt->events_named("deep-link://new-url");
    // Label for failure messages; argv may be empty or hold only the program path.
    std::string what = c.argv.size() > 1 ? c.argv[1] : "(no argument)";
    if (c.link) {
      ASSERT_EQ(emitted.size(), 1u) << what;
      EXPECT_EQ(emitted[0].payload, Json::array({*c.link})) << what;
      EXPECT_EQ(f.t.rt->current_links, std::vector<std::string>{*c.link});
      // Handled through the listener: "auth-error", window shown by it and again here.
      ASSERT_EQ(f.announced().size(), 1u) << what;
      EXPECT_EQ(f.announced()[0].second, Json("access_denied"));
      EXPECT_EQ(f.shows(), 2) << what;
    } else {
      EXPECT_TRUE(emitted.empty()) << what;
      EXPECT_FALSE(f.t.rt->current_links.has_value()) << what;
      EXPECT_EQ(f.shows(), 1) << what;
    }
  }
}

// '%2B' decodes to '+'. The window's call log holds two show-and-focus pairs: one from handling
// the token link through the listener and one from the second-instance call itself.
TEST(SecondInstance, TokenLinkStoresTokenBeforeWindowShowsAgain) {
  AuthFixture f;
  f.open_login();
  f.t.app->listen("deep-link://new-url",
                  [&f](const std::string& payload) { on_deep_link_event(f.t.app, payload); });
  on_second_instance(f.t.app, {"quillmote", "quillmote://cb?token=secret%2B1"}, "/");
  EXPECT_EQ(read_token(f.t.app), "secret+1");
  ASSERT_EQ(f.announced().size(), 1u);
  EXPECT_EQ(f.announced()[0], (std::pair<std::string, Json>{"auth", "secret+1"}));
  EXPECT_EQ(f.t.rt->main_window->calls,
            (std::vector<std::string>{"show", "focus", "show", "focus"}));
}

}  // namespace
}  // namespace qm
