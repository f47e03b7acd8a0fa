// Reading the service's transcription reply: our record reader against nlohmann's DOM parser
// on the same body, and the generic value readers of both. Prints ours/nlohmann (CPU time) at the
// end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/records.h"
#include "platform/json.h"

namespace {

std::string body(std::size_t words) {
  std::string text;
  const char* w[] = {"Xin",      "chào,",     "hôm", "nay", "trời", "đẹp",  "quá.",
                     "Tôi",      "muốn",      "ghi", "chú", "một",  "cuộc", "họp",
                     "\\\"quan", "trọng\\\"", "vào", "lúc", "9",    "giờ."};
  for (std::size_t k = 0; k < words; ++k) {
    if (k) text += ' ';
    text += w[k % std::size(w)];
  }
  return R"({"text":")" + text +
         R"(","seconds":12.48,"chargedVnd":10.4,"account":{"userId":"6f1c2a9e-3b7d-4c1e-9a52-)"
         R"(d0b1e2f3a4c5","email":"nguyen.van.an@example.vn","name":"Nguyễn Văn An",)"
         R"("avatarUrl":"https://lh3.example.com/a/ACg8ocJ2x=s96-c","freeRemainingSeconds":1187.52,)"
         R"("walletBalanceVnd":48989.6,"subscription":{"active":false,"renewsAt":null},)"
         R"("plan":"wallet"}})";
}

const std::string kTypical = body(40);  // a sentence or two
const std::string kLong = body(2000);   // several minutes of speech

void BM_Ours(benchmark::State& state, const std::string* b) {
  for (auto _ : state) benchmark::DoNotOptimize(qm::parse_transcribe_response(*b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b->size()));
}
void BM_Nlohmann(benchmark::State& state, const std::string* b) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(*b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b->size()));
}
void BM_OursValue(benchmark::State& state, const std::string* b) {
  for (auto _ : state) benchmark::DoNotOptimize(qm::json::parse(*b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b->size()));
}
void BM_NlohmannOrdered(benchmark::State& state, const std::string* b) {
  for (auto _ : state) benchmark::DoNotOptimize(qm::Json::parse(*b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b->size()));
}
void BM_WriteRecord(benchmark::State& state, const std::string* b) {
  auto r = *qm::parse_transcribe_response(*b);
  for (auto _ : state) benchmark::DoNotOptimize(qm::transcribe_response_to_json(r));
}

BENCHMARK_CAPTURE(BM_Ours, typical, &kTypical);
BENCHMARK_CAPTURE(BM_Nlohmann, typical, &kTypical);
BENCHMARK_CAPTURE(BM_Ours, long, &kLong);
BENCHMARK_CAPTURE(BM_Nlohmann, long, &kLong);
BENCHMARK_CAPTURE(BM_OursValue, typical, &kTypical);
BENCHMARK_CAPTURE(BM_NlohmannOrdered, typical, &kTypical);
BENCHMARK_CAPTURE(BM_WriteRecord, typical, &kTypical);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto ratio = [&](const char* ours, const char* theirs) {
    if (rep.times.count(ours) && rep.times.count(theirs) && rep.times[theirs] > 0) {
      std::printf("%s / %s = %.3f (below 1: ours is faster)\n", ours, theirs,
                  rep.times[ours] / rep.times[theirs]);
    }
  };
  ratio("BM_Ours/typical", "BM_Nlohmann/typical");
  ratio("BM_Ours/long", "BM_Nlohmann/long");
  ratio("BM_OursValue/typical", "BM_NlohmannOrdered/typical");
  benchmark::Shutdown();
  return 0;
}
