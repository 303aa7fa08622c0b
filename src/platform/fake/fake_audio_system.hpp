/*
 * Plays generated sine waves into callbacks, one thread per open stream, so recording code can run
 * without a sound device. Opening copies a Device into a Stream, whose constructor starts delivery
 * and raises open_streams; its destructor ends the thread and lowers the count. Only the counters
 * and the hook may be touched from several threads; the plain settings are read without a lock, so
 * set them before other threads open anything. Streams point at open_streams and must be gone
 * before the system that made them.
 */
#pragma once
// A sound system for tests: named input devices that play a scripted signal (a sine by default) in
// 10 ms deliveries at their own rate, a system-audio stream doing the same, and a volume per device.
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>

#include "platform/audio_capture.hpp"

namespace talvora_offline_lib::platform {

class FakeAudioSystem final : public AudioSystem {
 public:
  struct Device {
    std::string name;
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    float amplitude = 0.3f;
    float hz = 440.0f;
  };

  std::vector<Device> devices = {{"Fake Microphone", 48000, 2, 0.3f, 440.0f}};
  std::optional<std::string> default_device = std::string("Fake Microphone");
  Device system{"Fake Output", 44100, 2, 0.2f, 220.0f};
  bool system_available = true;
  std::string open_error;  // non-empty: open_input fails with it
  bool open_refused = false;  // with open_error: the failure is a refused permission
  // Slept on the caller's thread, after the hook and before open_error is looked at, so a failing
  // open is delayed as well.
  std::chrono::milliseconds open_delay{0};
  // Runs first in open_input (a test holds the device there). Set while a device may be opening: the
  // call runs on a copy, so a hook replaced meanwhile lives until the call made with it returns.
  void set_before_open(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex_);
    before_open_ = std::move(hook);
  }
  std::map<std::string, float> volumes;
  std::atomic<int> open_streams{0};  // running now
  // Raised by open_input alone; a system-audio stream shows up in open_streams and most_open.
  std::atomic<int> opened{0};        // ever opened
  std::atomic<int> most_open{0};     // the most running at once

  Result<std::vector<InputDevice>> input_devices() override {
    std::vector<InputDevice> out;
    for (const auto& d : devices) out.push_back({d.name, d.rate, d.rate, d.channels});
    return out;
  }
  Result<std::optional<std::string>> default_input() override { return default_device; }

  Expected<std::unique_ptr<AudioStream>, OpenInputError> open_input(const std::string& name, AudioCallback cb,
                                                                    StreamConfig* cfg) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(hook_mutex_);
      hook = before_open_;
    }
    // Called with the lock released, so a hook that blocks does not hold up set_before_open.
    if (hook) hook();
    std::this_thread::sleep_for(open_delay);
    if (!open_error.empty()) {
      if (open_refused) return std::unexpected(OpenInputError::permission_denied(open_error));
      return err(open_error);
    }
    const std::string wanted = name.empty() ? default_device.value_or("") : name;
    for (const auto& d : devices) {
      if (d.name != wanted) continue;
      // Filled before the stream is built, because the first delivery may run before open_input
      // returns.
      if (cfg) *cfg = StreamConfig{d.rate, d.channels, "F32"};
      ++opened;
      auto stream = std::make_unique<Stream>(d, std::move(cb), &open_streams);
      note_open();
      return std::unique_ptr<AudioStream>(std::move(stream));
    }
    return err("no such device");
  }
  Result<std::unique_ptr<AudioStream>> open_system_audio(const std::optional<std::string>&, AudioCallback cb,
                                                         StreamConfig* cfg) override {
    if (!system_available) return err("the default output has no monitor source");
    if (cfg) *cfg = StreamConfig{system.rate, system.channels, "F32"};
    auto stream = std::make_unique<Stream>(system, std::move(cb), &open_streams);
    note_open();
    return std::unique_ptr<AudioStream>(std::move(stream));
  }
  std::optional<float> input_volume(const std::optional<std::string>& device) override {
    auto it = volumes.find(device.value_or(default_device.value_or("")));
    return it == volumes.end() ? std::optional<float>(1.0f) : std::optional<float>(it->second);
  }
  Status set_input_volume(const std::optional<std::string>& device, float level) override {
    std::string name = device.value_or(default_device.value_or(""));
    bool known = false;
    for (const auto& d : devices) known |= d.name == name;
    // An unknown name falls back to the default device, so its volume is the one that changes.
    // Without a default nothing is stored.
    if (!known) {
      if (!default_device) return err("no input device");
      name = *default_device;
    }
    volumes[name] = level;
    return {};
  }
  std::optional<std::string> default_output_name() override { return system.name; }
  bool available() override { return true; }

 private:
  std::mutex hook_mutex_;
  std::function<void()> before_open_;

  // Runs after the Stream constructor has raised open_streams. A failed exchange reloads `most`,
  // so a racing higher peak is kept: with a peak of 2 and 3 streams open it stores 3, but if
  // another thread has stored 4 meanwhile the loop ends.
  void note_open() {
    const int now = open_streams.load();
    int most = most_open.load();
    while (now > most && !most_open.compare_exchange_weak(most, now)) {
    }
  }

  class Stream final : public AudioStream {
   public:
    Stream(Device d, AudioCallback cb, std::atomic<int>* open) : open_(open) {
      ++*open_;
      thread_ = std::thread([this, d, cb = std::move(cb)] {
        // One delivery is a hundredth of a second: 48000 Hz gives 480 frames, or 960 floats in two
        // channels.
        const std::size_t frames = d.rate / 100;
        std::vector<float> buf(frames * d.channels);
        // Counts frames across deliveries, so the sine runs on without a jump at each buffer's
        // start.
        std::uint64_t n = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
          for (std::size_t f = 0; f < frames; ++f, ++n) {
            const float v = d.amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * d.hz * static_cast<double>(n) / d.rate));
            for (std::size_t c = 0; c < d.channels; ++c) buf[f * d.channels + c] = v;
          }
          cb(buf);
          // Steps from the previous due time, not from now, so delays do not add up. After a slow
          // callback the sleep returns at once until the deliveries have caught up.
          next += std::chrono::milliseconds(10);
          std::this_thread::sleep_until(next);
        }
      });
    }
    ~Stream() override {
      // The join waits for a callback in progress, so none runs once the destructor returns. For
      // the same reason a callback must not destroy its own stream.
      stop_ = true;
      thread_.join();
      --*open_;
    }

   private:
    std::atomic<bool> stop_{false};
    std::atomic<int>* open_;
    std::thread thread_;
  };
};

}  // namespace talvora_offline_lib::platform
