// The page bridge without a window: who may invoke what, the shell's own facility commands,
// the scripts it hands the page, and the embedded page.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <tuple>

#include "config/app_context.h"
#include "lib/app_state.h"
#include "lib/status.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "tests/support/test_runtime.h"

namespace qm::shell {
namespace {

// Manages an AppState whose recording flag is true, so is_recording answers true. The commands
// wrapper records each name that gets past the gate before passing it to dispatch_command, and
// close_window records labels instead of closing anything.
struct ShellBridge : ::testing::Test {
  testing::TestApp t;
  // Built from empty WebAssets; these tests serve no page files.
  AppContext ctx = build_context(WebAssets{});
  PageListeners listeners;
  BridgeServices services;
  std::vector<std::string> dispatched;
  std::vector<std::string> closed;

  ShellBridge() {
    auto st = std::make_shared<AppState>();
    st->recording = std::make_shared<std::atomic<bool>>(true);
    t.rt->manage<AppState>(st);
    services.app = t.app;
    services.context = &ctx;
    services.listeners = &listeners;
    // Only gated requests reach here, so an empty dispatched list shows that no program command
    // ran.
    services.commands = [this](CommandRequest r) {
      dispatched.push_back(r.cmd);
      return dispatch_command(std::move(r));
    };
    services.close_window = [this](const std::string& label) -> VoidResult {
      closed.push_back(label);
      return {};
    };
  }

  static RequestSource own() { return {"main", "app://localhost/index.html", true}; }

  // Sends the request with id 1 and counts the replies, which must be exactly one. A missing
  // answer becomes the error "<no answer>", so the comparison fails instead of the test crashing.
  CommandResult send(const std::string& cmd, Json args = Json::object(),
                     RequestSource src = own()) {
    std::optional<CommandResult> answer;
    int n = 0;
    handle_page_message(services, src, Json{{"id", 1}, {"cmd", cmd}, {"args", args}},
                        [&](CommandResult r) {
                          answer = std::move(r);
                          ++n;
                        });
    EXPECT_EQ(n, 1) << cmd << ": every request is answered exactly once";
    return answer.value_or(std::unexpected(Json("<no answer>")));
  }

