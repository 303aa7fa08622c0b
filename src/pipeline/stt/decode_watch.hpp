#pragma once
// What a caller hands a speech decode so it can follow and stop it: a report of the share of the
// buffer done so far, and a question asked often while the engine works ("stop now?"). Both may be
// empty. The whisper engine asks between graph steps, the ONNX engines between windows; a stopped
// decode ends with kDecodeStopped. The whisper engine also asks `threads` (when set) before each
// encoder pass and decoder step how many threads to compute it on.
#include <functional>
#include <string_view>

namespace talvora_offline_lib::pipeline::stt {

inline constexpr std::string_view kDecodeStopped = "cancelled";

struct DecodeWatch {
  std::function<void(double fraction)> progress;  // 0..1 of this buffer, rising
  std::function<bool()> stop;                     // true: end the decode as soon as possible
  std::function<int()> threads;                   // the threads to use now; below 1: the decode's own count
  bool stopped() const { return stop && stop(); }
};

}  // namespace talvora_offline_lib::pipeline::stt
