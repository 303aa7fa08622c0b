#pragma once
// The sound system as recording capture and dictation see it: input devices by name, input streams
// of float samples at the device's own rate and channel count, the stream of what the machine plays
// (system audio), input volume and the default output's name. Linux: PulseAudio; fakes for tests.
//
//   platform::StreamConfig cfg;
//   auto stream = TRY(audio.open_input("Built-in Microphone", on_samples, &cfg));  // drop to stop
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::platform {

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::string format = "F32";  // samples always reach the callback as 32-bit float
};

struct InputDevice {
  std::string name;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  std::uint16_t channels = 0;
};

// Interleaved samples of one delivery; runs on the sound system's own thread and must not wait.
using AudioCallback = std::function<void(std::span<const float> interleaved)>;

// Why an input stream did not open: the sound system refused access to the device, or any other
// failure. `text` is the sound system's.
struct OpenInputError {
  enum class Kind { permission_denied, other };
  Kind kind = Kind::other;
  std::string text;

  OpenInputError(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  static OpenInputError permission_denied(std::string t) {
    return OpenInputError(Kind::permission_denied, std::move(t));
  }

 private:
  OpenInputError(Kind k, std::string t) : kind(k), text(std::move(t)) {}
};

// A running stream; destroying it stops delivery and releases the device.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // Devices that record (no monitors of outputs), in the sound system's order. Errors: its text.
  virtual Result<std::vector<InputDevice>> input_devices() = 0;
  // The default input device's name; none when there is none (or the default is a monitor).
  virtual Result<std::optional<std::string>> default_input() = 0;
  // Opens the device named exactly `device` (of two with that name, the default one); an empty
  // name opens the default input. Errors: the sound system's text, of kind permission_denied when
  // it refused access (to the device, or to the sound system at all).
  virtual Expected<std::unique_ptr<AudioStream>, OpenInputError> open_input(const std::string& device,
                                                                            AudioCallback on_samples,
                                                                            StreamConfig* config) = 0;
  // Opens the stream of what the user hears from others: what the machine plays, less the streams
  // that feed the microphone `mic` (named as open_input takes it; empty: the default input; none:
  // no microphone is recorded), whose sound is the user's own side.
  virtual Result<std::unique_ptr<AudioStream>> open_system_audio(const std::optional<std::string>& mic,
                                                                 AudioCallback on_samples, StreamConfig* config) = 0;
  // Input volume 0..1 of the named device (the default when none or unmatched); none when unknown.
  virtual std::optional<float> input_volume(const std::optional<std::string>& device) = 0;
  // Errors: "no input device", or the sound system's text.
  virtual Status set_input_volume(const std::optional<std::string>& device, float level) = 0;
  // The default output device's name (with its active port), none when unknown.
  virtual std::optional<std::string> default_output_name() = 0;
  // Whether the sound system answers at all.
  virtual bool available() = 0;
};

// The sound system of this machine (PulseAudio, or PipeWire through its PulseAudio interface).
std::shared_ptr<AudioSystem> make_audio_system();

}  // namespace talvora_offline_lib::platform
