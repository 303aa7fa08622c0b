/*
 * Finds the models folder and tells which catalog models lie in it complete and usable. The plain
 * overloads do the file system work; those with a token and deadline run the same work through
 * util::outside, so an unanswering mount cannot hold their caller. InstalledModels keeps the
 * answers of one look at the whole catalog, and as_fn and looked_once offer such a snapshot in the
 * form the engine choice asks for.
 */
#include "models/models_folder.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "models/catalog.hpp"
#include "models/whisper_file.hpp"
#include "util/outside_path.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::models {
bool model_file_present(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);  // follows links
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  // A failed file_size returns the largest value, which is above 0, so `ec` has to be tested as
  // well. An empty file counts as missing.
  const auto size = std::filesystem::file_size(p, ec);
  return !ec && size > 0;
}

std::filesystem::path models_dir_path(const std::filesystem::path& app_data_dir) {
  if (const char* env = std::getenv(std::string(kModelsDirEnv).c_str())) {
    const std::string_view value(env);
    const std::string_view trimmed = util::text::trim_ascii(value);
    // The value is used trimmed, so " /mnt/models " gives /mnt/models; a blank one or invalid
    // UTF-8 falls back to the default folder.
    if (util::is_valid_utf8(value) && !trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  return app_data_dir / "models";
}

Result<std::filesystem::path> models_dir(const std::filesystem::path& app_data_dir,
                                         const util::runtime::CancellationToken& cancel,
                                         util::runtime::Deadline deadline) {
  const std::filesystem::path dir = models_dir_path(app_data_dir);
  const bool elsewhere = dir != app_data_dir / "models";
  // Holds its own copy of the path because the work may outlast the caller's wait. A folder that
  // already exists is no error.
  const auto create = [dir] {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec;
  };
  // A folder set elsewhere may lie on a mount that stopped answering: its first look is bounded,
  // so that every reader of the folder ends within seconds rather than waiting on it for good.
  std::error_code ec;
  if (elsewhere) {
    ec = TRY(util::outside::run("look at the models folder", create, cancel, deadline));
  } else {
    ec = create();
  }
  if (ec) return err(fmt::format("create models dir: {}", ec.message()));
  return dir;
}

Result<std::filesystem::path> models_dir(const std::filesystem::path& app_data_dir) {
  return models_dir(app_data_dir, util::runtime::CancellationToken::never());
}

bool model_files_present(const std::filesystem::path& folder, std::string_view model_id) {
  for (const ModelEntry* e : model_files(model_id)) {
    if (!model_file_present(folder / std::string(e->filename))) return false;
  }
  return true;
}

Result<bool> model_installed(const std::filesystem::path& app_data_dir, std::string_view model_id) {
  const auto files = model_files(model_id);
  // An id without files counts as installed, and the disk is not touched.
  if (files.empty()) return true;
  const std::filesystem::path folder = TRY(models_dir(app_data_dir));
  if (!model_files_present(folder, model_id)) return false;
  // A whisper file placed by hand under a name its shape does not fit would not load: it is not
  // the model, and the engine choice passes over it to one that loads.
  return !whisper_file_refusal(model_id, folder);
}

Result<bool> model_installed(const std::filesystem::path& app_data_dir, std::string_view model_id,
                             const util::runtime::CancellationToken& cancel, util::runtime::Deadline deadline) {
  // models_dir bounds only the folder's creation; the file checks after it can hang on a dead
  // mount too, so the whole look runs outside. The id is copied, as a view could dangle in work
  // left behind.
  return util::outside::run_result(
      "look at the models folder",
      [app_data_dir, id = std::string(model_id)] { return model_installed(app_data_dir, id); }, cancel, deadline);
}

Result<std::filesystem::path> installed_model_path(const std::filesystem::path& app_data_dir, std::string_view model_id) {
  // Has to come before the installed check, which answers true for an id without files and would
  // let an unknown model through.
  const ModelEntry* entry = catalog_entry(model_id);
  if (!entry) return err(fmt::format("unknown model {}", model_id));
  const std::filesystem::path folder = TRY(models_dir(app_data_dir));
  if (!TRY(model_installed(app_data_dir, model_id))) return err(not_downloaded_text(model_id, folder));
  return folder / std::string(entry->filename);
}

Result<std::filesystem::path> installed_model_path(const std::filesystem::path& app_data_dir, std::string_view model_id,
                                                   const util::runtime::CancellationToken& cancel,
                                                   util::runtime::Deadline deadline) {
  return util::outside::run_result(
      "look at the models folder",
      [app_data_dir, id = std::string(model_id)] { return installed_model_path(app_data_dir, id); }, cancel, deadline);
}

Result<InstalledModels> InstalledModels::look(const std::filesystem::path& app_data_dir,
                                              const util::runtime::CancellationToken& cancel,
                                              util::runtime::Deadline deadline) {
  return util::outside::run(
      "look at the models folder",
      [app_data_dir] {
        InstalledModels out;
        for (const ModelEntry& e : catalog()) {
          // A model of several files has several entries under one id; it is looked at once. An
          // error for one model becomes "not installed" and does not fail the snapshot.
          if (!out.installed_.contains(e.id)) out.installed_.emplace(std::string(e.id), model_installed(app_data_dir, e.id).value_or(false));
        }
        return out;
      },
      cancel, deadline);
}

bool InstalledModels::installed(std::string_view model_id) const {
  const auto it = installed_.find(model_id);
  // An id not in the snapshot counts as installed, in line with model_installed for an id without
  // files.
  return it == installed_.end() || it->second;
}

ModelInstalledFn InstalledModels::as_fn() const {
  // The function owns a copy of the snapshot, shared among its own copies, so it may outlive this
  // object. Files added or removed later do not show.
  return [snapshot = std::make_shared<const InstalledModels>(*this)](std::string_view id) -> Result<bool> {
    return snapshot->installed(id);
  };
}

// Nothing is looked at until the first question. choose_model can ask about four ids, and all of
// them share one look and one wait.
ModelInstalledFn looked_once(std::filesystem::path app_data_dir, util::runtime::CancellationToken cancel,
                             util::runtime::Deadline deadline) {
  struct Once {
    std::mutex mutex;
    std::optional<Result<InstalledModels>> looked;
  };
  return [once = std::make_shared<Once>(), app_data_dir = std::move(app_data_dir), cancel = std::move(cancel),
          deadline](std::string_view id) -> Result<bool> {
    // Held during the look as well, so questions from other threads wait for its result instead of
    // starting another.
    std::lock_guard lock(once->mutex);
    // A failed look is kept like a good one: later questions get the same error at once, without a
    // retry.
    if (!once->looked) once->looked.emplace(InstalledModels::look(app_data_dir, cancel, deadline));
    if (!*once->looked) return std::unexpected(once->looked->error());
    return (*once->looked)->installed(id);
  };
}

}  // namespace talvora_offline_lib::models
