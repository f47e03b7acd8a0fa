/*
 * Builds a complete mono 16-bit PCM WAV in memory, a 44-byte RIFF header followed by a ramp of
 * samples, so upload tests get a well-formed file without recording anything.
 */
#pragma once
// A mono 16-bit PCM WAV file in memory, for uploads in tests.
#include <cstdint>
#include <cstring>
#include <vector>

namespace qm::testing {

// The RIFF size is the total minus 8 and the byte rate is rate*2; for example, 10 samples give 64
// bytes and a RIFF size of 56.
inline std::vector<uint8_t> make_wav(size_t samples, uint32_t rate = 16000) {
  std::vector<uint8_t> w(44 + samples * 2);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&w[at], &v, 4); };
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&w[at], &v, 2); };
  std::memcpy(&w[0], "RIFF", 4);
  put32(4, static_cast<uint32_t>(w.size() - 8));
  std::memcpy(&w[8], "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);
  put16(22, 1);
  put32(24, rate);
  put32(28, rate * 2);
  put16(32, 2);
  put16(34, 16);
  std::memcpy(&w[36], "data", 4);
  put32(40, static_cast<uint32_t>(samples * 2));
  // Each sample is i*37 cut to 16 bits, wrapping past 65535, so the data is fixed from run to run
  // and not silent.
  for (size_t i = 0; i < samples; ++i) put16(44 + 2 * i, static_cast<uint16_t>(i * 37));
  return w;
}

}  // namespace qm::testing
