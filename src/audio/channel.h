#pragma once
// Channels between threads.
//  - Channel<T>: unbounded FIFO, many senders, one receiver. Senders are copyable handles;
//    the channel closes for the receiver once it is empty and every sender is gone (messages
//    queued before the last sender went are still delivered). A send fails, handing the
//    message back, once the receiver is gone.
//  - OneShot<T>: one value from one sender to one receiver; the receiver learns when the
//    sender went away without sending.
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qm {

namespace detail {
template <typename T>
struct ChannelCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) {
      std::lock_guard lk(core_->mu);
      ++core_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.core_) {}
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    release();
    core_ = std::move(o.core_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the message; returns it back when nobody can receive it any more.
  std::expected<void, T> send(T msg) const {
    if (!core_) return std::unexpected(std::move(msg));
    {
      std::lock_guard lk(core_->mu);
      if (!core_->receiver_alive) return std::unexpected(std::move(msg));
      core_->queue.push_back(std::move(msg));
    }
    core_->cv.notify_one();
    return {};
  }

  void release() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lk(core_->mu);
      last = --core_->senders == 0;
    }
    if (last) core_->cv.notify_all();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  // The receiver assigned over is closed first, so its senders learn that nobody listens.
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until a message arrives; nullopt once the channel is empty and every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lk(core_->mu);
    core_->cv.wait(lk, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return pop_locked();
  }

  // Takes a message if one is queued, without waiting.
  std::optional<T> try_recv() {
    std::lock_guard lk(core_->mu);
    return pop_locked();
  }

 private:
  std::optional<T> pop_locked() {
    std::optional<T> out;
    if (core_->queue.empty()) return out;
    out.emplace(std::move(core_->queue.front()));
    core_->queue.pop_front();
    return out;
  }

  void close() {
    if (!core_) return;
    // Messages still queued are destroyed outside the lock: a Stop's reply sender wakes its
    // requester when it goes.
    std::deque<T> dropped;
    {
      std::lock_guard lk(core_->mu);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

namespace detail {
template <typename T>
struct OneShotCore {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotCore<T>> core) : core_(std::move(core)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { release(); }

  // Delivers the value; false (the value dropped) when the receiver has gone. One send only:
  // the sender is released afterwards.
  bool send(T value) {
    if (!core_) return false;
    bool delivered;
    {
      std::lock_guard lk(core_->mu);
      delivered = !core_->receiver_gone;
      if (delivered) core_->value = std::move(value);
    }
    release();
    return delivered;
  }

  void release() {
    if (!core_) return;
    {
      std::lock_guard lk(core_->mu);
      core_->sender_gone = true;
    }
    core_->cv.notify_all();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <typename T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotCore<T>> core) : core_(std::move(core)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    core_->receiver_gone = true;
  }

  // Waits for the value; nullopt when the sender went away without sending (or the value was
  // already taken).
  std::optional<T> recv() {
    std::unique_lock lk(core_->mu);
    core_->cv.wait(lk, [&] { return core_->value.has_value() || core_->sender_gone; });
    std::optional<T> v = std::move(core_->value);
    core_->value.reset();
    return v;
  }

 private:
  std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto core = std::make_shared<detail::OneShotCore<T>>();
  return {OneShotSender<T>(core), OneShotReceiver<T>(core)};
}

}  // namespace qm
