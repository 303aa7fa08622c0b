// PulseAudio behind platform::AudioSystem: each query and each stream uses its own threaded main
// loop and context, so a stream's callbacks never wait behind another stream or a query.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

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

// The server's error `code`, after `context` when there is one; a refused access (at connect time
// or for one stream) is a permission failure.
OpenInputError server_error(std::string_view context, int code) {
  std::string text =
      context.empty() ? std::string(pa_strerror(code)) : fmt::format("{}: {}", context, pa_strerror(code));
  if (code == PA_ERR_ACCESS) return OpenInputError::permission_denied(std::move(text));
  return OpenInputError(std::move(text));
}

// One connection to the server with its own main loop thread.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open() {
    auto c = open_for_stream();
    if (!c) return err(std::move(c).error().text);
    return std::move(*c);
  }

  // As open(), with a refused access told apart: a stream that cannot even connect was refused.
  static Expected<std::unique_ptr<Connection>, OpenInputError> open_for_stream() {
    auto c = std::unique_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return err("pa_threaded_mainloop_new failed");
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Talvora");
    if (!c->ctx_) return err("pa_context_new failed");
    pa_context_set_state_callback(c->ctx_, [](pa_context*, void* loop) {
      pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }, c->loop_);
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(server_error("connect to the sound server", pa_context_errno(c->ctx_)));
    if (pa_threaded_mainloop_start(c->loop_) < 0) return err("pa_threaded_mainloop_start failed");
    c->running_ = true;
    Lock lock(*c);
    // The timer wakes the wait when the server sends nothing at all.
    const Wake wake(*c, kConnectTimeout);
    while (true) {
      const auto state = pa_context_get_state(c->ctx_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state))
        return std::unexpected(server_error("connect to the sound server", pa_context_errno(c->ctx_)));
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

  // Ends the loop thread; after it nothing runs callbacks, and the caller may use the context
  // without the lock. Not from the loop thread, nor with the lock held.
  void stop_loop() {
    if (running_) pa_threaded_mainloop_stop(loop_);
    running_ = false;
  }

  ~Connection() {
    stop_loop();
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
  bool report_end = true;  // false where a stream's end is an ordinary event (a player that stopped)
};
constexpr StreamLabel kMicStream{"Talvora microphone", "microphone", "talvora_offline_lib::capture::mic"};
constexpr StreamLabel kSystemStream{"Talvora system audio", "system-audio", "talvora_offline_lib::capture::loopback"};
constexpr StreamLabel kPlayerStream{"Talvora system audio", "system-audio", "talvora_offline_lib::capture::loopback",
                                    false};

// Why the server did not set up a stream: its last error on the connection.
OpenInputError stream_error(pa_context* ctx) { return server_error("", pa_context_errno(ctx)); }

// One record stream on a connection it does not own; the read callback hands float samples on and
// runs on the connection's loop thread. Errors of a running stream are logged, one warn line each;
// the stream's owner learns of a stream that stopped delivering from the silence that follows.
// Every call but the constructor's callbacks is made with the loop lock held.
class RecordStream {
 public:
  // Connects to `source` (none: the server's choice); with `sink_input`, only what that playing
  // stream plays is recorded, from the monitor of the output it plays to.
  static Expected<std::unique_ptr<RecordStream>, OpenInputError> connect(Connection& conn, const char* source,
                                                                         const pa_sample_spec& spec, AudioCallback cb,
                                                                         const StreamLabel& label,
                                                                         std::optional<std::uint32_t> sink_input) {
    if (!pa_sample_spec_valid(&spec)) return err("the source's sample format is not usable");
    auto s = std::unique_ptr<RecordStream>(new RecordStream(conn, std::move(cb), label));
    s->stream_ = pa_stream_new(conn.ctx(), label.name, &spec, nullptr);
    if (!s->stream_) return std::unexpected(stream_error(conn.ctx()));
    pa_stream_set_state_callback(
        s->stream_, [](pa_stream* st, void* ud) { static_cast<RecordStream*>(ud)->on_state(st); }, s.get());
    pa_stream_set_read_callback(
        s->stream_, [](pa_stream* st, size_t, void* ud) { static_cast<RecordStream*>(ud)->on_read(st); }, s.get());
    pa_stream_set_overflow_callback(
        s->stream_,
        [](pa_stream*, void* ud) {
          static_cast<RecordStream*>(ud)->warn("overflow: samples were lost (the reader fell behind)");
        },
        s.get());
    if (sink_input && pa_stream_set_monitor_stream(s->stream_, *sink_input) < 0)
      return std::unexpected(stream_error(conn.ctx()));
    // About 20 ms per delivery: low enough for levels, high enough to keep wake-ups few.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(spec.rate / 50 * spec.channels * sizeof(float));
    // A player moved to another output ends its monitor stream; it is followed anew from there.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (sink_input ? PA_STREAM_DONT_MOVE : 0));
    if (pa_stream_connect_record(s->stream_, source, &attr, flags) < 0)
      return std::unexpected(stream_error(conn.ctx()));
    return s;
  }

  // Waits until the server has set the stream up, at most kStreamSetupTimeout.
  Expected<void, OpenInputError> wait_ready() {
    const Connection::Wake wake(conn_, kStreamSetupTimeout);
    while (true) {
      const auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(stream_error(conn_.ctx()));
      if (wake.passed())
        return err(fmt::format("the sound server did not start the stream within {} s", kStreamSetupTimeout.count()));
      pa_threaded_mainloop_wait(conn_.loop());
    }
    return {};
  }

  ~RecordStream() {
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Whether the server failed or ended the stream after it was set up.
  bool ended() const { return ended_; }

 private:
  RecordStream(Connection& conn, AudioCallback cb, const StreamLabel& label)
      : conn_(conn), label_(&label), cb_(std::move(cb)) {}

  void warn(const std::string& text) const {
    log::emit(log::Level::warn, label_->target, fmt::format("{} stream error: {}", label_->what, text));
  }

  // Wakes a waiting opener; a stream that was set up and then ends says so once.
  void on_state(pa_stream* st) {
    pa_threaded_mainloop_signal(conn_.loop(), 0);
    const auto state = pa_stream_get_state(st);
    if (state == PA_STREAM_READY) ready_ = true;
    if (!ready_ || ended_ || (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)) return;
    ended_ = true;
    if (label_->report_end)
      warn(state == PA_STREAM_FAILED ? pa_strerror(pa_context_errno(conn_.ctx())) : "the server ended the stream");
  }

  void on_read(pa_stream* st) {
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(st) > 0) {
      if (pa_stream_peek(st, &data, &bytes) < 0) {
        warn(fmt::format("pa_stream_peek: {}", pa_strerror(pa_context_errno(conn_.ctx()))));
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

  Connection& conn_;
  pa_stream* stream_ = nullptr;
  const StreamLabel* label_;
  bool ready_ = false;
  bool ended_ = false;
  AudioCallback cb_;
  std::vector<float> scratch_;
};

// A device's stream on a connection of its own.
class PulseStream final : public AudioStream {
 public:
  static Expected<std::unique_ptr<PulseStream>, OpenInputError> open(const std::string& source, std::uint32_t rate,
                                                                     std::uint8_t channels, AudioCallback cb,
                                                                     const StreamLabel& label) {
    auto s = std::unique_ptr<PulseStream>(new PulseStream());
    s->conn_ = TRY(Connection::open_for_stream());
    Connection::Lock lock(*s->conn_);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, channels};
    s->stream_ = TRY(RecordStream::connect(*s->conn_, source.c_str(), spec, std::move(cb), label, std::nullopt));
    TRY(s->stream_->wait_ready());
    return s;
  }

  ~PulseStream() override {
    if (!conn_) return;
    {
      Connection::Lock lock(*conn_);
      stream_.reset();
    }
    conn_.reset();
  }

 private:
  PulseStream() = default;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<RecordStream> stream_;
};

// Whether `pid` is this process or one it started (the web view's processes play the window's
// media): their sound is the application's own and stays out of the system audio.
bool is_own_process(long pid) {
  const long self = static_cast<long>(::getpid());
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == self) return true;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) return false;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses of its own.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long parent = 0;
    if (!(rest >> state >> parent)) return false;
    pid = parent;
  }
  return false;
}