  // Records a failure if the result succeeded and returns "" then. The error is read as a string.
  static std::string error_of(const CommandResult& r) {
    EXPECT_FALSE(r.has_value());
    return r ? "" : r.error().get<std::string>();
  }
};

// Facility commands without a grant get the ACL text, an unknown plugin included, and the main
// window gets no call.
TEST_F(ShellBridge, RefusedFacilityCommandsGetTheAclText) {
  for (const char* cmd : {"plugin:window|minimize", "plugin:window|center", "plugin:window|create",
                          "plugin:window|destroy", "plugin:process|exit",
                          "plugin:deep-link|register", "plugin:nothing|here"}) {
    EXPECT_EQ(error_of(send(cmd)), std::string("Command ") + cmd + " not allowed by ACL");
  }
  EXPECT_TRUE(t.rt->main_window->calls.empty());
}

TEST_F(ShellBridge, OnlyTheProgramsOwnPagesReachAnything) {
  // Each source breaks one check: origin, token, exact host, scheme or window label.
  const RequestSource others[] = {
      {"main", "http://127.0.0.1:8000/index.html", true},  // remote page, token leaked
      {"main", "app://localhost/index.html", false},       // no token: not our script
      {"main", "app://localhost.evil.example/", true},     // look-alike origin
      {"main", "file:///tmp/index.html", true},
      {"other", "app://localhost/index.html", true},  // a window without grants
  };
  for (const auto& src : others) {
    EXPECT_EQ(error_of(send("plugin:window|hide", Json::object(), src)),
              "Command plugin:window|hide not allowed by ACL")
        << src.page_url << " " << src.window_label;
    // For sources claiming the main window, program commands are refused with the same ACL text.
    if (src.window_label == "main") {
      EXPECT_EQ(error_of(send("is_recording", Json::object(), src)),
                "Command is_recording not allowed by ACL");
    }
  }
  EXPECT_TRUE(dispatched.empty()) << "no program command ran for a foreign page";
  EXPECT_TRUE(t.rt->main_window->calls.empty());
}

// Program commands are not matched against the ACL. Extra args are ignored, and an unknown name
// still reaches dispatch, which answers with its own lower-case "command … not found".
TEST_F(ShellBridge, ProgramCommandsPassThroughUngated) {
  auto r = send("is_recording", Json{{"extra", 1}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(true));
  EXPECT_EQ(error_of(send("is_Recording")), "command is_Recording not found");
  EXPECT_EQ(dispatched, (std::vector<std::string>{"is_recording", "is_Recording"}));
}

TEST_F(ShellBridge, MalformedRequestsAreRefused) {
  // Null, a bare string, no cmd and a non-string cmd: each gets an error reply even from our own
  // page, and none is dispatched.
  for (Json msg : {Json(nullptr), Json("x"), Json{{"id", 1}}, Json{{"cmd", 5}}}) {
    std::optional<CommandResult> answer;
    handle_page_message(services, own(), msg, [&](CommandResult r) { answer = std::move(r); });
    ASSERT_TRUE(answer && !*answer) << msg;
  }
  EXPECT_TRUE(dispatched.empty());
}

TEST_F(ShellBridge, AppAndWindowCommands) {
  EXPECT_EQ(send("plugin:app|version").value(), Json("0.1.11"));
  EXPECT_EQ(send("plugin:app|name").value(), Json("Quillmote"));
  EXPECT_EQ(send("plugin:app|identifier").value(), Json("dev.quillmote.desktop"));
  // Null when there are no links, the array once the runtime has some.
  EXPECT_EQ(send("plugin:deep-link|get_current").value(), Json(nullptr));
  t.rt->current_links = std::vector<std::string>{"quillmote://auth?token=a"};
  EXPECT_EQ(send("plugin:deep-link|get_current").value(),
            Json::array({"quillmote://auth?token=a"}));
  EXPECT_EQ(send("plugin:window|hide").value(), Json(nullptr));
  EXPECT_EQ(send("plugin:window|show").value(), Json(nullptr));
  EXPECT_EQ(send("plugin:window|set_focus").value(), Json(nullptr));
  EXPECT_EQ(send("plugin:window|close").value(), Json(nullptr));
  // Hide, show and set_focus become calls on the main window. Close is not among them; it goes
  // through close_window with the label "main".
  EXPECT_EQ(t.rt->main_window->calls, (std::vector<std::string>{"hide", "show", "focus"}));
  EXPECT_EQ(closed, std::vector<std::string>{"main"});
  // Granted but not served by this shell: not found, never a pretend success.
  EXPECT_EQ(error_of(send("plugin:path|join")), "command plugin:path|join not found");
}

TEST_F(ShellBridge, EventListenersByEvent) {
  // Each listen answers with a new id. Handlers are kept per event in the order they subscribed.
  auto a = send("plugin:event|listen", Json{{"event", "status"}, {"handler", 1073741824}});
  auto b = send("plugin:event|listen", Json{{"event", "status"}, {"handler", 7}});
  auto c = send("plugin:event|listen", Json{{"event", "auth"}, {"handler", 8}});
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(listeners.handlers("status"), (std::vector<int64_t>{1073741824, 7}));
  // Unlisten needs the event the id belongs to.
  ASSERT_TRUE(send("plugin:event|unlisten", Json{{"event", "auth"}, {"eventId", *a}}));
  EXPECT_EQ(listeners.handlers("status").size(), 2u);
  ASSERT_TRUE(send("plugin:event|unlisten", Json{{"event", "status"}, {"eventId", *a}}));
  EXPECT_EQ(listeners.handlers("status"), std::vector<int64_t>{7});
  EXPECT_EQ(listeners.handlers("auth"), std::vector<int64_t>{8});

  // No event, no handler, a non-string event and a string handler: each error names the command.
  for (Json bad : {Json::object(), Json{{"event", "status"}}, Json{{"event", 1}, {"handler", 1}},
                   Json{{"event", "status"}, {"handler", "1"}}}) {
    std::string e = error_of(send("plugin:event|listen", bad));
    EXPECT_NE(e.find("plugin:event|listen"), std::string::npos) << e;
  }
  // Removes all handlers of every event.
  listeners.clear();
  EXPECT_TRUE(listeners.handlers("auth").empty());
}

// A page that subscribes after a standing status was set (loaded later, or a view made
// later) is handed it, to that handler only, after the answer and again over the next seconds
// while it still stands and the handler still listens; an ordinary status is not sent again.
TEST_F(ShellBridge, AStandingStatusReachesALaterSubscriber) {
  std::vector<std::tuple<std::string, Json, int64_t>> delivered;
  // Records each delivery with its event, payload and handler, in place of running script in a
  // page.
  services.deliver = [&](const std::string& event, const Json& payload, int64_t handler) {
    delivered.emplace_back(event, payload, handler);
  };
  auto subscribe = [&](const char* event, int64_t handler) {
    const size_t before = delivered.size();
    auto id = send("plugin:event|listen", Json{{"event", event}, {"handler", handler}});
    EXPECT_TRUE(id);
    // Delivery is queued, never done inside the answer.
    EXPECT_EQ(delivered.size(), before) << "not before the answer";
    return id ? id->get<int64_t>() : 0;
  };
  set_status(t.app, "idle", "Copied: x");
  subscribe("status", 9);
  // An ordinary status is never sent to a later subscriber.
  t.rt->advance(std::chrono::seconds(10));
  EXPECT_TRUE(delivered.empty());

  const Json error = {{"state", "error"}, {"message", "failed to register record hotkey F9: x"}};
  set_standing_status(t.app, "error", error["message"].get<std::string>());
  subscribe("status", 10);
  subscribe("auth", 11);
  // A zero-length advance runs what was queued for now: the standing error goes to handler 10
  // only, and the auth subscriber gets nothing.
  t.rt->advance(std::chrono::milliseconds(0));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], std::make_tuple(std::string("status"), error, int64_t{10}));
  t.rt->advance(std::chrono::seconds(10));
  // Within 10 s handler 10 gets it five times in all, and no other handler gets it.
  EXPECT_EQ(delivered.size(), 5u) << "repeated for a page that took the answer late";
  for (auto& d : delivered) EXPECT_EQ(std::get<2>(d), 10);

