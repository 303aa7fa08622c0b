#pragma once
// The one check before transcript content is sent to a language model: a provider that does not run
// on this machine gets a transcript only when the user agreed to send transcripts to it (the
// `analyze.remote_consent` setting, keyed by provider id). Every task that puts transcript text,
// notes or speaker names into a prompt calls this after taking its provider clone and before the
// first request.
#include "pipeline/llm/provider.hpp"
#include "settings/app_settings.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pipeline::llm {

// Ok for a provider on this machine (or the disabled one, which sends nothing); for a remote one,
// ok only when `analyze.remote_consent` holds true for its id. Refusal:
// "sending transcripts to {id} needs your consent: allow it in the analysis settings".
Status require_transcript_consent(const LlmProvider& provider, const settings::AnalyzeSettings& analyze);

}  // namespace talvora_offline_lib::pipeline::llm