// The server's streams, sources, sinks and modules as far as they say what feeds what: enough to
// tell which playing streams end up in the microphone being recorded.
struct RoutingGraph {
  struct Source {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::uint32_t monitor_of_sink = PA_INVALID_INDEX;
    std::uint32_t owner_module = PA_INVALID_INDEX;
  };
  struct Sink {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t owner_module = PA_INVALID_INDEX;
  };
  struct Module {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string argument;
  };
  // A stream's module is the one that carries it only where no client owns it: a client's streams
  // name the protocol module they came through.
  struct SourceOutput {
    std::uint32_t source = PA_INVALID_INDEX;
    std::uint32_t owner_module = PA_INVALID_INDEX;  // none for a client's stream
  };
  struct SinkInput {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;
    std::uint32_t owner_module = PA_INVALID_INDEX;  // none for a client's stream
    long pid = 0;  // the playing process, 0 when the stream does not say
  };
  std::vector<Source> sources;
  std::vector<Sink> sinks;
  std::vector<Module> modules;
  std::vector<SourceOutput> source_outputs;
  std::vector<SinkInput> sink_inputs;
};

// The module that carries a stream on (a loopback, a remap, a filter): its owner when no client is.
std::uint32_t carrier(std::uint32_t owner_module, std::uint32_t client) {
  return client == PA_INVALID_INDEX ? owner_module : PA_INVALID_INDEX;
}

