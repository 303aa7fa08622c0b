#pragma once
// What a caller hands a speech decode so it can follow and stop it: a report of the share of the
// buffer done so far, and a question asked often while the engine works ("stop now?"). Both may be
// empty. The whisper engine asks between graph steps, the ONNX engines between windows; a stopped
// decode ends with kDecodeStopped.
#include <functional>
#include <string_view>

namespace talvora_offline_lib::pipeline::stt {

inline constexpr std::string_view kDecodeStopped = "cancelled";

struct DecodeWatch {
  std::function<void(double fraction)> progress;  // 0..1 of this buffer, rising
  std::function<bool()> stop;                     // true: end the decode as soon as possible
  bool stopped() const { return stop && stop(); }
};

}  // namespace talvora_offline_lib::pipeline::stt
