// Audio capture on the sound server (PulseAudio, or PipeWire's pulse server): the default
// source, recorded in its own rate and channel map. The capture thread is the client's threaded
// main loop, one connection per capture.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/audio_capture.h"

namespace qm {

namespace {

// Sound-server blocks of about 20 ms: short enough that a stop loses nothing noticeable.
constexpr pa_usec_t kFragmentUsec = 20000;

class LoopLock {
 public:
  // Holds the loop lock for one scope. Every call on the context or a stream from outside the loop
  // thread must be made under it, and pa_threaded_mainloop_wait releases it while waiting.
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// A threaded main loop with a connected context. The last holder stops the loop thread.
class PulseConnection {
 public:
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;

  // Creates the loop and context, starts the loop thread, and blocks until the context is READY or
  // has failed. On any early return `conn` is dropped, and the destructor undoes only the steps
  // that were taken.
  static std::expected<std::shared_ptr<PulseConnection>, std::string> open() {
    auto conn = std::shared_ptr<PulseConnection>(new PulseConnection());
    conn->loop = pa_threaded_mainloop_new();
    if (!conn->loop) return std::unexpected(std::string("cannot create the sound server loop"));
    pa_threaded_mainloop_set_name(conn->loop, "qm-capture");
    conn->ctx = pa_context_new(pa_threaded_mainloop_get_api(conn->loop), "Quillmote");
    if (!conn->ctx) return std::unexpected(std::string("cannot create the sound server context"));
    pa_context_set_state_callback(conn->ctx, &PulseConnection::on_state, conn->loop);
    if (pa_threaded_mainloop_start(conn->loop) < 0)
      return std::unexpected(std::string("cannot start the sound server loop"));
    // Set only after a successful start, so the destructor stops the loop thread only when one is
    // running.
    conn->running = true;

    // Declared after `conn`, so the lock is released before `conn` is destroyed on an error
    // return. The destructor then takes the lock itself.
    LoopLock lock(conn->loop);
    // Never start a sound server of our own: no server means no microphone.
    if (pa_context_connect(conn->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(conn->error_text());
    for (;;) {
      const pa_context_state_t st = pa_context_get_state(conn->ctx);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) return std::unexpected(conn->error_text());
      // Releases the lock until on_state signals a state change, then checks the state again.
      pa_threaded_mainloop_wait(conn->loop);
    }
    return conn;
  }

  ~PulseConnection() {
    if (ctx) {
      // When the loop thread runs, the state callback is cleared under the lock so it cannot fire
      // during the disconnect. Without a thread there is nothing to lock against.
      if (running) {
        LoopLock lock(loop);
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
      } else {
        pa_context_unref(ctx);
      }
    }
    // Outside the lock and never on the loop thread: this joins the capture thread.
    if (running) pa_threaded_mainloop_stop(loop);
    if (loop) pa_threaded_mainloop_free(loop);
  }

  std::string error_text() const { return pa_strerror(pa_context_errno(ctx)); }

  // Waits (loop lock held) for an operation; false when the connection failed meanwhile.
  bool wait(pa_operation* op) {
    // A null operation means the request could not be sent at all.
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    // Any state other than DONE after RUNNING ends, such as CANCELLED, counts as failure.
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

 private:
  PulseConnection() = default;
  bool running = false;

  // `loop` is the user data given in open(); the signal wakes open()'s wait.
  static void on_state(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }
};

class PulseInputStream final : public AudioInputStream {
 public:
  PulseInputStream(std::shared_ptr<PulseConnection> conn, DataCallback on_data,
                   ErrorCallback on_error)
      : conn_(std::move(conn)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  // Runs on a thread other than the loop thread, because dropping the last connection holder joins
  // that thread.
  ~PulseInputStream() override {
    if (stream_) {
      LoopLock lock(conn_->loop);
      // With the callbacks gone under the lock, none can run after this block.
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      // A stream that has already failed or terminated is only unreferenced.
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    // The stream is freed before this, so the loop is never stopped with a live stream on it.
    conn_.reset();  // the last holder stops the capture thread
  }

  // Connects the stream corked; called with the loop lock held.
  std::expected<void, std::string> connect(const std::string& source, const pa_sample_spec& ss,
                                           const pa_channel_map& map) {
    stream_ = pa_stream_new(conn_->ctx, "Microphone", &ss, &map);
    if (!stream_) return std::unexpected(conn_->error_text());
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_buffer_attr attr;
    // -1 lets the server choose each of these values. Only the recording block size is set.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    // For example, at 48000 Hz with two float channels, 20 ms is 960 frames of 8 bytes, which is
    // 7680 bytes.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &ss));
    // DONT_MOVE: a capture belongs to the device it started on; losing it is a stream error.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
    // `source` is the server's default source name, looked up by default_input_device().
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
      return std::unexpected(conn_->error_text());
    for (;;) {
      const pa_stream_state_t st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return std::unexpected(conn_->error_text());
      pa_threaded_mainloop_wait(conn_->loop);
    }
    // From here on, a state change to a failed state is reported through on_error_. Before this
    // point connect() returns the error itself.
    ready_ = true;
    return {};
  }

  std::expected<void, std::string> play() override {
    LoopLock lock(conn_->loop);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
      return std::unexpected(conn_->error_text());
    // play() waits until the cork callback has run, so `success` and `c` can stay on the stack.
    int success = 0;
    struct Ctx {
      pa_threaded_mainloop* loop;
      int* success;
    } c{conn_->loop, &success};
    auto done = [](pa_stream*, int ok, void* ud) {
      auto* cx = static_cast<Ctx*>(ud);
      *cx->success = ok;
      pa_threaded_mainloop_signal(cx->loop, 0);
    };
    // Uncorking starts the flow of data into on_read.
    if (!conn_->wait(pa_stream_cork(stream_, 0, done, &c)) || !success)
      return std::unexpected(conn_->error_text());
    return {};
  }

 private:
  std::shared_ptr<PulseConnection> conn_;
  pa_stream* stream_ = nullptr;
  DataCallback on_data_;
  ErrorCallback on_error_;
  bool ready_ = false;
  bool error_reported_ = false;
  // A sample split across two server blocks, and room to realign a misaligned block.
  uint8_t carry_[sizeof(float)] = {};
  size_t carry_len_ = 0;
  std::vector<uint8_t> scratch_;

  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    const pa_stream_state_t st = pa_stream_get_state(s);
    // Reports at most one error per stream, and only after connect() succeeded.
    if (self->ready_ && !PA_STREAM_IS_GOOD(st) && !self->error_reported_) {
      self->error_reported_ = true;
      self->on_error_(StreamError{self->conn_->error_text()});
    }
    pa_threaded_mainloop_signal(self->conn_->loop, 0);
  }

  static void on_read(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    for (;;) {
      const void* data = nullptr;
      size_t n = 0;
      // Stops when nothing more is buffered or the peek fails. Each successful peek with data, or
      // with a hole, is followed by one drop.
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      if (data) {
        self->deliver(static_cast<const uint8_t*>(data), n);
      } else {
        self->carry_len_ = 0;  // a hole: what follows does not continue the split sample
      }
      // Without the drop the same block would be peeked again forever.
      pa_stream_drop(s);
    }
  }

  void deliver(const uint8_t* p, size_t n) {
    // Calls deliver_as with the sample type of whichever callback alternative `on_data_` holds.
    std::visit([&](const auto& f) { deliver_as(f, p, n); }, on_data_);
  }

  template <typename T>
  void deliver_as(const std::function<void(std::span<const T>)>& f, const uint8_t* p, size_t n) {
    // An empty callback discards the data, and any carried bytes stay as they are.
    if (!f) return;
    // Completes the sample split across the previous block. For example, with floats, 2 bytes
    // carried and a new 7-byte block: 2 bytes are taken, one float is sent, and the remaining 5
    // bytes go on below.
    if (carry_len_ > 0) {
      const size_t need = sizeof(T) - carry_len_;
      const size_t take = n < need ? n : need;
      std::memcpy(carry_ + carry_len_, p, take);
      carry_len_ += take;
      p += take;
      n -= take;
      // A block too short to finish the sample leaves it carried for the next one.
      if (carry_len_ < sizeof(T)) return;
      T v;
      std::memcpy(&v, carry_, sizeof(T));
      carry_len_ = 0;
      f(std::span<const T>(&v, 1));
    }
    // Continuing the example: 5 bytes give count 1, and 1 byte is carried.
    const size_t count = n / sizeof(T);
    if (count > 0) {
      // The server's block is passed through without copying when it is aligned for T.
      if (reinterpret_cast<uintptr_t>(p) % alignof(T) == 0) {
        f(std::span<const T>(reinterpret_cast<const T*>(p), count));
      } else {
        // The extra alignof(T) bytes leave room to step `dst` forward to an aligned address and
        // still fit `count` samples.
        scratch_.resize(count * sizeof(T) + alignof(T));
        auto* dst = scratch_.data();
        while (reinterpret_cast<uintptr_t>(dst) % alignof(T) != 0) ++dst;
        std::memcpy(dst, p, count * sizeof(T));
        f(std::span<const T>(reinterpret_cast<const T*>(dst), count));
      }
    }
    // Between 0 and sizeof(T)-1 bytes, which always fits in carry_ for both the 16-bit and float
    // types.
    const size_t rest = n - count * sizeof(T);
    std::memcpy(carry_, p + count * sizeof(T), rest);
    carry_len_ = rest;
  }
};

class PulseInputDevice final : public AudioInputDevice {
 public:
  PulseInputDevice(std::shared_ptr<PulseConnection> conn, std::string source, pa_channel_map map,
                   InputConfig config)
      : conn_(std::move(conn)), source_(std::move(source)), map_(map), config_(config) {}

  std::expected<InputConfig, std::string> default_input_config() override { return config_; }

  std::expected<std::unique_ptr<AudioInputStream>, std::string> build_input_stream(
      const StreamConfig& config, DataCallback on_data, ErrorCallback on_error) override {
    pa_sample_spec ss;
    // The variant alternative chosen by the caller fixes the format: alternative 0 records
    // native-endian 16-bit, and alternative 2 records native-endian float. The server converts
    // from the source's format. Any other alternative is refused.
    switch (on_data.index()) {
      case 0:
        ss.format = PA_SAMPLE_S16NE;
        break;
      case 2:
        ss.format = PA_SAMPLE_FLOAT32NE;
        break;
      default:
        return std::unexpected("unsupported sample format: " +
                               sample_format_name(SampleFormat::U16));
    }
    ss.rate = config.sample_rate;
    ss.channels = static_cast<uint8_t>(config.channels);
    // The channel count is checked before the narrowing cast to uint8_t can be trusted, then the
    // whole spec is validated.
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&ss))
      return std::unexpected(std::string("invalid stream configuration"));
    // The source's own channel map, so the server neither remixes nor reorders channels.
    pa_channel_map map = map_;
    // The source's map is kept when the channel counts match. Otherwise a default map for the
    // requested count is used, and extend covers counts with no default map. For example, a stereo
    // source opened with 1 channel gets a mono map.
    if (map.channels != ss.channels &&
        !pa_channel_map_init_auto(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT))
      pa_channel_map_init_extend(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);

    auto stream =
        std::make_unique<PulseInputStream>(conn_, std::move(on_data), std::move(on_error));
    {
      // Only the connect runs under the lock. It is released before return, so a failed stream is
      // destroyed outside it, and its destructor takes the lock itself.
      LoopLock lock(conn_->loop);
      if (auto ok = stream->connect(source_, ss, map); !ok) return std::unexpected(ok.error());
    }
    return stream;
  }

 private:
  std::shared_ptr<PulseConnection> conn_;
  std::string source_;
  pa_channel_map map_;
  InputConfig config_;
};

// 16-bit signed and 32-bit float sources are recorded as they are; for any other native
// format the server converts to float, so every ordinary microphone is usable.
SampleFormat capture_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::I16;
    default:
      return SampleFormat::F32;
  }
}

class PulseCapture final : public AudioCaptureFacility {
 public:
  std::expected<std::unique_ptr<AudioInputDevice>, std::string> default_input_device() override {
    // Opens a new connection on each call. The returned device and its streams share it, and the
    // loop stops when the last of them is gone.
    auto conn = PulseConnection::open();
    if (!conn) return std::unexpected(conn.error());
    auto& c = **conn;

    // Declared after `conn`, so the lock is released before `conn` can be destroyed on any return.
    LoopLock lock(c.loop);
    // `found` lives on this stack. Each callback that writes to it is waited for before the
    // function returns.
    struct Found {
      pa_threaded_mainloop* loop;
      std::optional<std::string> name;
      std::optional<pa_sample_spec> spec;
      pa_channel_map map;
    } found{c.loop, std::nullopt, std::nullopt, {}};

    auto on_server = [](pa_context*, const pa_server_info* info, void* ud) {
      auto* f = static_cast<Found*>(ud);
      if (info && info->default_source_name) f->name = info->default_source_name;
      pa_threaded_mainloop_signal(f->loop, 0);
    };
    if (!c.wait(pa_context_get_server_info(c.ctx, on_server, &found)))
      return std::unexpected(c.error_text());
    // No default source is not an error: an empty device pointer is returned, and the connection
    // is closed.
    if (!found.name) return std::unique_ptr<AudioInputDevice>();

    auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* ud) {
      auto* f = static_cast<Found*>(ud);
      // The list callback runs once more with eol set. Only the entry itself fills the spec.
      if (eol == 0 && info) {
        f->spec = info->sample_spec;
        f->map = info->channel_map;
      }
      pa_threaded_mainloop_signal(f->loop, 0);
    };
    // A default name without a source behind it counts as no device.
    if (!c.wait(
            pa_context_get_source_info_by_name(c.ctx, found.name->c_str(), on_source, &found)) ||
        !found.spec)
      return std::unique_ptr<AudioInputDevice>();

    const InputConfig config{capture_format(found.spec->format), found.spec->channels,
                             found.spec->rate};
    // The device takes a copy of the shared connection, which keeps the loop thread running after
    // this function returns.
    return std::make_unique<PulseInputDevice>(*conn, *found.name, found.map, config);
  }
};

}  // namespace

// One facility for the whole program, built on the first call. It opens no connection until a
// device is asked for.
AudioCaptureFacility& default_audio_capture() {
  static PulseCapture facility;
  return facility;
}

}  // namespace qm
