#pragma once
// The language-model vocabulary pass: the local model reads a job's transcript as numbered lines,
// in chunks that fit its context, and names the personal data it sees; every reply row must match
// the transcript before it becomes a mention. A reply that cannot be read splits its chunk in two
// (up to three times) before the chunk is given up.
//
//   VocabularyPassInput in{lines, speakers, profile, provider, [&](double p) { report(p); }};
//   auto result = run_llm_vocabulary_pass(in);  // error: the provider error's display text
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.hpp"
#include "pii_detect/detection_types.hpp"
#include "settings/pii_profile.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::pii_detect {

inline constexpr std::string_view kLlmDetectLogTarget = "talvora_offline_lib::pii_detect::llm_detect";

inline constexpr std::uint64_t kVocabularyAnswerTokens = 1536;
inline constexpr std::size_t kVocabularyChunkCap = 12000;
inline constexpr std::size_t kVocabularyMaxRows = 400;
inline constexpr std::size_t kVocabularyMaxSurfaceChars = 120;
inline constexpr std::uint32_t kVocabularyMaxSplitDepth = 3;

// Why the pass read nothing although it was asked to: the model's context leaves no room for any
// transcript after the answer's reserve.
inline constexpr std::string_view kSkippedContextTooSmall = "context_too_small";

struct VocabularyPassInput {
  std::span<const DetectionLine> lines;
  std::span<const std::string> known_speakers;
  settings::Profile profile;  // normalized
  llm::ProviderHandle provider;
  // Percent of the whole detection (10 to 80), after each chunk; may be empty.
  std::function<void(double)> progress;
  util::runtime::CancellationToken cancel = util::runtime::CancellationToken::never();
};

struct [[nodiscard]] VocabularyPassResult {
  std::vector<PiiMention> mentions;  // in the order accepted, chunk after chunk
  std::uint64_t chunks = 0;
  std::uint64_t failed_chunks = 0;
  std::uint64_t rejected_surfaces = 0;
  std::uint64_t reading_ms = 0;
  std::uint64_t prompt_chars = 0;
  std::uint64_t reply_chars = 0;
  // Set when the pass had transcript lines but read none of them: kSkippedContextTooSmall,
  // "no_provider" or "remote_provider:<id>".
  std::optional<std::string> skipped_reason;
};

// The pass. A transcript without non-blank lines returns at once without asking the provider. A
// provider that may not read transcripts is never asked either: the result is empty with the
// skipped reason "no_provider" (no model configured: the disabled provider is no provider, although
// it calls itself offline) or "remote_provider:<id>". Errors: the display text of the first
// provider error (prewarm or completion); mentions found before it are dropped.
Result<VocabularyPassResult> run_llm_vocabulary_pass(const VocabularyPassInput& input);

// ---- the parts, for tests and for the other passes

// "[{position}] {text trimmed, line feeds as spaces}" per non-blank line.
std::vector<std::string> vocabulary_transcript_lines(std::span<const DetectionLine> lines);
std::string vocabulary_system_prompt(const settings::Profile& profile);
std::string vocabulary_user_text(std::span<const std::string> known_speakers, std::string_view chunk);
std::string vocabulary_grammar();

struct VocabularyReply {
  std::vector<PiiMention> mentions;
  std::uint64_t rejected = 0;
};
// Reads one reply against its chunk. Errors (the reply is unusable): "no JSON object in reply",
// "unterminated JSON object", "malformed JSON", "json: {reader's message}".
Result<VocabularyReply> read_vocabulary_reply(std::string_view reply, std::string_view chunk,
                                              const settings::Profile& profile);

}  // namespace talvora_offline_lib::pii_detect
