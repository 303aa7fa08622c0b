#pragma once
// Downloading one catalog file into the models folder. The file appears there only complete and
// verified: bytes go to a ".partial" file beside the target (resumed with a range request after an
// interruption), are hashed as they arrive, and the file is synced and renamed into place only when
// its SHA-256 matches the catalog's or, for a row without one, the digest the model server publishes
// beside the file ("<file>.sha256", see published_digest.hpp). With neither, nothing is fetched.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "models/catalog.hpp"
#include "models/download_text.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::app {
class EventSink;
}
namespace talvora_offline_lib::platform {
class SystemProbe;
}

namespace talvora_offline_lib::models {

// Reports progress for a whole model rather than one file (parakeet-ultra's four files show as one
// progress bar).
struct DownloadProgressGroup {
  std::string model_id;            // the id the progress events carry
  std::uint64_t bytes_before = 0;  // catalog bytes of the model's files done before this one
  std::uint64_t total_bytes = 0;   // catalog bytes of all the model's files
};

struct [[nodiscard]] DownloadOutcome {
  std::uint64_t elapsed_ms = 0;  // 0 when the file was already there
  std::string model_id;
  std::string path;
  std::string sha256;  // empty when the file was already there
  std::uint64_t bytes = 0;
};

// Added to a file's catalog size when checking the free disk space.
inline constexpr std::uint64_t kDiskSafetyMargin = 524'288'000;

struct DownloadOptions {
  std::filesystem::path app_data_dir;  // the models folder is resolved from here (models_dir)
  app::EventSink* events = nullptr;    // progress and log events; none when null
  // Free disk space; this system's when null.
  std::shared_ptr<const platform::SystemProbe> probe;
  util::runtime::CancellationToken cancel = util::runtime::CancellationToken::never();
  // Trust exactly this certificate authority file instead of the system's.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::seconds total_timeout{3600};
  std::chrono::seconds stall_timeout{60};
  // The clock progress events are spaced by; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Fetches the catalog file `model_id` unless a non-empty file is already in place. Downloads of the
// same target file are serialised; the later caller then finds the file present. Cancelling stops
// the transfer with the error "cancelled" and keeps the partial file for a later resume.
Result<DownloadOutcome> download_model_file(std::string_view model_id,
                                            const std::optional<DownloadProgressGroup>& group,
                                            const DownloadOptions& options);

// A failure's text followed by " To install it by hand, place the file in the models folder
// ({folder}) under the name {filename}." (a full stop added first when missing); for several files
// " To install it by hand, place its files in the models folder ({folder}) under the names {a}, {b}
// and {c}.". The result is of the kind hinted; a cancelled or already hinted error comes back
// unchanged.
DownloadError with_place_by_hand_hint(DownloadError error, const std::filesystem::path& models_folder,
                                      std::span<const std::string_view> filenames);
DownloadError with_place_by_hand_hint(DownloadError error, const std::filesystem::path& models_folder,
                                      std::string_view filename);

// Free bytes for the user on the volume holding `path` (or its nearest existing ancestor); 0 when
// unknown.
std::uint64_t free_disk_bytes_at(const std::filesystem::path& path);

// transcription-event {event "download_progress", model_id, percent}.
void emit_download_progress(app::EventSink* events, std::string_view model_id, double percent);
// Logs the message at info and sends transcription-event {event "log", level "info", message}.
void emit_download_log(app::EventSink* events, std::string_view message);

}  // namespace talvora_offline_lib::models