  // Ended, or replaced by a newer status: no more of it.
  delivered.clear();
  auto ended = subscribe("status", 12);
  subscribe("status", 13);
  // Handlers 12 and 13 each get it once. Then 12 unsubscribes and a new status ends the standing
  // error, so no repeats follow and handler 14 gets nothing.
  t.rt->advance(std::chrono::milliseconds(0));
  ASSERT_TRUE(send("plugin:event|unlisten", Json{{"event", "status"}, {"eventId", ended}}));
  set_status(t.app, "listening", "Recording… press the hotkey to stop");
  t.rt->advance(std::chrono::seconds(10));
  EXPECT_EQ(delivered.size(), 2u);
  subscribe("status", 14);
  t.rt->advance(std::chrono::seconds(10));
  EXPECT_EQ(delivered.size(), 2u);
}

// A long prompt goes through the bridge and set_settings whole; one that would make the file
// too large to read back is refused with the core's text and changes nothing.
TEST_F(ShellBridge, ALongPromptIsSavedWhole) {
  // 150000 characters come back whole from get_settings and from settings.json on disk.
  Json s = send("get_settings").value();
  s["initialPrompt"] = std::string(150000, 'q');
  ASSERT_TRUE(send("set_settings", Json{{"settings", s}}));
  EXPECT_EQ(send("get_settings").value(), s);
  std::ifstream in(t.rt->data_dir() / "settings.json");
  Json file = Json::parse(in);
  EXPECT_EQ(file["initialPrompt"].get<std::string>().size(), 150000u);

  Json huge = s;
  // 1100000 characters are refused with the core's text, and the stored settings stay as they
  // were.
  huge["initialPrompt"] = std::string(1100000, 'q');
  std::string e = error_of(send("set_settings", Json{{"settings", huge}}));
  EXPECT_NE(e.find("settings not saved: settings.json would take"), std::string::npos) << e;
  EXPECT_EQ(send("get_settings").value(), s);
}

TEST_F(ShellBridge, OpenerOpensOnlyItsScope) {
  // http, https, mailto and tel URLs are opened. file, javascript, the program's own scheme, ftp,
  // unparsable text and a non-string url are refused.
  for (const char* url :
       {"https://example.com/a?b=c", "http://example.com/", "mailto:a@b.c", "tel:+84123"})
    EXPECT_TRUE(send("plugin:opener|open_url", Json{{"url", url}})) << url;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "quillmote://auth?token=x",
                          "ftp://example.com/", "not a url"})
    EXPECT_FALSE(send("plugin:opener|open_url", Json{{"url", url}})) << url;
  EXPECT_FALSE(send("plugin:opener|open_url", Json{{"url", 5}}));
  // Read while holding t.rt->mu: exactly four URLs were opened, none of them a file URL.
  std::lock_guard lk(t.rt->mu);
  EXPECT_EQ(t.rt->opened_urls.size(), 4u);
  for (auto& u : t.rt->opened_urls) EXPECT_EQ(u.find("file:"), std::string::npos);
}

