/*
 * Turns a capture error into its display text: two kinds are fixed sentences that ignore detail,
 * four put a prefix before it, and `other` leaves the switch to return detail bare.
 */
#include "capture/capture_error.hpp"

namespace talvora_offline_lib::capture {

std::string CaptureError::display() const {
  switch (kind) {
    case Kind::already_recording: return "a recording is already in progress";
    case Kind::not_recording: return "no recording is in progress";
    case Kind::no_microphone_device: return "no microphone device: " + detail;
    case Kind::permission_denied: return "permission denied: " + detail;
    case Kind::system_audio_unavailable: return "system audio capture not available: " + detail;
    case Kind::io: return "io: " + detail;
    case Kind::other: break;
  }
  return detail;
}

}  // namespace talvora_offline_lib::capture
