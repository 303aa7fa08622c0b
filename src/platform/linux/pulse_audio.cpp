// PulseAudio behind platform::AudioSystem: each query and each stream uses its own threaded main
// loop and context, so a stream's callbacks never wait behind another stream or a query.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/audio_capture.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::platform {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::platform::audio";
// How long connecting, one query and a stream's set-up may each take. A server that stopped (SIGSTOP,
// a hung machine) answers none of them; these limits, not libpulse's own, end the wait.
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kOperationTimeout = std::chrono::seconds(5);
constexpr auto kStreamSetupTimeout = std::chrono::seconds(5);
using Clock = std::chrono::steady_clock;

struct SourceInfo {
  std::string name;         // the server's identifier
  std::string description;  // what the user sees; our device name
  bool monitor = false;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  std::vector<pa_volume_t> volume;
};

// One connection to the server with its own main loop thread.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open() {
    auto c = std::unique_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return err("pa_threaded_mainloop_new failed");
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Talvora");
    if (!c->ctx_) return err("pa_context_new failed");
    pa_context_set_state_callback(c->ctx_, [](pa_context*, void* loop) {
      pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }, c->loop_);
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return err(fmt::format("connect to the sound server: {}", pa_strerror(pa_context_errno(c->ctx_))));
    if (pa_threaded_mainloop_start(c->loop_) < 0) return err("pa_threaded_mainloop_start failed");
    c->running_ = true;
    Lock lock(*c);
    // The timer wakes the wait when the server sends nothing at all.
    const Wake wake(*c, kConnectTimeout);
    while (true) {
      const auto state = pa_context_get_state(c->ctx_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state))
        return err(fmt::format("connect to the sound server: {}", pa_strerror(pa_context_errno(c->ctx_))));
      if (wake.passed())
        return err(fmt::format("connect to the sound server: no answer within {} s", kConnectTimeout.count()));
      pa_threaded_mainloop_wait(c->loop_);
    }
    return c;
  }

  // A timer on the loop that signals it once `limit` has passed, so a wait for the server's
  // answer also ends when no answer comes. Made and dropped with the loop lock held.
  class Wake {
   public:
    Wake(Connection& c, std::chrono::microseconds limit) : c_(c), deadline_(Clock::now() + limit) {
      event_ = pa_context_rttime_new(c.ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(limit.count()),
                                     [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) {
                                       pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
                                     },
                                     c.loop_);
    }
    ~Wake() {
      if (event_) pa_threaded_mainloop_get_api(c_.loop_)->time_free(event_);
    }
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    bool passed() const { return Clock::now() >= deadline_; }

   private:
    Connection& c_;
    Clock::time_point deadline_;
    pa_time_event* event_ = nullptr;
  };

  ~Connection() {
    if (running_) pa_threaded_mainloop_stop(loop_);
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  struct Lock {
    explicit Lock(Connection& c) : c_(c) { pa_threaded_mainloop_lock(c_.loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(c_.loop_); }
    Connection& c_;
  };

  // Waits (the loop lock held) until the operation is done, at most kOperationTimeout; an operation
  // that runs out is cancelled, so its callback never runs afterwards.
  Status wait(pa_operation* op) {
    if (!op) return err(fmt::format("the sound server refused the request: {}", pa_strerror(pa_context_errno(ctx_))));
    const Wake wake(*this, kOperationTimeout);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (wake.passed()) {
        pa_operation_cancel(op);
        pa_operation_unref(op);
        return err(fmt::format("the sound server did not answer within {} s", kOperationTimeout.count()));
      }
      pa_threaded_mainloop_wait(loop_);
    }
    pa_operation_unref(op);
    return {};
  }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  pa_context* ctx() { return ctx_; }
  pa_threaded_mainloop* loop() { return loop_; }

  Result<std::vector<SourceInfo>> sources() {
    struct Acc {
      Connection* c;
      std::vector<SourceInfo> list;
    } acc{this, {}};
    Lock lock(*this);
    TRY(wait(pa_context_get_source_info_list(ctx_, [](pa_context*, const pa_source_info* i, int eol, void* ud) {
      auto* a = static_cast<Acc*>(ud);
      if (eol || !i) {
        a->c->signal();
        return;
      }
      SourceInfo s;
      s.name = i->name ? i->name : "";
      s.description = i->description ? i->description : s.name;
      s.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
      s.rate = i->sample_spec.rate;
      s.channels = i->sample_spec.channels;
      s.volume.assign(i->volume.values, i->volume.values + i->volume.channels);
      a->list.push_back(std::move(s));
    }, &acc)));
    return acc.list;
  }

  struct ServerNames {
    std::string default_source, default_sink;
  };
  Result<ServerNames> server() {
    struct Acc {
      Connection* c;
      ServerNames names;
      bool ok = false;
    } acc{this, {}};
    Lock lock(*this);
    TRY(wait(pa_context_get_server_info(ctx_, [](pa_context*, const pa_server_info* i, void* ud) {
      auto* a = static_cast<Acc*>(ud);
      if (i) {
        a->names.default_source = i->default_source_name ? i->default_source_name : "";
        a->names.default_sink = i->default_sink_name ? i->default_sink_name : "";
        a->ok = true;
      }
      a->c->signal();
    }, &acc)));
    if (!acc.ok) return err("the sound server did not describe itself");
    return acc.names;
  }

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool running_ = false;
};