// The value of `key` in a module's argument text ("master=micsink.monitor source_name='x y'").
std::optional<std::string> module_argument(std::string_view text, std::string_view key) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t name_start = i;
    while (i < text.size() && text[i] != '=' && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::string_view name = text.substr(name_start, i - name_start);
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    std::string value;
    if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
      const char quote = text[i++];
      while (i < text.size() && text[i] != quote) value += text[i++];
      if (i < text.size()) ++i;
    } else {
      while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) value += text[i++];
    }
    if (name == key) return value;
  }
  return std::nullopt;
}

// The playing streams whose sound reaches the microphone `mic_source` (a source's name) or comes
// from it: those into a sink whose monitor feeds the microphone, directly or through the modules
// between them (a remapped or filtered source reads its master; a loopback or a filter sink carries
// what reaches it on into the sink it plays to), and those a module plays from the microphone's own
// chain (a loopback of the microphone to the speakers). What a user hears from others is the rest.
std::set<std::uint32_t> streams_feeding_microphone(const RoutingGraph& g, const std::string& mic_source) {
  std::set<std::uint32_t> chain;    // sources whose sound is the microphone's
  std::set<std::uint32_t> feeding;  // sinks whose sound reaches the microphone
  std::vector<std::uint32_t> sources_to_see, sinks_to_see;
  const auto add_source = [&](std::uint32_t index) {
    if (index != PA_INVALID_INDEX && chain.insert(index).second) sources_to_see.push_back(index);
  };
  const auto add_sink = [&](std::uint32_t index) {
    if (index != PA_INVALID_INDEX && feeding.insert(index).second) sinks_to_see.push_back(index);
  };
  // The sources a module records from: its own recording streams, or the master its arguments name
  // while that stream is not there (a suspended remap).
  const auto read_by_module = [&](std::uint32_t module) {
    std::set<std::uint32_t> read;
    if (module == PA_INVALID_INDEX) return read;
    for (const auto& so : g.source_outputs)
      if (so.owner_module == module) read.insert(so.source);
    for (const auto& m : g.modules) {
      if (m.index != module) continue;
      for (const char* key : {"master", "source"}) {
        const auto named = module_argument(m.argument, key);
        if (!named) continue;
        for (const auto& s : g.sources)
          if (s.name == *named) read.insert(s.index);
      }
    }
    return read;
  };
  for (const auto& s : g.sources)
    if (s.name == mic_source) add_source(s.index);
  while (!sources_to_see.empty() || !sinks_to_see.empty()) {
    if (!sources_to_see.empty()) {
      const auto index = sources_to_see.back();
      sources_to_see.pop_back();
      for (const auto& s : g.sources) {
        if (s.index != index) continue;
        add_sink(s.monitor_of_sink);
        for (auto read : read_by_module(s.owner_module)) add_source(read);
      }
      continue;
    }
    const auto sink = sinks_to_see.back();
    sinks_to_see.pop_back();
    for (const auto& si : g.sink_inputs) {
      if (si.sink != sink || si.owner_module == PA_INVALID_INDEX) continue;
      for (auto read : read_by_module(si.owner_module)) add_source(read);
      for (const auto& k : g.sinks)
        if (k.owner_module == si.owner_module) add_sink(k.index);
    }
  }
  std::set<std::uint32_t> out;
  for (const auto& si : g.sink_inputs) {
    bool mine = feeding.contains(si.sink);
    for (auto read : read_by_module(si.owner_module)) mine = mine || chain.contains(read);
    if (mine) out.insert(si.index);
  }
  return out;
}

