#include "pipeline/stt/whisper/context.hpp"

#include <whisper.h>

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "models/model_ids.hpp"
#include "models/whisper_file.hpp"
#include "pipeline/stt/tuning.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::pipeline::stt::whisper {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::pipeline::whisper";
constexpr std::string_view kLibraryLogTarget = "talvora_offline_lib::pipeline::whisper::cpp";
constexpr std::size_t kDtwMemBytes = 128ull * 1024 * 1024;

void forward_log(ggml_log_level, const char* text, void*) {
  if (!text) return;
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Progress dots and other fragments carry nothing worth a log line.
  if (line.empty() || line == ".") return;
  log::emit(log::Level::debug, kLibraryLogTarget, line);
}

}  // namespace

WhisperStatePool::WhisperStatePool(std::shared_ptr<whisper_context> context) : context_(std::move(context)) {}

WhisperStatePool::~WhisperStatePool() {
  for (whisper_state* state : free_) whisper_free_state(state);
}

whisper_state* WhisperStatePool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      whisper_state* state = free_.back();
      free_.pop_back();
      return state;
    }
  }
  return whisper_init_state(context_.get());
}

void WhisperStatePool::give(whisper_state* state) {
  if (!state) return;
  std::lock_guard lock(mutex_);
  free_.push_back(state);
}

void WhisperStatePool::trim(std::size_t keep) {
  std::vector<whisper_state*> spare;
  {
    std::lock_guard lock(mutex_);
    while (free_.size() > keep) {
      spare.push_back(free_.back());
      free_.pop_back();
    }
  }
  for (whisper_state* state : spare) whisper_free_state(state);
}

std::size_t WhisperStatePool::kept() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

namespace {

// The alignment heads whisper.cpp has for each published model, English-only and multilingual;
// WHISPER_AHEADS_NONE where that kind was never published. large-v1 and large-v2 share one shape
// and differ in their heads: they go by the id.
struct KnownHeads {
  std::string_view size;
  int english_only, multilingual;
};
constexpr KnownHeads kKnownHeads[] = {
    {"tiny", WHISPER_AHEADS_TINY_EN, WHISPER_AHEADS_TINY},
    {"base", WHISPER_AHEADS_BASE_EN, WHISPER_AHEADS_BASE},
    {"small", WHISPER_AHEADS_SMALL_EN, WHISPER_AHEADS_SMALL},
    {"medium", WHISPER_AHEADS_MEDIUM_EN, WHISPER_AHEADS_MEDIUM},
    {"large-v3", WHISPER_AHEADS_NONE, WHISPER_AHEADS_LARGE_V3},
    {"large-v3-turbo", WHISPER_AHEADS_NONE, WHISPER_AHEADS_LARGE_V3_TURBO},
};

}  // namespace

AlignmentSetting alignment_for_model(std::string_view model_id, const std::optional<WhisperHeader>& shape) {
  if (shape) {
    const models::WhisperIdentity id = models::identify_whisper(*shape);
    for (const KnownHeads& k : kKnownHeads) {
      if (k.size != id.size) continue;
      const int preset = id.english_only ? k.english_only : k.multilingual;
      if (preset != WHISPER_AHEADS_NONE) return {preset, -1};
    }
  }
  if (model_id == "whisper-tiny-en") return {WHISPER_AHEADS_TINY_EN, -1};
  if (model_id == models::kWhisperTurbo) return {WHISPER_AHEADS_LARGE_V3_TURBO, -1};
  return {WHISPER_AHEADS_N_TOP_MOST, 4};
}

void route_whisper_logs() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(forward_log, nullptr); });
}

Result<WhisperBackend> load_whisper_context(std::string_view model_id, const std::filesystem::path& model_path) {
  route_whisper_logs();
  const std::string path_text = util::text::utf8_lossy(model_path.native());
  if (const auto nul = path_text.find('\0'); nul != std::string::npos)
    return err(fmt::format("create whisper context {}: A null byte was detected in a user-provided string. Index: {}",
                           path_text, nul));

  // A hand-placed file is checked before the library reads it: a wrong one must fail as an error.
  const std::optional<WhisperHeader> header = TRY(checked_whisper_header(model_id, model_path));
  const AlignmentSetting alignment = alignment_for_model(model_id, header);

  // DTW word times read the cross-attention weights of the alignment heads; our whisper.cpp build
  // keeps that one attention explicit while DTW is on and flash attention everywhere else, so both
  // are on. TALVORA_WHISPER_DTW=0 takes whisper's token times instead; TALVORA_WHISPER_FLASH_ATTN=0
  // computes every attention explicitly (the same word times, slower).
  const bool dtw = tuning::read_switch("TALVORA_WHISPER_DTW", true);
  const bool flash_attn = tuning::read_switch("TALVORA_WHISPER_FLASH_ATTN", true);
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = flash_attn;
  params.gpu_device = 0;
  params.dtw_token_timestamps = dtw;
  params.dtw_aheads_preset = static_cast<whisper_alignment_heads_preset>(alignment.preset);
  params.dtw_n_top = alignment.n_top;
  params.dtw_aheads = whisper_aheads{0, nullptr};
  params.dtw_mem_size = kDtwMemBytes;

  whisper_context* raw = whisper_init_from_file_with_params_no_state(path_text.c_str(), params);
  if (!raw) return err(fmt::format("create whisper context {}: Failed to create a new whisper context.", path_text));

  WhisperBackend backend{std::string(model_id), model_path, std::shared_ptr<whisper_context>(raw, whisper_free), {}};
  backend.states = std::make_shared<WhisperStatePool>(backend.context);
  TLOG_INFO(kLogTarget,
            fmt::format("whisper context loaded (flash attention {}, DTW token timestamps {})",
                        flash_attn ? "on" : "off", dtw ? "on" : "off"),
            {"model_id", backend.model_id}, {"path", path_text});
  return backend;
}

}  // namespace talvora_offline_lib::pipeline::stt::whisper
