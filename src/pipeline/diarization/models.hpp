#pragma once
// Which diarizer model files are on this machine, what that makes of the engine setting (the model
// situation), fetching the windowed path's pair on first use, and removing superseded files.
//
// "models context" below is the application data folder: the models folder is resolved from it
// (models::models_dir, which honours TALVORA_MODELS_DIR).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/download.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::settings {
class SettingsState;
}

namespace talvora_offline_lib::pipeline::diarization {

inline constexpr std::string_view kDiarizeLogTarget = "talvora_offline_lib::pipeline::diarization";

inline constexpr std::string_view kSortformerEngine = "sortformer";
inline constexpr std::string_view kInt8ModelId = "nemotron-3-diarization-int8";
inline constexpr std::string_view kInt8DataId = "nemotron-3-diarization-int8-data";
inline constexpr std::string_view kSegmentationModelId = "pyannote-segmentation-3.0";
inline constexpr std::string_view kEmbeddingModelId = "wespeaker-resnet34";
// The earlier float32 Sortformer model: no catalog row and no published digest, so it is never
// fetched; only a copy the user placed in the models folder is used.
inline constexpr std::string_view kLegacyModelFile = "nemotron3_diar_v3.onnx";
// An older model that is only ever deleted.
inline constexpr std::string_view kRetiredModelFile = "diar_streaming_sortformer_4spk-v2.onnx";

// The cause of the "nothing" situation.
inline constexpr std::string_view kNoSpeakerModelText =
    "the speaker model isn't downloaded yet. Download it from the banner in your Library. Recordings "
    "transcribed after that get speaker labels; to label this one, import it again.";

// The `diarization_engine` setting; "sortformer" when there are no settings.
std::string current_diarization_engine(const settings::SettingsState* settings);

// The looks below touch the models folder on the calling thread: a job calls them only inside a
// util::outside wait with its token (select_diarizer), a command inside its own, and each passes
// that token on to the folder's own looks.

// The catalog file of `model_id` when it is a regular file (any size, links followed). Never fails:
// unknown ids, an unresolvable folder and metadata errors give none.
std::optional<std::filesystem::path> model_file_status(const std::filesystem::path& data_dir,
                                                       std::string_view model_id,
                                                       const util::runtime::CancellationToken& cancel);

// nemotron3_diar_v3.onnx when it is a non-empty regular file and not a symbolic link.
std::optional<std::filesystem::path> legacy_diarizer_file_status(const std::filesystem::path& data_dir,
                                                                 const util::runtime::CancellationToken& cancel);

// What the models folder holds for diarization.
struct DiarizerFiles {
  std::optional<std::filesystem::path> int8;          // model and weights part both non-empty
  std::optional<std::filesystem::path> legacy;        // legacy_diarizer_file_status
  std::optional<std::filesystem::path> segmentation;  // model_file_status
  std::optional<std::filesystem::path> embedding;     // model_file_status
  bool pyannote_pair() const { return segmentation && embedding; }
};

std::optional<std::filesystem::path> int8_model_status(const std::filesystem::path& data_dir,
                                                       const util::runtime::CancellationToken& cancel);
DiarizerFiles check_diarizer_files(const std::filesystem::path& data_dir, const util::runtime::CancellationToken& cancel);

enum class ModelSituation { int8_ready, legacy_only, pyannote_only, pyannote_chosen, nothing };

// Only the exact engine value "sortformer" selects the Sortformer family; the files are not looked
// at otherwise.
ModelSituation classify_model_situation(std::string_view engine, const DiarizerFiles& files);
// "ready", "upgrade", "stand_in" or "missing".
std::string_view reported_state(ModelSituation situation);

// Makes sure the catalog file `model_id` is in the models folder, downloading it (digest-checked)
// when absent; its looks at the folder wait with `options.cancel`. Errors: "{id} missing from
// registry", the models folder's, util::outside's ("check {path}: ...") and the download's errors,
// "{id} download reported ok but file still missing at {path}".
Result<std::filesystem::path> ensure_diarizer_model(std::string_view model_id, const models::DownloadOptions& options);

// After a Sortformer load: deletes diar_streaming_sortformer_4spk-v2.onnx and, with
// `remove_legacy`, nemotron3_diar_v3.onnx. Does nothing when TALVORA_MODELS_DIR points elsewhere
// (a shared folder is not ours to prune). Never fails; only "not found" is silent.
void diarizer_models_dir(const std::filesystem::path& data_dir, bool remove_legacy);

}  // namespace talvora_offline_lib::pipeline::diarization
