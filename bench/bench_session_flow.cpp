// From Stop to the text on the clipboard, with the local fake service and the real X11
// clipboard owner (run in a desktop session). The service's own handling time (from the
// request's head to its answer, reading the body included) is taken out, so what remains is
// the program's part: the hand-over of the WAV, the settings and token reads, building the
// form, connecting, reading the answer and taking the clipboard. service_receive_ms shows how
// much of the service's time went into reading the upload, which the client's sending
// overlaps.
// The audio worker is played by a thread that answers Stop with a ready WAV (48 kHz mono).
#include <benchmark/benchmark.h>

#include <thread>

#include "lib/flow.h"
#include "platform/store.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_runtime.h"
#include "tests/support/wav_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_StopToClipboard(benchmark::State& st) {
  const auto seconds = static_cast<size_t>(st.range(0));
  qm::testing::FakeService svc;
  svc.script({{"text", "Xin chào, đây là một đoạn văn bản được đọc ra để thử."}});
  qm::testing::TestApp app;
  auto settings = *app.rt->store("settings.json");
  settings->set("apiBaseUrl", svc.base_url());
  settings->set("autoPaste", false);  // the fixed 150 ms wait before a paste is not ours
  (*app.rt->store("secure.json"))->set("session_token", svc.token());
  const auto wav = qm::testing::make_wav(48000 * seconds, 48000);

  for (auto _ : st) {
    auto [tx, rx] = qm::make_channel<qm::AudioCmd>();
    qm::AppState state{tx, std::make_shared<std::atomic<bool>>(true)};
    std::thread worker([&, rx = std::move(rx)]() mutable {
      while (auto cmd = rx.recv())
        if (cmd->kind == qm::AudioCmd::Kind::Stop) {
          state.recording->store(false);
          cmd->reply->send(wav);
        }
    });
    auto t0 = Clock::now();
    auto r = qm::stop_and_transcribe(app.app, state);
    auto t1 = Clock::now();
    state.tx = qm::AudioSender();
    tx = qm::AudioSender();
    worker.join();
    if (!r) {
      st.SkipWithError(r.error().c_str());
      break;
    }
    double service = svc.last_handling_ms() / 1000.0;
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() - service);
    st.counters["service_ms"] += service * 1000;
    st.counters["service_receive_ms"] += svc.last_receive_ms();
  }
  st.counters["service_ms"] /= static_cast<double>(st.iterations());
  st.counters["service_receive_ms"] /= static_cast<double>(st.iterations());
  st.counters["wav_MB"] = static_cast<double>(wav.size()) / 1e6;
}
BENCHMARK(BM_StopToClipboard)
    ->Arg(5)
    ->Arg(60)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
