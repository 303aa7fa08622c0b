#pragma once
// The models folder: every catalog file lives in it, flat, under its file name.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "models/engine_choice.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::models {

inline constexpr std::string_view kModelsDirEnv = "TALVORA_MODELS_DIR";

// Where the models folder is, without a look at it: TALVORA_MODELS_DIR when it is set, valid UTF-8
// and not blank (trimmed), else `app_data_dir`/models.
std::filesystem::path models_dir_path(const std::filesystem::path& app_data_dir);

// models_dir_path(app_data_dir), created with its missing parents. Error: "create models dir: {}".
// A folder set elsewhere is first looked at through util::outside, its wait ending with `cancel` and
// `deadline` (or util::outside's own limit): errors as util::outside::run's, step "look at the
// models folder".
Result<std::filesystem::path> models_dir(const std::filesystem::path& app_data_dir,
                                         const util::runtime::CancellationToken& cancel,
                                         util::runtime::Deadline deadline = util::runtime::kNoDeadline);

// The looks below take no token: they are called only inside a util::outside wait (the build keeps
// them there, scripts/check_homes.py), or with the token variants, which make that wait themselves.

// models_dir for a caller with no token: a folder set elsewhere is looked at within util::outside's
// own limit alone.
Result<std::filesystem::path> models_dir(const std::filesystem::path& app_data_dir);

// Whether every file of the model is in the folder as a non-empty regular file (links followed),
// and, for a whisper model, its header fits the model (whisper_file_refusal). An id without catalog
// rows counts as installed. Sizes and digests are not compared here: the digest is checked when the
// file is downloaded, and only verified files are moved into place.
Result<bool> model_installed(const std::filesystem::path& app_data_dir, std::string_view model_id);
// The same, the look on a thread of its own through util::outside, waited for with `cancel` and
// `deadline`: errors as util::outside::run's, step "look at the models folder".
Result<bool> model_installed(const std::filesystem::path& app_data_dir, std::string_view model_id,
                             const util::runtime::CancellationToken& cancel,
                             util::runtime::Deadline deadline = util::runtime::kNoDeadline);
// The path of an installed model's file. Errors: "unknown model {id}", not_downloaded_text (every file
// of the model and the folder), and those of models_dir and model_installed.
Result<std::filesystem::path> installed_model_path(const std::filesystem::path& app_data_dir, std::string_view model_id);
// The same, every look at the folder on a thread of its own through util::outside, waited for with
// `cancel` and `deadline`: for a job or command whose models folder may lie on a stopped mount.
Result<std::filesystem::path> installed_model_path(const std::filesystem::path& app_data_dir, std::string_view model_id,
                                                   const util::runtime::CancellationToken& cancel,
                                                   util::runtime::Deadline deadline = util::runtime::kNoDeadline);
// Whether every file of the model is in the folder as a non-empty regular file (links followed).
bool model_files_present(const std::filesystem::path& models_folder, std::string_view model_id);
// The same for one file.
bool model_file_present(const std::filesystem::path& file);

// The models folder may be set on a mount that stopped answering (TALVORA_MODELS_DIR): a command
// looks at it once, through util::outside with its token and deadline, and decides from what that
// look learnt, never from a look under a lock or on a fixed pool.
class InstalledModels {
 public:
  // model_installed() of every catalog model, in one look on a thread of its own. Errors:
  // util::outside::run's, with the step "look at the models folder".
  static Result<InstalledModels> look(const std::filesystem::path& app_data_dir,
                                      const util::runtime::CancellationToken& cancel, util::runtime::Deadline deadline);
  // What model_installed() answered for `model_id` at the look (an id without catalog rows: true;
  // an error of its own: false, as the engine choice counts it).
  bool installed(std::string_view model_id) const;
  // installed() as the engine choice takes it; the function keeps its own copy.
  ModelInstalledFn as_fn() const;

 private:
  std::map<std::string, bool, std::less<>> installed_;
};

// A ModelInstalledFn that takes one InstalledModels::look at its first call, with `cancel` and
// `deadline`, and answers every call from it (a failed look: that error for every model).
ModelInstalledFn looked_once(std::filesystem::path app_data_dir, util::runtime::CancellationToken cancel,
                             util::runtime::Deadline deadline);

}  // namespace talvora_offline_lib::models
