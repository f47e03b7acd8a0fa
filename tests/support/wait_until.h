#pragma once
// Waiting in the tests for something another thread or process does.
#include <chrono>
#include <thread>

namespace qm::testing {

// Asks `done` every `tick` until it holds, for `limit` at most; whether it held.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds tick = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(tick);
  }
}

}  // namespace qm::testing
