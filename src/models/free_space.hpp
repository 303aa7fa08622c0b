#pragma once
// Free space on the application data folder's volume, as the front end shows it before a large
// download or a video recording: the command `get_free_space`.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace talvora_offline_lib::app {
class CommandTable;
}
namespace talvora_offline_lib::platform {
class SystemProbe;
}

namespace talvora_offline_lib::models {

// Video recording needs this much free space (10 GiB).
inline constexpr std::uint64_t kVideoFreeSpaceThreshold = 10737418240ull;

// Answer of `get_free_space`; JSON fields in this order.
struct FreeSpaceInfo {
  std::uint64_t free_bytes = 0;
  std::string free_human;  // free_bytes as format_size writes it
  std::uint64_t threshold_bytes = kVideoFreeSpaceThreshold;
  std::string threshold_human;  // "10.0 GB"
  std::string data_dir;         // the folder's path, invalid UTF-8 replaced
};

// Measures the volume of `data_dir` (0 when it cannot be queried; never fails). Without a probe
// the system's own is asked. Errors: "app_data_dir: {}" when no data folder is known.
Result<FreeSpaceInfo> free_space_info(const std::filesystem::path& data_dir, const platform::SystemProbe* probe);

nlohmann::ordered_json to_json(const FreeSpaceInfo& info);

void register_free_space_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::models
