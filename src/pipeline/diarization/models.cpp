/*
 * Works out which diarizer files are usable and what follows from that. check_diarizer_files
 * gathers paths, classify_model_situation weighs them against the engine setting, and
 * reported_state reduces the outcome to the word sent to the front end. These looks treat a
 * failure as an absent file, whereas ensure_diarizer_model returns errors because its caller needs
 * a path. Pruning runs only when no folder override is set.
 */
#include "pipeline/diarization/models.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "models/catalog.hpp"
#include "models/models_folder.hpp"
#include "settings/settings_state.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::pipeline::diarization {

namespace {

// Drops the reason for a failure, so callers cannot tell an unresolvable folder from a missing
// file.
std::optional<std::filesystem::path> folder_of(const std::filesystem::path& data_dir,
                                               const util::runtime::CancellationToken& cancel) {
  auto dir = models::models_dir(data_dir, cancel);
  if (!dir) return std::nullopt;
  return *dir;
}

// status follows links, so a link to a regular file counts here, unlike in
// legacy_diarizer_file_status. The error code form keeps a metadata error from throwing.
bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::status(p, ec)) && !ec;
}

// A variable that is unset, blank or not valid UTF-8 does not count as an override, so pruning
// still goes ahead.
bool models_dir_overridden() {
  const char* env = std::getenv(std::string(models::kModelsDirEnv).c_str());
  if (!env) return false;
  const std::string_view value(env);
  return util::is_valid_utf8(value) && !util::text::trim_ascii(value).empty();
}

// remove answers false without an error when the file is absent, so that case logs nothing.
void remove_superseded(const std::filesystem::path& path) {
  std::error_code ec;
  const bool removed = std::filesystem::remove(path, ec);
  const std::string file = path.filename().string();
  if (ec) {
    TLOG_WARN(kDiarizeLogTarget, fmt::format("diarization: could not remove a superseded diarizer model: {}",
                                             ec.message()),
              {"file", file});
  } else if (removed) {
    TLOG_INFO(kDiarizeLogTarget, "diarization: removed a superseded diarizer model", {"file", file});
  }
}

}  // namespace

std::string current_diarization_engine(const settings::SettingsState* settings) {
  if (!settings) return std::string(kSortformerEngine);
  return settings->read().diarization_engine;
}

std::optional<std::filesystem::path> model_file_status(const std::filesystem::path& data_dir,
                                                       std::string_view model_id,
                                                       const util::runtime::CancellationToken& cancel) {
  const models::ModelEntry* entry = models::catalog_entry(model_id);
  if (!entry) return std::nullopt;
  auto dir = folder_of(data_dir, cancel);
  if (!dir) return std::nullopt;
  auto path = *dir / std::string(entry->filename);
  if (!regular_file(path)) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> legacy_diarizer_file_status(const std::filesystem::path& data_dir,
                                                                 const util::runtime::CancellationToken& cancel) {
  auto dir = folder_of(data_dir, cancel);
  if (!dir) return std::nullopt;
  auto path = *dir / std::string(kLegacyModelFile);
  // Nothing vouches for this file's contents, so only a file the user put in the folder counts: a
  // link could make us load whatever it points at.
  std::error_code ec;
  // symlink_status describes the link itself, so a link fails the regular-file test even when its
  // target would pass.
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return std::nullopt;
  // An empty file counts as absent, so it cannot lead to the legacy_only situation.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size == 0) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> int8_model_status(const std::filesystem::path& data_dir,
                                                       const util::runtime::CancellationToken& cancel) {
  // The first test covers a failed check, the second a model that is not fully installed.
  // model_file_status alone would not do: it looks at neither the weights part nor the size.
  auto installed = models::model_installed(data_dir, kInt8ModelId, cancel);
  if (!installed || !*installed) return std::nullopt;
  return model_file_status(data_dir, kInt8ModelId, cancel);
}

DiarizerFiles check_diarizer_files(const std::filesystem::path& data_dir, const util::runtime::CancellationToken& cancel) {
  // Each look resolves the folder again, so the four answers are not one snapshot if files change
  // meanwhile.
  return {.int8 = int8_model_status(data_dir, cancel),
          .legacy = legacy_diarizer_file_status(data_dir, cancel),
          .segmentation = model_file_status(data_dir, kSegmentationModelId, cancel),
          .embedding = model_file_status(data_dir, kEmbeddingModelId, cancel)};
}

// The order of the tests is the order of preference: with the legacy file and the pyannote pair
// both present the answer is legacy_only. The comparison is case-sensitive, so "Sortformer" gives
// pyannote_chosen.
ModelSituation classify_model_situation(std::string_view engine, const DiarizerFiles& files) {
  if (engine != kSortformerEngine) return ModelSituation::pyannote_chosen;
  if (files.int8) return ModelSituation::int8_ready;
  if (files.legacy) return ModelSituation::legacy_only;
  if (files.pyannote_pair()) return ModelSituation::pyannote_only;
  return ModelSituation::nothing;
}

std::string_view reported_state(ModelSituation situation) {
  switch (situation) {
    case ModelSituation::int8_ready:
    // Ready even if the pair is absent, because the files were not consulted for this choice and
    // the pair can be fetched on first use.
    case ModelSituation::pyannote_chosen: return "ready";
    case ModelSituation::legacy_only: return "upgrade";
    case ModelSituation::pyannote_only: return "stand_in";
    case ModelSituation::nothing: return "missing";
  }
  // Reached only for a value outside the enumerators. Leaving out a default case lets compilers
  // warn when a new enumerator is not handled.
  return "missing";
}

Result<std::filesystem::path> ensure_diarizer_model(std::string_view model_id, const models::DownloadOptions& options) {
  const models::ModelEntry* entry = models::catalog_entry(model_id);
  if (!entry) return err(fmt::format("{} missing from registry", model_id));
  // The models folder may lie on a mount that stopped answering: its looks wait with the caller's token.
  const std::filesystem::path path =
      TRY(models::models_dir(options.app_data_dir, options.cancel)) / std::string(entry->filename);
  const auto present = [&] {
    return util::outside::is_regular_file(path.string(), options.cancel, util::runtime::kNoDeadline);
  };
  // TRY passes a failed look on as an error, so only a definite "not there" starts a download.
  if (TRY(present())) return path;
  TLOG_INFO(kDiarizeLogTarget, fmt::format("diarization: {} absent \u2014 downloading before first use", model_id));
  TRY(models::download_model_file(model_id, std::nullopt, options));
  // Looks again because success promises the caller a file at this very path, not just a download
  // that reported no error.
  if (TRY(present())) return path;
  return err(fmt::format("{} download reported ok but file still missing at {}", model_id, path.string()));
}

void diarizer_models_dir(const std::filesystem::path& data_dir, bool remove_legacy) {
  // A folder set elsewhere is not looked at here at all: only our own folder is pruned.
  if (models_dir_overridden()) return;
  // Pruning belongs to no job, so there is no token to wait with.
  auto dir = folder_of(data_dir, util::runtime::CancellationToken::never());
  if (!dir) return;
  // The retired file is used by no situation and always goes. The legacy one can still be chosen
  // by classify_model_situation, so it goes only when the caller asks.
  remove_superseded(*dir / std::string(kRetiredModelFile));
  if (remove_legacy) remove_superseded(*dir / std::string(kLegacyModelFile));
}

}  // namespace talvora_offline_lib::pipeline::diarization
