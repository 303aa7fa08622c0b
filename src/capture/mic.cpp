#include "capture/mic.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "capture/resample.hpp"
#include "platform/audio_capture.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::capture {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::capture::mic";
using Clock = std::chrono::steady_clock;

// The one ready report between the thread and its starter. A starter that stopped waiting marks it
// abandoned, and a thread that finds it so closes what it opened instead of running for ever.
struct ReadyReport {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<CaptureResult<std::string>> report;
  bool abandoned = false;

  // False when nobody takes the report any more.
  bool deliver(CaptureResult<std::string> r) {
    std::lock_guard lock(mutex);
    if (abandoned) return false;
    report = std::move(r);
    cv.notify_all();
    return true;
  }
};

struct MicDiagnostics {
  std::vector<float> peaks;
  std::size_t channels = 1;
  std::uint64_t callbacks = 0;
  float peak_max = 0.0f;
  bool first_sound = false;
  Clock::time_point opened_at;

  void observe(std::span<const float> buf) {
    const std::uint64_t n = callbacks;
    const std::size_t frames = buf.size() / channels;
    for (std::size_t f = 0; f < frames; ++f)
      for (std::size_t c = 0; c < channels; ++c) peaks[c] = std::max(peaks[c], std::fabs(buf[f * channels + c]));
    float peak_now = 0.0f;
    for (float x : buf) peak_now = std::max(peak_now, std::fabs(x));
    peak_max = std::max(peak_max, peak_now);
    callbacks = n + 1;
    if (n == 0)
      TLOG_INFO(kLogTarget, fmt::format("mic callback #0 fired: format=f32 samples={} peak={:.4f}", buf.size(), peak_now));
    if (!first_sound && peak_now > 0.0f) {
      first_sound = true;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened_at).count();
      TLOG_INFO(kLogTarget, fmt::format("mic: first sound in callback #{}, {} ms after the stream opened", n, std::max<long long>(ms, 0)));
    }
    if (n > 0 && n % 50 == 0) {
      std::string joined;
      for (std::size_t c = 0; c < peaks.size(); ++c) joined += (c ? "/" : "") + fmt::format("{:.4f}", peaks[c]);
      TLOG_INFO(kLogTarget, fmt::format("mic callback #{}: format=f32 samples={} peak_now={:.4f} peak_max={:.4f} "
                                        "channel_peaks={}",
                                        n, buf.size(), peak_now, peak_max, joined));
      std::fill(peaks.begin(), peaks.end(), 0.0f);
      if (n >= 300 && peak_max < 0.0005f)
        TLOG_WARN(kLogTarget, fmt::format("mic appears to be delivering silence ({} callbacks, peak still {:.4f}) — {}", n,
                                          peak_max,
                                          "check that the input device is not muted and that its volume is up "
                                          "(pavucontrol, or the desktop's sound settings)."));
    }
  }
};

void mic_thread_body(std::shared_ptr<platform::AudioSystem> audio, std::optional<std::string> requested,
                     AudioSender sender, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<ReadyReport> ready) {
  auto fail = [&](CaptureError e) { ready->deliver(std::unexpected(std::move(e))); };
  std::string device;
  if (!requested) {
    auto def = audio->default_input();
    if (def && !*def) return fail(CaptureError::no_microphone("no default input device"));
    // A sound system that would not name its default input is asked to open it all the same: the
    // open tells a refused access from other failures.
    if (def) device = **def;
  } else {
    auto devices = audio->input_devices();
    if (!devices) return fail(CaptureError::other(fmt::format("input_devices: {}", devices.error())));
    auto it = std::find_if(devices->begin(), devices->end(), [&](const auto& d) { return d.name == *requested; });
    if (it == devices->end())
      return fail(CaptureError::no_microphone(fmt::format("device '{}' not found (was it unplugged?)", *requested)));
    device = it->name;
  }
  // The stream's callback state; it lives exactly as long as the stream.
  struct CallbackState {
    std::optional<MonoResampler> resampler;
    std::atomic<bool> ready{false};  // set once the resampler is in place
    MicDiagnostics diag;
    AudioSender sender;
  };
  auto state = std::make_shared<CallbackState>();
  state->sender = std::move(sender);
  state->diag.opened_at = Clock::now();
  platform::StreamConfig cfg;
  auto stream = audio->open_input(device, [state](std::span<const float> buf) {
    if (!state->ready.load(std::memory_order_acquire)) return;
    state->diag.observe(buf);
    auto out = downmix_and_resample(*state->resampler, buf);
    if (!out.empty()) state->sender.try_send(AudioChunk{std::move(out), Clock::now()});
  }, &cfg);
  if (!stream) {
    std::string text =
        fmt::format("build_input_stream({}): {}", device.empty() ? "default" : device, stream.error().text);
    const bool refused = stream.error().kind == platform::OpenInputError::Kind::permission_denied;
    return fail(refused ? CaptureError::permission(std::move(text)) : CaptureError::other(std::move(text)));
  }
  TLOG_INFO(kLogTarget, fmt::format("mic stream config: device={} format={} sample_rate={} channels={} buffer_size=Default",
                                    device, cfg.format, cfg.sample_rate, cfg.channels));
  auto resampler = MonoResampler::create(cfg.sample_rate, cfg.channels);
  if (!resampler) return fail(CaptureError::other(fmt::format("resampler init: {}", resampler.error())));
  if (cfg.channels >= 2) resampler->attach_channel_tracker();
  state->diag.channels = std::max<std::uint16_t>(cfg.channels, 1);
  state->diag.peaks.assign(state->diag.channels, 0.0f);
  // The callback has ignored deliveries until now; from here it uses the resampler.
  state->resampler = std::move(*resampler);
  state->ready.store(true, std::memory_order_release);
  if (!ready->deliver(device)) {
    TLOG_WARN(kLogTarget, "mic opened after its starter gave up; closing it", {"device", device});
    return;  // the stream and the sender go with this scope
  }
  while (!stop->load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

CaptureResult<MicHandle> spawn_mic_thread(std::shared_ptr<platform::AudioSystem> audio,
                                          std::optional<std::string> device, AudioSender sender,
                                          std::chrono::milliseconds wait, const CaptureLimits& limits) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ready = std::make_shared<ReadyReport>();
  try {
    std::thread([audio = std::move(audio), device = std::move(device), sender = std::move(sender), stop, ready]() mutable {
      pthread_setname_np(pthread_self(), "talvora-mic");
      mic_thread_body(std::move(audio), std::move(device), std::move(sender), stop, ready);
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(CaptureError::other(fmt::format("spawn mic thread: {}", e.what())));
  }
  std::unique_lock lock(ready->mutex);
  const auto own = util::runtime::deadline_in(wait);
  if (const auto waited = util::runtime::wait_on(ready->cv, lock, limits.cancel, std::min(own, limits.deadline),
                                                 [&] { return ready->report.has_value(); })) {
    ready->abandoned = true;
    if (*waited == util::runtime::WaitError::cancelled || limits.deadline < own)
      return std::unexpected(CaptureError::other(fmt::format("mic thread init: stopped: {}", limits.why())));
    return std::unexpected(CaptureError::other("mic thread init timeout"));
  }
  auto report = std::move(*ready->report);
  if (!report) return std::unexpected(std::move(report.error()));
  return MicHandle{std::move(*report), stop};
}

}  // namespace talvora_offline_lib::capture