// Who a stream's error lines are about: the name the lines give and the log target of its owner.
struct StreamLabel {
  const char* name;    // the stream as the server lists it
  const char* what;    // "microphone", "system-audio"
  std::string_view target;
};
constexpr StreamLabel kMicStream{"Talvora microphone", "microphone", "talvora_offline_lib::capture::mic"};
constexpr StreamLabel kSystemStream{"Talvora system audio", "system-audio", "talvora_offline_lib::capture::loopback"};

// Why the server did not set up a stream: its last error on the connection, a refused access being
// a permission failure.
OpenInputError stream_error(pa_context* ctx) {
  const int code = pa_context_errno(ctx);
  std::string text = pa_strerror(code);
  if (code == PA_ERR_ACCESS) return OpenInputError::permission_denied(std::move(text));
  return OpenInputError(std::move(text));
}

// A record stream on its own connection; the read callback hands float samples on. Errors of a
// running stream are logged, one warn line each; the stream's owner learns of a stream that stopped
// delivering from the silence that follows.
class PulseStream final : public AudioStream {
 public:
  static Expected<std::unique_ptr<PulseStream>, OpenInputError> open(const std::string& source, std::uint32_t rate,
                                                                     std::uint8_t channels, AudioCallback cb,
                                                                     const StreamLabel& label) {
    auto s = std::unique_ptr<PulseStream>(new PulseStream());
    s->cb_ = std::move(cb);
    s->label_ = &label;
    s->conn_ = TRY(Connection::open());
    Connection::Lock lock(*s->conn_);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, channels};
    if (!pa_sample_spec_valid(&spec)) return err("the source's sample format is not usable");
    s->stream_ = pa_stream_new(s->conn_->ctx(), label.name, &spec, nullptr);
    if (!s->stream_) return std::unexpected(stream_error(s->conn_->ctx()));
    pa_stream_set_state_callback(s->stream_, [](pa_stream* st, void* ud) {
      static_cast<PulseStream*>(ud)->on_state(st);
    }, s.get());
    pa_stream_set_read_callback(s->stream_, [](pa_stream* st, size_t, void* ud) {
      static_cast<PulseStream*>(ud)->on_read(st);
    }, s.get());
    pa_stream_set_overflow_callback(s->stream_, [](pa_stream*, void* ud) {
      static_cast<PulseStream*>(ud)->warn("overflow: samples were lost (the reader fell behind)");
    }, s.get());
    // About 20 ms per delivery: low enough for levels, high enough to keep wake-ups few.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(rate / 50 * channels * sizeof(float));
    if (pa_stream_connect_record(s->stream_, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return std::unexpected(stream_error(s->conn_->ctx()));
    const Connection::Wake wake(*s->conn_, kStreamSetupTimeout);
    while (true) {
      const auto state = pa_stream_get_state(s->stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(stream_error(s->conn_->ctx()));
      if (wake.passed())
        return err(fmt::format("the sound server did not start the stream within {} s", kStreamSetupTimeout.count()));
      pa_threaded_mainloop_wait(s->conn_->loop());
    }
    s->running_ = true;
    return s;
  }

  ~PulseStream() override {
    if (!conn_) return;
    {
      Connection::Lock lock(*conn_);
      if (stream_) {
        running_ = false;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
      }
    }
    conn_.reset();
  }

 private:
  PulseStream() = default;

  void warn(const std::string& text) const {
    log::emit(log::Level::warn, label_->target, fmt::format("{} stream error: {}", label_->what, text));
  }

  // Runs on the loop thread with the loop lock held. While opening, it only wakes the opener.
  void on_state(pa_stream* st) {
    pa_threaded_mainloop_signal(conn_->loop(), 0);
    if (!running_) return;
    const auto state = pa_stream_get_state(st);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      running_ = false;  // one line for the stream's end, whichever state reports it
      warn(state == PA_STREAM_FAILED ? pa_strerror(pa_context_errno(conn_->ctx())) : "the server ended the stream");
    }
  }

  void on_read(pa_stream* st) {
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(st) > 0) {
      if (pa_stream_peek(st, &data, &bytes) < 0) {
        warn(fmt::format("pa_stream_peek: {}", pa_strerror(pa_context_errno(conn_->ctx()))));
        return;
      }
      if (bytes == 0) break;
      if (data) {
        scratch_.resize(bytes / sizeof(float));
        std::memcpy(scratch_.data(), data, scratch_.size() * sizeof(float));
      } else {
        scratch_.assign(bytes / sizeof(float), 0.0f);  // a hole: silence
      }
      pa_stream_drop(st);
      if (!scratch_.empty()) cb_(scratch_);
    }
  }

