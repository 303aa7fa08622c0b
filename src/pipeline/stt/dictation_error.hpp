#pragma once
// The failures of a dictation and the text each shows.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace talvora_offline_lib::pipeline::stt {

struct DictationError {
  struct AlreadyActive {};
  struct MicBusy {};
  struct VadMissing {
    std::string message;
  };
  struct WhisperMissing {
    std::string message;
  };
  struct MicSpawn {
    std::string message;
  };
  struct TooShort {
    std::uint64_t total_speech_ms = 0;
    std::uint64_t min_speech_ms = 0;
  };
  struct NotActive {};
  struct Internal {
    std::string message;
  };
  using Kind =
      std::variant<AlreadyActive, MicBusy, VadMissing, WhisperMissing, MicSpawn, TooShort, NotActive, Internal>;

  Kind kind;

  // The kind's name as it is serialised ("AlreadyActive", "TooShort" ...).
  std::string_view name() const;
  // "not enough speech captured (320 ms < 500 ms minimum)", "Speech model not available: ..." ...
  std::string text() const;
};

}  // namespace talvora_offline_lib::pipeline::stt
