#pragma once
// The one check before transcript content is sent to a language model: a provider that does not run
// on this machine gets a transcript only when the user agreed to send transcripts to it, either for
// good (the `analyze.remote_consent` setting, keyed by provider id) or for the one request at hand
// (the request names the provider it was allowed for). Every task that puts transcript text, notes,
// library passages or earlier answers quoting them into a prompt calls this before it stores or
// waits for anything.
#include <optional>
#include <string_view>

#include "llm/provider.hpp"
#include "settings/app_settings.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::llm {

// Ok for a provider on this machine (or the disabled one, which sends nothing); for a remote one,
// ok only when `analyze.remote_consent` holds true for its id, or when `once` (the consent given for
// this one request) names exactly that id. Refusal:
// "sending transcripts to {id} needs your consent: allow it in the analysis settings".
Status require_transcript_consent(const LlmProvider& provider, const settings::AnalyzeSettings& analyze,
                                  std::optional<std::string_view> once = std::nullopt);

}  // namespace talvora_offline_lib::llm
