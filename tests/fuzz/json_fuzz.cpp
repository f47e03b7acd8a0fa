// libFuzzer target for the JSON reader: any value, the service record, the settings form.
// Not part of the CMake build (clang 14 is needed for libFuzzer; compat/ stands in for
// <expected>, which clang 14 cannot compile from libstdc++ 12). Build and run:
//
//   clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -I tests/fuzz/compat \
//     -I src -I . tests/fuzz/json_fuzz.cpp src/platform/json.cpp src/lib/records.cpp \
//     -o build/json_fuzz
//   mkdir -p build/json_corpus && build/json_fuzz -max_total_time=600 -max_len=4096 \
//     -artifact_prefix=build/ build/json_corpus tests/fuzz/seeds
//
// Checks beyond "no crash": what we read, nlohmann reads to the same value; what we write
// reads back to the same value; a record read, written and read again is unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/records.h"
#include "platform/json.h"

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\ninput: %.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto ours = qm::json::parse_value(text);
  qm::Json theirs;
  bool theirs_ok = true;
  try {
    theirs = qm::Json::parse(text.begin(), text.end());
  } catch (const std::exception&) {
    theirs_ok = false;
  }
  if (ours) {
    check(theirs_ok, "we accept what nlohmann refuses", text);
    check(*ours == theirs, "values differ from nlohmann's", text);
    auto back = qm::json::parse(qm::json::dump(*ours));
    check(back && *back == *ours, "compact output does not read back", text);
    auto pretty = qm::json::parse(qm::json::dump_pretty(*ours));
    check(pretty && *pretty == *ours, "indented output does not read back", text);
  } else {
    const std::string& m = ours.error().message;
    // nlohmann has no depth limit, and it takes a NUL byte for the end of the input.
    bool nul = text.find('\0') != std::string_view::npos;
    if (m != "recursion limit exceeded" && !nul) {
      check(!theirs_ok, "we refuse what nlohmann accepts", text);
    }
    check(ours.error().line >= 1, "position without a line", text);
  }

  auto rec = qm::parse_transcribe_response(text);
  if (rec) {
    std::string once = qm::transcribe_response_to_json(*rec);
    auto again = qm::parse_transcribe_response(once);
    check(again && qm::transcribe_response_to_json(*again) == once, "record does not round-trip",
          text);
  } else {
    check(rec.error().find(" at line ") != std::string::npos, "error without a position", text);
  }
  return 0;
}
