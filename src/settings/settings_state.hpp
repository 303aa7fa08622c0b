#pragma once
// Loading settings.json at start, sharing the record between tasks, and saving it atomically.
//
// Every change goes through SettingsState::update, the one setter pattern:
//
//   if (format != "audio" && format != "video")        // refuse bad values before the lock
//     return err(fmt::format("unknown meeting_recording_format: {}", format));
//   TRY(state.update([&](AppSettings& s) { s.meeting_recording_format = format; }));
//   ... after-save effect ...
//
// update changes the record and saves it while holding the write lock (saves never overlap, and the
// file follows the order of the changes). A change its own check refuses changes nothing; a save
// that fails on disk keeps the change in memory and returns the save's message as the warning, so
// memory and file differ until the next successful save, which writes the whole record.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "platform/system_probe.hpp"
#include "settings/app_settings.hpp"
#include "util/result.hpp"
#include "util/runtime/sync.hpp"

namespace talvora_offline_lib::settings {

inline constexpr std::string_view kSettingsFileName = "settings.json";

enum class [[nodiscard]] LoadOutcome {
  loaded,      // parsed
  missing,     // no file: defaults, silently
  unreadable,  // any other read error: defaults, warning
  unparsable,  // the reader refused it: defaults, warning; the file is left alone
};

struct LoadedSettings {
  AppSettings settings;
  LoadOutcome outcome = LoadOutcome::missing;
};

// Reads settings.json in `folder`. Never fails: whatever goes wrong gives the defaults.
LoadedSettings load_settings_file(const std::filesystem::path& folder);
AppSettings load_boot_settings(const std::filesystem::path& folder);

// On a first start (settings.json in `folder` is not a regular file or a link to one) chooses the
// meeting recording format and the speech engine from the machine and saves the record. A failed
// save is not reported: the record is used from memory and the first setter reports the problem.
void seed_first_run_settings(const std::filesystem::path& folder, AppSettings& settings,
                             const platform::SystemProbe& probe);

// Writes the record as folder/settings.json through folder/settings.json.tmp (file mode 0600,
// folder created 0700). Errors: "create settings dir {}: {}", "serialize settings: {}",
// "write {}: {}", "rename {} -> {}: {}".
Status save_settings_file(const AppSettings& settings, const std::filesystem::path& folder);

class SettingsState {
 public:
  // `load_problem`: settings.json in `folder` was there but could not be read or parsed at load, so
  // the record holds the defaults. Before the first save would replace that file, it is moved aside
  // to settings.json.bad-<milliseconds since the epoch> (a folder there is left alone: the save
  // cannot replace it), so the user's settings are not lost; a save whose file cannot be moved
  // aside is refused with "keep {path} aside: {cause}".
  SettingsState(AppSettings initial, std::filesystem::path folder, std::optional<LoadOutcome> load_problem = std::nullopt);
  SettingsState(const SettingsState&) = delete;
  SettingsState& operator=(const SettingsState&) = delete;

  // The start-up sequence: load, seed on a first start, hold the result. The application passes
  // util::app_data_dir() as the folder.
  static std::shared_ptr<SettingsState> boot(const std::filesystem::path& folder, const platform::SystemProbe& probe);

  // A private copy of the record; the lock is held only while copying.
  AppSettings read() const;
  const std::filesystem::path& folder() const { return folder_; }
  // How the load at start went wrong (unreadable or unparsable); none when it read a file or found none.
  std::optional<LoadOutcome> load_problem() const { return load_problem_; }
  // Called with the new name of the file moved aside before a save, once the setters' lock is released.
  void on_kept_aside(std::function<void(const std::filesystem::path&)> announce);

  // The setter pattern (see the top of this file). `change` is void(AppSettings&) or
  // Status(AppSettings&); an error from it aborts the update with nothing changed. Returns the
  // record as saved, or the save's error text unchanged (the change then lives in memory only,
  // except a change of the assistants' access, which takes effect only once stored).
  template <typename F>
  Result<AppSettings> update(F&& change) {
    return update_with([&](AppSettings& s) -> Status {
      if constexpr (std::is_void_v<std::invoke_result_t<F&, AppSettings&>>) {
        change(s);
        return {};
      } else {
        return change(s);
      }
    });
  }

 private:
  Result<AppSettings> update_with(const std::function<Status(AppSettings&)>& change);
  Result<std::optional<std::filesystem::path>> keep_stored_file_aside() const;

  struct Guarded {
    AppSettings record;
    bool keep_aside = false;
    std::function<void(const std::filesystem::path&)> announce_kept_aside;
  };
  // Writer-preferring: a waiting setter is not overtaken by readers that come after it.
  mutable util::runtime::RwLock<Guarded> guarded_;
  const std::filesystem::path folder_;
  const std::optional<LoadOutcome> load_problem_;
};

}  // namespace talvora_offline_lib::settings