// What the user hears from others: every playing stream (sink input) of another process is
// recorded on its own and the streams are mixed, except the application's own sound and the streams
// that feed the microphone being recorded (its sound is the user's side already). The monitor of the
// default output sets the pace: each of its deliveries (whose samples are dropped, as they hold our
// own sound too) takes as many samples from every player, so the far side runs on without gaps in
// silence. Each time the server's streams, sources, sinks or modules change, the routing is read
// anew and the players are followed from it.
class SystemAudioMix final : public AudioStream {
 public:
  static Result<std::unique_ptr<SystemAudioMix>> open(const SourceInfo& clock, std::string mic_source,
                                                      AudioCallback cb) {
    auto m = std::unique_ptr<SystemAudioMix>(new SystemAudioMix());
    m->cb_ = std::move(cb);
    m->mic_source_ = std::move(mic_source);
    m->spec_ = pa_sample_spec{PA_SAMPLE_FLOAT32LE, clock.rate, clock.channels};
    // A player's first samples wait for a few more before they are mixed, so one that delivers a
    // little after the pace does not leave holes; more than a second queued means the player's
    // output runs ahead of ours and the oldest go.
    m->prime_ = static_cast<std::size_t>(clock.rate / 25) * clock.channels;
    m->cap_ = static_cast<std::size_t>(clock.rate) * clock.channels;
    m->conn_ = TRY(Connection::open());
    Connection::Lock lock(*m->conn_);
    auto* self = m.get();
    auto pace = RecordStream::connect(
        *m->conn_, clock.name.c_str(), m->spec_, [self](std::span<const float> buf) { self->on_pace(buf); },
        kSystemStream, std::nullopt);
    if (!pace) return err(std::move(pace).error().text);
    m->pace_ = std::move(*pace);
    if (auto ready = m->pace_->wait_ready(); !ready) return err(std::move(ready).error().text);
    pa_context_set_subscribe_callback(
        m->conn_->ctx(),
        [](pa_context*, pa_subscription_event_type_t t, std::uint32_t index, void* ud) {
          static_cast<SystemAudioMix*>(ud)->on_event(t, index);
        },
        self);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                          PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SINK |
                                                          PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_MODULE);
    TRY(m->conn_->wait(pa_context_subscribe(
        m->conn_->ctx(), mask, [](pa_context*, int, void* ud) { static_cast<Connection*>(ud)->signal(); },
        m->conn_.get())));
    // The players already playing; the ones after come with the events.
    m->refresh();
    const Connection::Wake wake(*m->conn_, kOperationTimeout);
    while (m->routings_read_ == 0) {
      if (m->routing_failed_) return err("the sound server did not list its streams");
      if (wake.passed())
        return err(fmt::format("the sound server did not answer within {} s", kOperationTimeout.count()));
      pa_threaded_mainloop_wait(m->conn_->loop());
    }
    return m;
  }

  ~SystemAudioMix() override {
    if (!conn_) return;
    // With the loop stopped no callback can run while the streams go.
    conn_->stop_loop();
    pa_context_set_subscribe_callback(conn_->ctx(), nullptr, nullptr);
    for (auto* op : lookups_) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    players_.clear();
    pace_.reset();
    conn_.reset();
  }

 private:
  struct Player {
    std::unique_ptr<RecordStream> stream;
    std::vector<float> queued;
    bool primed = false;
  };

  // One reading of the routing: five lists asked at once, used when the last has answered.
  struct Reading {
    RoutingGraph graph;
    std::set<std::uint32_t> touched;  // players with an event since the reading before
    int pending = 0;
    bool failed = false;
  };

  SystemAudioMix() = default;

  // Something changed: a player appeared, changed (it may have moved to another output, which ended
  // its stream) or went, or the routing between sinks and sources did.
  void on_event(pa_subscription_event_type_t t, std::uint32_t index) {
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE)
        players_.erase(index);
      else
        touched_.insert(index);
    } else if (kind == PA_SUBSCRIPTION_EVENT_CHANGE && facility != PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
      return;  // a volume or a state: the routing is as it was
    }
    refresh();
  }

  // Reads the routing anew, or once more after the reading under way.
  void refresh() {
    if (reading_) {
      read_again_ = true;
      return;
    }
    read_again_ = false;
    reading_ = std::make_unique<Reading>();
    reading_->touched = std::move(touched_);
    touched_.clear();
    std::erase_if(lookups_, [](pa_operation* op) {
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
      pa_operation_unref(op);
      return true;
    });
    auto* ctx = conn_->ctx();
    const auto ask = [&](pa_operation* op) {
      if (!op) {
        reading_->failed = true;
        return;
      }
      ++reading_->pending;
      lookups_.push_back(op);
    };
    ask(pa_context_get_source_info_list(
        ctx,
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
          auto* mix = static_cast<SystemAudioMix*>(ud);
          if (eol || !i) return mix->answered(eol < 0);
          mix->reading_->graph.sources.push_back({i->index, i->name ? i->name : "", i->monitor_of_sink, i->owner_module});
        },
        this));
    ask(pa_context_get_sink_info_list(
        ctx,
        [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
          auto* mix = static_cast<SystemAudioMix*>(ud);
          if (eol || !i) return mix->answered(eol < 0);
          mix->reading_->graph.sinks.push_back({i->index, i->owner_module});
        },
        this));
    ask(pa_context_get_module_info_list(
        ctx,
        [](pa_context*, const pa_module_info* i, int eol, void* ud) {
          auto* mix = static_cast<SystemAudioMix*>(ud);
          if (eol || !i) return mix->answered(eol < 0);
          mix->reading_->graph.modules.push_back({i->index, i->argument ? i->argument : ""});
        },
        this));
    ask(pa_context_get_source_output_info_list(
        ctx,
        [](pa_context*, const pa_source_output_info* i, int eol, void* ud) {
          auto* mix = static_cast<SystemAudioMix*>(ud);
          if (eol || !i) return mix->answered(eol < 0);
          mix->reading_->graph.source_outputs.push_back({i->source, carrier(i->owner_module, i->client)});
        },
        this));
    ask(pa_context_get_sink_input_info_list(
        ctx,
        [](pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
          auto* mix = static_cast<SystemAudioMix*>(ud);
          if (eol || !i) return mix->answered(eol < 0);
          const char* pid = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
          mix->reading_->graph.sink_inputs.push_back(
              {i->index, i->sink, carrier(i->owner_module, i->client), pid ? std::strtol(pid, nullptr, 10) : 0});
        },
        this));
    if (reading_->pending == 0) answered(true);
  }

  // One list of the reading has answered (`failed`: with an error).
  void answered(bool failed) {
    reading_->failed = reading_->failed || failed;
    if (reading_->pending > 0 && --reading_->pending > 0) return;
    auto reading = std::move(reading_);
    if (reading->failed) {
      TLOG_DEBUG(kLogTarget, "the sound server's streams could not be read");
      routing_failed_ = routings_read_ == 0;
      touched_.insert(reading->touched.begin(), reading->touched.end());
    } else {
      follow(*reading);
      ++routings_read_;
    }
    conn_->signal();
    if (read_again_) refresh();
  }

  // The players as the routing has them: those that feed the microphone, and ours, are left out;
  // the others are recorded, each once (anew after an event of its own ended its stream).
  void follow(const Reading& reading) {
    const auto left_out = streams_feeding_microphone(reading.graph, mic_source_);
    std::set<std::uint32_t> present;
    for (const auto& si : reading.graph.sink_inputs) {
      present.insert(si.index);
      const bool own = si.pid > 0 && is_own_process(si.pid);
      if (own || left_out.contains(si.index)) {
        if (players_.erase(si.index) > 0)
          TLOG_DEBUG(kLogTarget, "a playing stream feeds the microphone and is left out", {"sink_input", si.index});
        excluded_.insert(si.index);
        continue;
      }
      const bool fresh =
          seen_.insert(si.index).second || reading.touched.contains(si.index) || excluded_.erase(si.index) > 0;
      if (!fresh) continue;
      if (auto it = players_.find(si.index); it != players_.end()) {
        if (!it->second.stream->ended()) continue;
        players_.erase(it);
      }
      record(si.index);
    }
    std::erase_if(seen_, [&](std::uint32_t i) { return !present.contains(i); });
    std::erase_if(excluded_, [&](std::uint32_t i) { return !present.contains(i); });
  }

  void record(std::uint32_t sink_input) {
    auto& player = players_[sink_input];
    auto stream = RecordStream::connect(
        *conn_, nullptr, spec_,
        [&player](std::span<const float> buf) { player.queued.insert(player.queued.end(), buf.begin(), buf.end()); },
        kPlayerStream, sink_input);
    if (!stream) {
      players_.erase(sink_input);
      TLOG_DEBUG(kLogTarget, "a playing stream could not be recorded", {"error", stream.error().text});
      return;
    }
    player.stream = std::move(*stream);
  }

  // One delivery of the pace: as many mixed samples, silence where no player has any.
  void on_pace(std::span<const float> pace) {
    std::erase_if(players_,
                  [](const auto& entry) { return entry.second.stream->ended() && entry.second.queued.empty(); });
    mixed_.assign(pace.size(), 0.0f);
    for (auto& [index, player] : players_) {
      auto& q = player.queued;
      if (q.size() > cap_) q.erase(q.begin(), q.end() - static_cast<std::ptrdiff_t>(prime_));
      if (!player.primed && q.size() < prime_) continue;
      player.primed = q.size() >= mixed_.size();
      const std::size_t take = std::min(q.size(), mixed_.size());
      for (std::size_t i = 0; i < take; ++i) mixed_[i] += q[i];
      q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(take));
    }
    cb_(mixed_);
  }

  std::unique_ptr<Connection> conn_;
  std::unique_ptr<RecordStream> pace_;
  std::string mic_source_;                   // the recorded microphone's source; empty: none
  std::map<std::uint32_t, Player> players_;  // by sink input
  std::set<std::uint32_t> seen_;             // sink inputs followed at least once
  std::set<std::uint32_t> excluded_;         // sink inputs left out at the last reading
  std::set<std::uint32_t> touched_;          // sink inputs with an event since the reading under way began
  std::unique_ptr<Reading> reading_;
  bool read_again_ = false;
  int routings_read_ = 0;
  bool routing_failed_ = false;
  std::vector<pa_operation*> lookups_;
  pa_sample_spec spec_{};
  std::size_t prime_ = 0;
  std::size_t cap_ = 0;
  AudioCallback cb_;
  std::vector<float> mixed_;
};

