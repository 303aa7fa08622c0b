#pragma once
// CaptureError: the error of every capture operation, with the display text the front end and the
// log see.
#include <expected>
#include <string>

#include "util/result.hpp"

namespace talvora_offline_lib::capture {

struct CaptureError {
  enum class Kind { already_recording, not_recording, no_microphone_device, permission_denied, system_audio_unavailable, io, other };
  Kind kind = Kind::other;
  std::string detail;

  static CaptureError already_recording() { return {Kind::already_recording, {}}; }
  static CaptureError not_recording() { return {Kind::not_recording, {}}; }
  static CaptureError no_microphone(std::string d) { return {Kind::no_microphone_device, std::move(d)}; }
  static CaptureError permission(std::string d) { return {Kind::permission_denied, std::move(d)}; }
  static CaptureError system_audio(std::string d) { return {Kind::system_audio_unavailable, std::move(d)}; }
  static CaptureError io(std::string d) { return {Kind::io, std::move(d)}; }
  static CaptureError other(std::string d) { return {Kind::other, std::move(d)}; }

  // "a recording is already in progress", "no recording is in progress", "no microphone device: {}",
  // "permission denied: {}", "system audio capture not available: {}", "io: {}", or the text alone.
  std::string display() const;
};

template <typename T>
using CaptureResult = Expected<T, CaptureError>;

}  // namespace talvora_offline_lib::capture
