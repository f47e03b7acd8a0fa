// The whole delivery on a real X display (run in headless-session): Stop, upload to the fake
// service, the text on the clipboard and pasted into a focused GTK entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "lib/clipboard.h"
#include "lib/flow.h"
#include "lib/service_client.h"
#include "platform/store.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_runtime.h"
#include "tests/support/wav_fixture.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Collects everything the shell command writes to standard output, in 4096-byte chunks until fread
// returns 0; if the pipe cannot be opened the result is an empty string.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Asks xclip for UTF8_STRING so that non-ASCII text comes back byte for byte and can be compared
// with what was dictated.
std::string read_clipboard() { return run("xclip -o -selection clipboard -t UTF8_STRING"); }

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a display the clipboard and paste steps have nothing to talk to, so every test stops
    // here.
    ASSERT_NE(getenv("DISPLAY"), nullptr);
    (*app.rt->store("settings.json"))->set("apiBaseUrl", svc.base_url());
    (*app.rt->store("secure.json"))->set("session_token", svc.token());
  }

  // Runs one Stop and transcribe against the fake service, with a thread standing in for the audio
  // side: on Stop it clears the recording flag and replies with a WAV fixture.
  std::expected<TranscribeResponse, std::string> dictate() {
    auto [tx, rx] = make_channel<AudioCmd>();
    AppState state{tx, std::make_shared<std::atomic<bool>>(true)};
    std::thread worker([&, rx = std::move(rx)]() mutable {
      while (auto cmd = rx.recv())
        if (cmd->kind == AudioCmd::Kind::Stop) {
          state.recording->store(false);
          cmd->reply->send(testing::make_wav(16000));
        }
    });
    auto r = stop_and_transcribe(app.app, state);
    // Both senders must be dropped so that rx.recv() returns nothing and the worker's loop ends;
    // joining before this would wait for ever.
    state.tx = AudioSender();
    tx = AudioSender();
    worker.join();
    return r;
  }

  testing::FakeService svc;
  testing::TestApp app;
};

TEST_F(Session, DictationLandsOnTheClipboard) {
  (*app.rt->store("settings.json"))->set("autoPaste", false);
  const std::string text = "Đây là bản ghi thứ nhất 🎙️ — xong.";
  svc.script({{"text", text}});
  auto r = dictate();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_clipboard(), text);
}

TEST_F(Session, ClipboardIsServedWhileTheCallerWaitsOnARequest) {
  ASSERT_TRUE(copy_to_clipboard("giữ nguyên trong lúc chờ"));
  // The fake service holds its next answer for 1500 ms, so the request below keeps this thread
  // busy.
  svc.add_fault({{"delayMs", 1500}});
  // A reader asks while this thread is blocked in a slow request.
  auto reader = std::async(std::launch::async, [] {
    std::this_thread::sleep_for(300ms);
    auto t0 = std::chrono::steady_clock::now();
    auto got = read_clipboard();
    return std::make_pair(got, std::chrono::steady_clock::now() - t0);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = api_request(app.app, "GET", "/v1/account", std::nullopt);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r) << r.error();
  auto [got, took] = reader.get();
  EXPECT_EQ(got, "giữ nguyên trong lúc chờ");
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(took, 1200ms);  // answered while the request was still running
}

TEST_F(Session, DictationIsPastedIntoTheFocusedEntry) {
  testing::Child target(
      {"/usr/bin/python3", QM_SOURCE_DIR "/tests/integration/gtk_entry.py", "20"});
  // The child must report READY before dictating, so that its entry exists to receive the paste.
  ASSERT_EQ(target.line(), "READY");
  const std::string text = "Chữ được dán vào ô nhập";
  svc.script({{"text", text}});
  auto r = dictate();
  ASSERT_TRUE(r) << r.error();
  // The entry's text is printed on each change; the paste is one change.
  std::string last;
  // Stops at the dictated text, or when the child's output ends.
  while (auto l = target.line()) {
    if (!l->starts_with("TEXT ")) continue;
    last = Json::parse(l->substr(5)).get<std::string>();
    if (last == text) break;
  }
  EXPECT_EQ(last, text);
  // The last "status" event must report the paste with the full text.
  auto events = app.rt->events_named("status");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload["message"], "Pasted: " + text);
}

}  // namespace
}  // namespace qm