// The input the user means by `description` (a name two devices may share, in which case the
// default input is the one meant), or the default input itself when none is named or none has it.
const SourceInfo* find_source(const std::vector<SourceInfo>& sources, const std::optional<std::string>& description,
                              const std::string& default_name) {
  const SourceInfo* named = nullptr;
  const SourceInfo* fallback = nullptr;
  for (const auto& s : sources) {
    if (s.monitor) continue;
    const bool is_default = s.name == default_name;
    if (is_default) fallback = &s;
    if (description && s.description == *description && (!named || is_default)) named = &s;
  }
  return named ? named : fallback;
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
    auto conn = TRY(Connection::open_for_stream());
    auto names = TRY(conn->server());
    auto sources = TRY(conn->sources());
    const SourceInfo* found =
        find_source(sources, device.empty() ? std::nullopt : std::optional(device), names.default_source);
    if (!found || (!device.empty() && found->description != device)) {
      if (device.empty()) return err("no default input device");
      return err(fmt::format("no source named '{}'", device));
    }
    if (config) *config = StreamConfig{found->rate, found->channels, "F32"};
    auto stream = TRY(PulseStream::open(found->name, found->rate, found->channels, std::move(cb), kMicStream));
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

  Result<std::unique_ptr<AudioStream>> open_system_audio(const std::optional<std::string>& mic, AudioCallback cb,
                                                         StreamConfig* config) override {
    auto conn = TRY(Connection::open());
    auto names = TRY(conn->server());
    auto sources = TRY(conn->sources());
    // The microphone as open_input finds it by the same name.
    std::string mic_source;
    if (mic) {
      const SourceInfo* found =
          find_source(sources, mic->empty() ? std::nullopt : std::optional(*mic), names.default_source);
      if (found) mic_source = found->name;
    }
    const std::string monitor = names.default_sink + ".monitor";
    for (const auto& s : sources) {
      if (s.name != monitor) continue;
      if (config) *config = StreamConfig{s.rate, s.channels, "F32"};
      auto mix = TRY(SystemAudioMix::open(s, std::move(mic_source), std::move(cb)));
      return std::unique_ptr<AudioStream>(std::move(mix));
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