TEST_F(ShellBridge, RestartFailureComesBackAsText) {
  // Without services.restart the answer is a fixed text. With it, the string the hook returns
  // becomes the error text.
  EXPECT_EQ(error_of(send("plugin:process|restart")), "process restart is not available");
  services.restart = [] { return std::string("cannot start /x: No such file or directory"); };
  EXPECT_EQ(error_of(send("plugin:process|restart")), "cannot start /x: No such file or directory");
}

TEST(ShellBridgeScripts, EmitScriptIsOneSafeCall) {
  // Only quotes and backslashes are escaped. "</script>" and U+2028 pass through, and the call
  // does nothing unless window.__QM__ exists.
  std::string js = emit_script("a\"b", Json{{"m", "</script>\u2028'\\"}}, {3, 1073741824});
  EXPECT_EQ(js,
            "window.__QM__&&window.__QM__.__emit(\"a\\\"b\",{\"m\":\"</script>\u2028'\\\\\"},"
            "[3,1073741824]);");
  // Bytes that are not UTF-8 never throw out of the emit.
  EXPECT_NO_THROW(emit_script("status", Json{{"m", std::string("\xff\xfe")}}, {1}));
}

TEST(ShellBridgeScripts, BridgeScriptCarriesTheTokenAndEnvelopes) {
  // A 32-character token that differs between calls.
  std::string tok = make_bridge_token();
  EXPECT_EQ(tok.size(), 32u);
  EXPECT_NE(tok, make_bridge_token());
  std::string js = bridge_script(tok);
  // The token is written into the script, and no placeholder is left.
  EXPECT_NE(js.find("var token = \"" + tok + "\";"), std::string::npos);
  EXPECT_EQ(js.find("__QM_BRIDGE_TOKEN__"), std::string::npos);
  EXPECT_NE(js.find("messageHandlers.qm"), std::string::npos);
  // Success wraps the value with ok true; failure wraps the error with ok false.
  EXPECT_EQ(reply_envelope(Json{{"a", 1}}), (Json{{"ok", true}, {"value", {{"a", 1}}}}));
  EXPECT_EQ(reply_envelope(std::unexpected(Json("nope"))),
            (Json{{"ok", false}, {"error", "nope"}}));
}

TEST(ShellOwnContent, OnlyAppLocalhost) {
  EXPECT_TRUE(is_own_content("app://localhost/"));
  EXPECT_TRUE(is_own_content("app://localhost/index.html"));
  // No slash after the host, a longer host, a port, another host, http or an upper-case scheme:
  // each is refused.
  for (const char* u : {"app://localhost", "app://localhostx/", "app://localhost:80/",
                        "app://other/", "http://localhost/", "APP://localhost/"})
    EXPECT_FALSE(is_own_content(u)) << u;
}

TEST(ShellEmbeddedPage, IndexIsThereAndDecompresses) {
  WebAssets assets = embedded_web_assets();
  auto index = assets.find("/index.html");
  ASSERT_TRUE(index);
  auto html = decompress_asset(*index);
  ASSERT_TRUE(html) << html.error();
  std::string text(html->begin(), html->end());
  EXPECT_NE(text.find("<title>Quillmote</title>"), std::string::npos);
  // Stored smaller than its decompressed text.
  EXPECT_LT(index->size(), html->size()) << "stored compressed";
  // Every stored path starts with "/" and decompresses.
  for (const auto& [path, bytes] : assets.files()) {
    EXPECT_EQ(path.front(), '/');
    EXPECT_TRUE(decompress_asset(bytes)) << path;
  }
}

TEST(ShellEmbeddedPage, DamagedStreamsAreErrors) {
  auto index = *embedded_web_assets().find("/index.html");
  // A cut stream, 64 0xff bytes and one byte past the end are all errors, so the stream must end
  // exactly at the end of the input.
  std::vector<uint8_t> cut(index.begin(), index.begin() + index.size() / 2);
  EXPECT_FALSE(decompress_asset(cut));
  std::vector<uint8_t> junk(64, 0xff);
  EXPECT_FALSE(decompress_asset(junk));
  std::vector<uint8_t> extra(index.begin(), index.end());
  extra.push_back(0);
  EXPECT_FALSE(decompress_asset(extra));
}

TEST(ShellEmbeddedPage, ContentTypes) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  // The extension decides, case ignored. A dot in a directory name does not count, so a file
  // without an extension gets application/octet-stream.
  EXPECT_EQ(content_type_for("/assets/index-BHddd2Ta.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/assets/index-DhyVSxtn.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("/assets/logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/assets.d/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace qm::shell
