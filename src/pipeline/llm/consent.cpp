/*
 * Lets offline providers through at once and looks up the stored consent by provider id for the
 * others.
 */
#include "pipeline/llm/consent.hpp"

#include <fmt/format.h>

namespace talvora_offline_lib::pipeline::llm {

Status require_transcript_consent(const LlmProvider& provider, const settings::AnalyzeSettings& analyze) {
  if (provider.capabilities().offline) return {};
  const std::string_view id = provider.id();
  // A missing entry and a stored false are both refused.
  if (auto it = analyze.remote_consent.find(id); it != analyze.remote_consent.end() && it->second) return {};
  return err(fmt::format("sending transcripts to {} needs your consent: allow it in the analysis settings", id));
}

}  // namespace talvora_offline_lib::pipeline::llm