  std::unique_ptr<Connection> conn_;
  pa_stream* stream_ = nullptr;
  const StreamLabel* label_ = nullptr;
  bool running_ = false;  // read and written on the loop thread, or with the loop lock held
  AudioCallback cb_;
  std::vector<float> scratch_;
};

const SourceInfo* find_source(const std::vector<SourceInfo>& sources, const std::optional<std::string>& description,
                              const std::string& default_name) {
  if (description) {
    for (const auto& s : sources)
      if (!s.monitor && s.description == *description) return &s;
  }
  for (const auto& s : sources)
    if (s.name == default_name && !s.monitor) return &s;
  return nullptr;
}

class PulseAudioSystem final : public AudioSystem {
 public:
  Result<std::vector<InputDevice>> input_devices() override {
    auto conn = TRY(Connection::open());
    auto sources = TRY(conn->sources());
    std::vector<InputDevice> out;
    for (const auto& s : sources) {
      if (s.monitor) continue;
      out.push_back({s.description, s.rate, s.rate, s.channels});
    }
    return out;
  }

  Result<std::optional<std::string>> default_input() override {
    auto conn = TRY(Connection::open());
    auto names = TRY(conn->server());
    auto sources = TRY(conn->sources());
    for (const auto& s : sources)
      if (s.name == names.default_source) return s.monitor ? std::nullopt : std::optional<std::string>(s.description);
    return std::optional<std::string>{};
  }

