#pragma once
// A scriptable audio capture facility for tests: a device (or none, or an unavailable facility)
// with a chosen default configuration, and streams whose blocks the test delivers itself, as
// the capture thread would. A released stream takes its callbacks with it, like the real one.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_capture.h"

namespace qm::testing {

class FakeCapture : public AudioCaptureFacility {
 public:
  // The script.
  std::optional<std::string> facility_error;  // the facility itself unavailable
  bool has_device = true;
  int missing_device_times = 0;  // the first N requests find no device
  std::expected<InputConfig, std::string> config = InputConfig{SampleFormat::F32, 1, 48000};
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  // Delivered as one f32 block by play(), before it returns.
  std::vector<float> samples_on_play;
  // Read at each event, to see when the worker wrote it.
  std::shared_ptr<std::atomic<bool>> watch_flag;

  // What happened.
  struct Log {
    int device_requests = 0;
    int streams_built = 0;
    int streams_started = 0;
    int streams_released = 0;
    std::optional<bool> flag_at_last_release;
    std::optional<StreamConfig> last_stream_config;
  };

  Log log() const {
    std::lock_guard lk(state_->mu);
    return state_->log;
  }
  int streams_alive() const {
    auto l = log();
    return l.streams_built - l.streams_released;
  }

  // Delivers one block to the running stream; false when no stream can take it.
  template <typename T>
  bool deliver(std::span<const T> block) {
    std::lock_guard lk(state_->mu);
    if (!state_->on_data) return false;
    auto* f = std::get_if<std::function<void(std::span<const T>)>>(&*state_->on_data);
    if (!f) return false;
    (*f)(block);
    return true;
  }
  template <typename T>
  bool deliver(std::initializer_list<T> block) {
    return deliver(std::span<const T>(block.begin(), block.size()));
  }
  bool report_error(const std::string& text) {
    std::lock_guard lk(state_->mu);
    if (!state_->on_error) return false;
    state_->on_error(StreamError{text});
    return true;
  }

  std::expected<std::unique_ptr<AudioInputDevice>, std::string> default_input_device() override {
    int request;
    {
      std::lock_guard lk(state_->mu);
      request = ++state_->log.device_requests;
    }
    if (facility_error) return std::unexpected(*facility_error);
    if (!has_device || request <= missing_device_times) return std::unique_ptr<AudioInputDevice>();
    return std::make_unique<Device>(this);
  }

 private:
  struct State {
    mutable std::mutex mu;
    Log log;
    std::optional<DataCallback> on_data;
    ErrorCallback on_error;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();

  class Stream : public AudioInputStream {
   public:
    explicit Stream(FakeCapture* owner) : owner_(owner) {}
    ~Stream() override {
      std::lock_guard lk(owner_->state_->mu);
      owner_->state_->on_data.reset();
      owner_->state_->on_error = nullptr;
      ++owner_->state_->log.streams_released;
      if (owner_->watch_flag) owner_->state_->log.flag_at_last_release = owner_->watch_flag->load();
    }
    std::expected<void, std::string> play() override {
      if (owner_->play_error) return std::unexpected(*owner_->play_error);
      {
        std::lock_guard lk(owner_->state_->mu);
        ++owner_->state_->log.streams_started;
      }
      if (!owner_->samples_on_play.empty())
        owner_->deliver(std::span<const float>(owner_->samples_on_play));
      return {};
    }

   private:
    FakeCapture* owner_;
  };

  class Device : public AudioInputDevice {
   public:
    explicit Device(FakeCapture* owner) : owner_(owner) {}
    std::expected<InputConfig, std::string> default_input_config() override {
      return owner_->config;
    }
    std::expected<std::unique_ptr<AudioInputStream>, std::string> build_input_stream(
        const StreamConfig& config, DataCallback on_data, ErrorCallback on_error) override {
      if (owner_->build_error) return std::unexpected(*owner_->build_error);
      std::lock_guard lk(owner_->state_->mu);
      owner_->state_->log.last_stream_config = config;
      owner_->state_->on_data = std::move(on_data);
      owner_->state_->on_error = std::move(on_error);
      ++owner_->state_->log.streams_built;
      return std::make_unique<Stream>(owner_);
    }

   private:
    FakeCapture* owner_;
  };
};

}  // namespace qm::testing
