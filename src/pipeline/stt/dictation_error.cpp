/*
 * Turns a dictation failure into its serialised name by looking up the position of the active
 * variant alternative in a table, and into its message by visiting that alternative.
 */
#include "pipeline/stt/dictation_error.hpp"

#include <fmt/format.h>

namespace talvora_offline_lib::pipeline::stt {
namespace {

// Merges the call operators of several lambdas into one overload set, so std::visit picks the
// lambda by the alternative's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view DictationError::name() const {
  // The entries must stand in the order of the alternatives in Kind: a TooShort has index 5 and so
  // reads the sixth entry. Reordering the variant alone would still compile and return wrong
  // names.
  static constexpr std::string_view kNames[] = {"AlreadyActive", "MicBusy",  "VadMissing", "WhisperMissing",
                                                "MicSpawn",      "TooShort", "NotActive",  "Internal"};
  return kNames[kind.index()];
}

std::string DictationError::text() const {
  // std::visit needs one return type from all the lambdas, so those returning a bare literal spell
  // out std::string.
  return std::visit(Overloaded{
                        [](const AlreadyActive&) -> std::string { return "dictation already active"; },
                        [](const MicBusy&) -> std::string { return "mic is already in use by an active recording"; },
                        [](const VadMissing& e) { return "Silero VAD model not available: " + e.message; },
                        [](const WhisperMissing& e) { return "Speech model not available: " + e.message; },
                        [](const MicSpawn& e) { return "mic capture failed: " + e.message; },
                        [](const TooShort& e) {
                          return fmt::format("not enough speech captured ({} ms < {} ms minimum)", e.total_speech_ms,
                                             e.min_speech_ms);
                        },
                        [](const NotActive&) -> std::string { return "no active dictation session"; },
                        [](const Internal& e) { return "internal dictation error: " + e.message; },
                    },
                    kind);
}

}  // namespace talvora_offline_lib::pipeline::stt
