#pragma once
// The transfer commands: exporting projects into bundles (one, or one per project), previewing an
// export, inspecting and importing a bundle, cancelling the transfers that run, and pointing a job
// at a new media file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "transfer/progress.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::app {
class CommandTable;
}
namespace talvora_offline_lib::db {
class DbState;
}

namespace talvora_offline_lib::transfer {

void register_commands(app::CommandTable& table);

// "999 B", "1.5 KB", "8.4 MB", "123 MB", "5000 TB": decimal units, one decimal below 10.
std::string format_size(std::uint64_t bytes);

// The space available to the user on the volume of `path` (its nearest existing ancestor); none
// when no ancestor exists or the volume cannot be asked.
std::optional<std::uint64_t> destination_free_space(const std::filesystem::path& path);

// The bundle's final path for a one-bundle export: the destination itself when it ends in
// .talvora or .morvane (any case), else the destination with ".talvora" appended.
std::filesystem::path single_bundle_path(const std::filesystem::path& destination);

struct ExportedBundle {
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t project_count = 0;
};

struct ExportTask {
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<app::EventSink> events;
  TransferToken cancel;
  struct Entry {
    std::string job_id;
    std::string name;
    std::optional<std::filesystem::path> media_path;
  };
  std::vector<Entry> entries;
  std::filesystem::path destination;
  bool separate_files = false;
  // The single bundle's destination came from a save dialog that asked before replacing: a regular
  // file there is replaced. Otherwise (and always for separate files) a taken name gets a free " (n)".
  bool replace_existing = false;
  std::uint64_t media_total = 0;
  std::string app_version;
  std::int64_t exported_at_epoch_ms = 0;
};

// Writes the bundles with progress; "cancelled" when the token was set (every file this export
// wrote is gone again). Errors: "mkdir {}: {}", and those of the store reads and the writer.
Result<std::vector<ExportedBundle>> export_bundles(const ExportTask& task);

}  // namespace talvora_offline_lib::transfer
