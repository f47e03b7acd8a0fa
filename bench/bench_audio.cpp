// The cost of a stop: stop_to_wav on 60 s of stereo 48 kHz float samples (the copy under the
// lock plus the encoding), against a plain copy of the same buffer. Prints ns per sample and
// the ratio of the two; the stop should stay within 4x the copy.
//
// Both run with freed memory kept in the process, so neither pays for faulting in fresh pages
// (on a loaded virtual machine that alone costs more than the work measured here, and it would
// fall on the stop's three large allocations but not on the copy's one reused block).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "audio/mic_capture.h"

namespace {

constexpr size_t kSamples = 60 * 48000 * 2;

const std::vector<float>& speech_like() {
  static const std::vector<float> v = [] {
    std::vector<float> s(kSamples);
    uint32_t x = 12345;
    for (size_t i = 0; i < s.size(); ++i) {
      x = x * 1664525u + 1013904223u;
      // Mostly in range, some beyond it, so the clamp is taken both ways.
      s[i] = (static_cast<float>(x >> 8) / 8388608.0f - 1.0f) * 1.2f;
    }
    return s;
  }();
  return v;
}

class IdleStream : public qm::AudioInputStream {
 public:
  std::expected<void, std::string> play() override { return {}; }
};

void BM_StopToWav(benchmark::State& state) {
  const auto& source = speech_like();
  for (auto _ : state) {
    state.PauseTiming();
    auto buffer = std::make_shared<qm::SampleBuffer>();
    buffer->samples = source;
    qm::MicCapture cap(std::make_unique<IdleStream>(), std::move(buffer), 48000, 2);
    state.ResumeTiming();
    auto wav = qm::stop_to_wav(std::move(cap));
    benchmark::DoNotOptimize(wav);
  }
}
BENCHMARK(BM_StopToWav)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainCopy(benchmark::State& state) {
  const auto& source = speech_like();
  for (auto _ : state) {
    std::vector<float> copy = source;
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the seconds per iteration of each benchmark for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
  benchmark::Initialize(&argc, argv);
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  const auto stop = summary.seconds.find("BM_StopToWav/real_time");
  const auto copy = summary.seconds.find("BM_PlainCopy/real_time");
  if (stop == summary.seconds.end() || copy == summary.seconds.end()) return 0;
  const double ns = 1e9 / static_cast<double>(kSamples);
  std::printf("stop_to_wav: %.3f ns/sample, plain copy: %.3f ns/sample, ratio %.2f (target <= 4)\n",
              stop->second * ns, copy->second * ns, stop->second / copy->second);
  return 0;
}
