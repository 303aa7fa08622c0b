#include "settings/settings_state.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>

#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace talvora_offline_lib::settings {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::settings";

// Thresholds of the first-start choice.
constexpr std::uint64_t kVideoMinFreeDiskBytes = 10ull * 1024 * 1024 * 1024;
constexpr std::uint64_t kParakeetMinMemoryMib = 7168;

std::filesystem::path settings_path(const std::filesystem::path& folder) { return folder / kSettingsFileName; }

std::filesystem::path temp_path(const std::filesystem::path& folder) {
  auto temp = settings_path(folder);
  temp += ".tmp";
  return temp;
}

// A save cut short (the process killed between writing the temporary file and renaming it) leaves
// the temporary beside the settings file; it holds nothing the settings file lacks.
void remove_leftover_temp(const std::filesystem::path& folder) {
  const auto temp = temp_path(folder);
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(temp, ec);
  if (ec || !std::filesystem::exists(status)) return;
  if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_symlink(status)) return;
  if (std::filesystem::remove(temp, ec)) {
    TLOG_INFO(kLogTarget, "leftover settings temporary removed", {"path", temp});
  } else if (ec) {
    TLOG_WARN(kLogTarget, "leftover settings temporary not removed", {"path", temp}, {"error", ec.message()});
  }
}

}  // namespace

LoadedSettings load_settings_file(const std::filesystem::path& folder) {
  auto path = settings_path(folder);
  std::error_code ec;
  auto bytes = util::read_file(path, ec);
  if (!bytes) {
    if (ec == std::errc::no_such_file_or_directory) return {AppSettings{}, LoadOutcome::missing};
    TLOG_WARN(kLogTarget, "settings read failed; using defaults", {"path", path}, {"error", ec.message()});
    return {AppSettings{}, LoadOutcome::unreadable};
  }
  auto parsed = read_app_settings(*bytes);
  if (!parsed) {
    TLOG_WARN(kLogTarget, "settings parse failed; using defaults (existing file preserved)", {"path", path},
              {"error", parsed.error()});
    return {AppSettings{}, LoadOutcome::unparsable};
  }
  return {std::move(*parsed), LoadOutcome::loaded};
}

AppSettings load_boot_settings(const std::filesystem::path& folder) { return load_settings_file(folder).settings; }

void seed_first_run_settings(const std::filesystem::path& folder, AppSettings& settings,
                             const platform::SystemProbe& probe) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(settings_path(folder), ec)) return;  // follows a symbolic link
  bool video = probe.video_capture_supported() && probe.free_disk_bytes(folder) >= kVideoMinFreeDiskBytes;
  settings.meeting_recording_format = video ? "video" : "audio";
  settings.asr_engine = (probe.total_memory_bytes() >> 20) >= kParakeetMinMemoryMib ? "parakeet" : "whisper";
  // Not reported here: the start goes on with the seeded record, and the first setter's save
  // reports whatever keeps the file from being written.
  (void)save_settings_file(settings, folder);
}

Status save_settings_file(const AppSettings& settings, const std::filesystem::path& folder) {
  std::error_code ec;
  if (!util::create_private_dir(folder, ec))
    return err(fmt::format("create settings dir {}: {}", folder.string(), ec ? ec.message() : "not a folder"));
  std::string bytes = TRY_CTX(write_app_settings(settings), "serialize settings");
  return util::atomic_write_via(settings_path(folder), temp_path(folder), bytes, 0600);
}

SettingsState::SettingsState(AppSettings initial, std::filesystem::path folder, std::optional<LoadOutcome> load_problem)
    : guarded_(Guarded{std::move(initial), load_problem.has_value(), {}}),
      folder_(std::move(folder)),
      load_problem_(load_problem) {}

std::shared_ptr<SettingsState> SettingsState::boot(const std::filesystem::path& folder,
                                                   const platform::SystemProbe& probe) {
  remove_leftover_temp(folder);
  LoadedSettings loaded = load_settings_file(folder);
  seed_first_run_settings(folder, loaded.settings, probe);
  std::optional<LoadOutcome> problem;
  if (loaded.outcome == LoadOutcome::unparsable || loaded.outcome == LoadOutcome::unreadable) problem = loaded.outcome;
  return std::make_shared<SettingsState>(std::move(loaded.settings), folder, problem);
}

AppSettings SettingsState::read() const {
  return guarded_.read()->record;
}

void SettingsState::on_kept_aside(std::function<void(const std::filesystem::path&)> announce) {
  guarded_.write()->announce_kept_aside = std::move(announce);
}

// Moved, not copied: a file this process cannot read can still be renamed, and the user gets back
// exactly the bytes (and the owner and mode) they had.
Result<std::optional<std::filesystem::path>> SettingsState::keep_stored_file_aside() const {
  namespace fs = std::filesystem;
  const auto path = settings_path(folder_);
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;  // gone meanwhile: nothing to keep
  if (ec) return err(fmt::format("keep {} aside: {}", path.string(), ec.message()));
  if (fs::is_directory(status)) return std::nullopt;  // the save cannot replace a folder
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  fs::path aside;
  for (int n = 1;; ++n) {
    aside = path;
    aside += n == 1 ? fmt::format(".bad-{}", ms.count()) : fmt::format(".bad-{}-{}", ms.count(), n);
    std::error_code taken_ec;
    if (fs::symlink_status(aside, taken_ec).type() == fs::file_type::not_found) break;
  }
  fs::rename(path, aside, ec);
  if (ec) return err(fmt::format("keep {} aside: {}", path.string(), ec.message()));
  TLOG_WARN(kLogTarget, "settings that could not be read were kept aside before the first save", {"path", aside});
  return aside;
}

Result<AppSettings> SettingsState::update_with(const std::function<Status(AppSettings&)>& change) {
  std::optional<std::filesystem::path> kept;
  std::function<void(const std::filesystem::path&)> announce;
  auto result = [&]() -> Result<AppSettings> {
    auto guard = guarded_.write();
    AppSettings next = guard->record;
    TRY(change(next));
    // The change holds from here on, whatever the disk says: a failed save is reported to the caller
    // as its warning, and the next successful save of any setter writes the whole record. Only the
    // assistants' access waits for the disk: the bridge follows the stored record, so the tools do
    // too, and a failed "off" or a failed widening changes neither.
    const AssistantAccess stored_access = guard->record.assistant_access;
    guard->record = next;
    auto saved = [&]() -> Status {
      if (guard->keep_aside) {
        kept = TRY(keep_stored_file_aside());
        guard->keep_aside = false;
        announce = guard->announce_kept_aside;
      }
      return save_settings_file(next, folder_);
    }();
    if (!saved) {
      guard->record.assistant_access = stored_access;
      return std::unexpected(saved.error());
    }
    return next;
  }();
  // Told once the lock is released: whoever hears of it may read the settings.
  if (kept && announce) announce(*kept);
  return result;
}

}  // namespace talvora_offline_lib::settings
