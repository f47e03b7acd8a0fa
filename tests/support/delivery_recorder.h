#pragma once
// The text delivery as the tests see it: a clipboard owner and a key synthesiser that record
// what they are asked to do, in order and with times, in place of the system's.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/clipboard.h"

namespace qm::testing {

struct Delivery {
  std::mutex mu;
  std::vector<std::string> clipboard;  // texts placed
  std::vector<std::string> keys;       // synthesiser steps: "release held", "ctrl down", ...
  std::chrono::steady_clock::time_point copied_at{}, ctrl_down_at{};
  bool occupied = false;   // the clipboard stays locked by someone else
  bool keys_fail = false;  // every key step reports a failure

  // Facilities for set_delivery_facilities_for_tests that record here.
  DeliveryFacilities facilities();
  DeliveryFacilities keyboard_only() { return {{}, facilities().synth}; }
};

struct RecordingOwner : clipboard::Owner {
  explicit RecordingOwner(Delivery& d) : d(d) {}
  std::expected<bool, std::string> try_take(std::shared_ptr<const std::string> text) override {
    std::lock_guard lk(d.mu);
    if (d.occupied) return false;
    d.clipboard.push_back(*text);
    d.copied_at = std::chrono::steady_clock::now();
    return true;
  }
  Delivery& d;
};

struct RecordingSynth : keyboard::Synth {
  explicit RecordingSynth(Delivery& d) : d(d) {}
  ~RecordingSynth() override { step("released"); }
  bool release_held_modifiers() override { return step("release held"); }
  bool modifier(Modifier, bool down) override {
    if (down) d.ctrl_down_at = std::chrono::steady_clock::now();
    return step(down ? "ctrl down" : "ctrl up");
  }
  bool click(char32_t c) override { return step(std::string("click ") + static_cast<char>(c)); }
  bool step(std::string s) {
    std::lock_guard lk(d.mu);
    d.keys.push_back(std::move(s));
    return !d.keys_fail;
  }
  Delivery& d;
};

inline DeliveryFacilities Delivery::facilities() {
  return {[this]() -> std::expected<std::shared_ptr<clipboard::Owner>, std::string> {
            return std::make_shared<RecordingOwner>(*this);
          },
          [this]() -> std::expected<std::unique_ptr<keyboard::Synth>, std::string> {
            return std::make_unique<RecordingSynth>(*this);
          }};
}

}  // namespace qm::testing
