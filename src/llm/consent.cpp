#include "llm/consent.hpp"

#include <fmt/format.h>

namespace talvora_offline_lib::llm {

Status require_transcript_consent(const LlmProvider& provider, const settings::AnalyzeSettings& analyze,
                                  std::optional<std::string_view> once) {
  if (provider.capabilities().offline) return {};
  const std::string_view id = provider.id();
  // A one-time answer covers the provider it was given for, never the one that is active by the time
  // the request arrives.
  if (once && *once == id) return {};
  if (auto it = analyze.remote_consent.find(id); it != analyze.remote_consent.end() && it->second) return {};
  return err(fmt::format("sending transcripts to {} needs your consent: allow it in the analysis settings", id));
}

}  // namespace talvora_offline_lib::llm
