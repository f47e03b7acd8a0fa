// URL parsing of the addresses this program meets: the service's API calls, sign-in links,
// update manifests, relative references against a base, and a few harder hosts.
#include <benchmark/benchmark.h>

#include "platform/url.h"

namespace {

const char* const kTypical[] = {
    "https://api.quillmote.dev/v1/account",
    "https://api.quillmote.dev/v1/billing/payment/5f3c2a9e-1b7d-4c1e-9a35-0b8f6e2d4c11",
    "https://api.quillmote.dev/auth/google/start",
    "quillmote://auth/callback?token=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl",
    "quillmote://auth?error=access_denied",
    "https://updates.quillmote.dev/latest/updater-linux.json",
    "http://localhost:1420/",
    "app://localhost/assets/index-BHddd2Ta.js",
    "mailto:help@quillmote.dev",
    "https://user:pass@Example.COM:8443/a/./b/../c?q=1&r=%20#frag",
};

void BM_ParseTypical(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    for (const char* s : kTypical) {
      auto url = qm::parse_url(s);
      benchmark::DoNotOptimize(url);
      bytes += std::char_traits<char>::length(s);
    }
  }
  state.SetItemsProcessed(state.iterations() * std::size(kTypical));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ParseTypical);

void BM_ParseRelative(benchmark::State& state) {
  auto base = *qm::parse_url("https://api.quillmote.dev/v1/billing/");
  const char* const refs[] = {"topup",   "../account", "/v1/transcribe",
                              "?page=2", "#top",       "payment/abc"};
  for (auto _ : state)
    for (const char* r : refs) benchmark::DoNotOptimize(qm::parse_url(r, &base));
  state.SetItemsProcessed(state.iterations() * std::size(refs));
}
BENCHMARK(BM_ParseRelative);

void BM_ParseHosts(benchmark::State& state) {
  const char* const hosts[] = {"http://192.168.0.1/", "http://0x7f.1/", "http://[2001:db8::1]/",
                               "https://b\xC3\xBC"
                               "cher.example/"};
  for (auto _ : state)
    for (const char* h : hosts) benchmark::DoNotOptimize(qm::parse_url(h));
  state.SetItemsProcessed(state.iterations() * std::size(hosts));
}
BENCHMARK(BM_ParseHosts);

void BM_Serialize(benchmark::State& state) {
  auto url = *qm::parse_url(kTypical[9]);
  for (auto _ : state) benchmark::DoNotOptimize(url.href());
}
BENCHMARK(BM_Serialize);

}  // namespace

BENCHMARK_MAIN();