  Expected<std::unique_ptr<AudioStream>, OpenInputError> open_input(const std::string& device, AudioCallback cb,
                                                                    StreamConfig* config) override {
    auto conn = TRY(Connection::open());
    auto sources = TRY(conn->sources());
    const SourceInfo* found = nullptr;
    for (const auto& s : sources)
      if (!s.monitor && s.description == device) {
        found = &s;
        break;
      }
    if (!found) return err(fmt::format("no source named '{}'", device));
    if (config) *config = StreamConfig{found->rate, found->channels, "F32"};
    auto stream = TRY(PulseStream::open(found->name, found->rate, found->channels, std::move(cb), kMicStream));
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

  Result<std::unique_ptr<AudioStream>> open_system_audio(AudioCallback cb, StreamConfig* config) override {
    auto conn = TRY(Connection::open());
    auto names = TRY(conn->server());
    auto sources = TRY(conn->sources());
    const std::string monitor = names.default_sink + ".monitor";
    for (const auto& s : sources) {
      if (s.name != monitor) continue;
      if (config) *config = StreamConfig{s.rate, s.channels, "F32"};
      auto stream = PulseStream::open(s.name, s.rate, s.channels, std::move(cb), kSystemStream);
      if (!stream) return err(std::move(stream).error().text);
      return std::unique_ptr<AudioStream>(std::move(*stream));
    }
    return err("the default output has no monitor source");
  }

  std::optional<float> input_volume(const std::optional<std::string>& device) override {
    auto conn = Connection::open();
    if (!conn) return std::nullopt;
    auto names = (*conn)->server();
    auto sources = (*conn)->sources();
    if (!names || !sources) return std::nullopt;
    const SourceInfo* s = find_source(*sources, device, names->default_source);
    if (!s || s->volume.empty()) return std::nullopt;
    double sum = 0;
    for (pa_volume_t v : s->volume) sum += static_cast<double>(v) / PA_VOLUME_NORM;
    return static_cast<float>(sum / static_cast<double>(s->volume.size()));
  }

  Status set_input_volume(const std::optional<std::string>& device, float level) override {
    auto conn = TRY(Connection::open());
    auto names = TRY(conn->server());
    auto sources = TRY(conn->sources());
    const SourceInfo* s = find_source(sources, device, names.default_source);
    if (!s) return err("no input device");
    pa_cvolume cv;
    pa_cvolume_set(&cv, s->channels ? s->channels : 1,
                   static_cast<pa_volume_t>(std::lround(static_cast<double>(level) * PA_VOLUME_NORM)));
    struct Acc {
      Connection* c;
      bool ok = false;
    } acc{conn.get()};
    Connection::Lock lock(*conn);
    TRY(conn->wait(pa_context_set_source_volume_by_name(conn->ctx(), s->name.c_str(), &cv, [](pa_context*, int ok, void* ud) {
      auto* a = static_cast<Acc*>(ud);
      a->ok = ok != 0;
      a->c->signal();
    }, &acc)));
    if (!acc.ok) return err(fmt::format("set source volume: {}", pa_strerror(pa_context_errno(conn->ctx()))));
    return {};
  }

  std::optional<std::string> default_output_name() override {
    auto conn = Connection::open();
    if (!conn) return std::nullopt;
    auto names = (*conn)->server();
    if (!names) return std::nullopt;
    struct Acc {
      Connection* c;
      std::optional<std::string> name;
    } acc{conn->get()};
    Connection::Lock lock(**conn);
    const Status answered = (*conn)->wait(pa_context_get_sink_info_by_name((*conn)->ctx(), names->default_sink.c_str(),
                                                   [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
      auto* a = static_cast<Acc*>(ud);
      if (eol || !i) {
        a->c->signal();
        return;
      }
      std::string name = i->description ? i->description : (i->name ? i->name : "");
      if (i->active_port && i->active_port->description) name += fmt::format(" ({})", i->active_port->description);
      a->name = name;
    }, &acc));
    if (!answered) return std::nullopt;
    return acc.name;
  }

  bool available() override { return Connection::open().has_value(); }
};

}  // namespace

std::shared_ptr<AudioSystem> make_audio_system() { return std::make_shared<PulseAudioSystem>(); }

}  // namespace talvora_offline_lib::platform
