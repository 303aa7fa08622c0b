// The bare whisper.cpp reference the speech benchmarks measure us against: a context loaded the
// way our engine loads it (DTW token timestamps with the model's alignment heads) and one
// whisper_full over the samples with the decoding parameters our whisper decode uses (greedy,
// best-of 5, the temperature fall-back ladder, token timestamps, non-speech tokens suppressed).
#pragma once

#include <benchmark/benchmark.h>
#include <whisper.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/stt/whisper/context.hpp"

namespace talvora_bench {

// The file's shape, else `model_id`, decides the alignment heads, as for our engine.
inline std::shared_ptr<whisper_context> bare_whisper_context(const std::filesystem::path& model,
                                                             const std::string& model_id) {
  namespace whisper = talvora_offline_lib::pipeline::stt::whisper;
  auto header = whisper::checked_whisper_header(model_id, model);
  if (!header) throw std::runtime_error(header.error());
  const whisper::AlignmentSetting alignment = whisper::alignment_for_model(model_id, *header);
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = false;
  params.dtw_token_timestamps = true;
  params.dtw_aheads_preset = static_cast<whisper_alignment_heads_preset>(alignment.preset);
  params.dtw_n_top = alignment.n_top;
  params.dtw_mem_size = 128ull * 1024 * 1024;
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(model.c_str(), params);
  if (!ctx) throw std::runtime_error("bare whisper context failed to load");
  return std::shared_ptr<whisper_context>(ctx, whisper_free);
}

// Seconds for one whisper_full over `audio` in a fresh state, reading the results as any caller
// would. The language is "en" for an English-only model, "auto" otherwise.
inline double bare_whisper_full(whisper_context* ctx, const std::vector<float>& audio, int threads) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 5;
  params.n_threads = threads;
  params.translate = false;
  params.print_special = params.print_progress = params.print_realtime = params.print_timestamps = false;
  params.token_timestamps = true;
  params.language = whisper_is_multilingual(ctx) ? "auto" : "en";
  params.suppress_nst = true;
  params.temperature_inc = 0.2f;
  params.logprob_thold = -0.8f;
  const auto start = std::chrono::steady_clock::now();
  whisper_state* state = whisper_init_state(ctx);
  if (whisper_full_with_state(ctx, state, params, audio.data(), static_cast<int>(audio.size())) != 0)
    throw std::runtime_error("bare whisper_full failed");
  std::size_t tokens = 0;
  for (int i = 0; i < whisper_full_n_segments_from_state(state); ++i) {
    benchmark::DoNotOptimize(whisper_full_get_segment_text_from_state(state, i));
    tokens += static_cast<std::size_t>(whisper_full_n_tokens_from_state(state, i));
  }
  benchmark::DoNotOptimize(tokens);
  whisper_free_state(state);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace talvora_bench
