#pragma once
// Machine resources and the hardware plan: whether recognition and diarization run side by side,
// and with how many threads.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/job_options.hpp"

namespace talvora_offline_lib::platform {
class MachineInfo;
}

namespace talvora_offline_lib::jobs {

// Measured once per probe object (the process keeps one).
struct HardwareInfo {
  std::uint64_t n_cpus = 1;
  std::optional<std::uint64_t> n_physical_cpus;
  std::optional<std::uint64_t> n_perf_cores;
  std::optional<std::string> cpu_brand;
  std::optional<bool> fanless;
  std::optional<bool> is_laptop;
};

// The cores heavy model work plans with: the performance cores when known and non-zero, else the
// physical cores when known, else the logical processors; clamped to 1..16.
std::uint32_t preferred_core_count(const HardwareInfo& hardware);

// Measured at each call; field order is the key order of its JSON form.
struct SystemResources {
  std::uint64_t n_cpus = 1;
  std::optional<std::uint64_t> n_physical_cpus;
  std::optional<std::uint64_t> n_perf_cores;
  std::uint64_t total_mem_mib = 0;
  std::uint64_t avail_mem_mib = 0;
  std::optional<std::string> cpu_brand;
  std::string os = "linux";
  std::optional<bool> on_ac_power;
  std::optional<bool> fanless;
  std::optional<bool> is_laptop;
};

enum class HardwareProfile { Workstation, LaptopCooled, LaptopFanless, LowMemory };
inline constexpr std::array<std::string_view, 4> kHardwareProfileNames = {"Workstation", "LaptopCooled",
                                                                          "LaptopFanless", "LowMemory"};

struct RecommendedProfile {
  HardwareProfile profile = HardwareProfile::Workstation;
  bool parallel = true;
  std::optional<std::uint32_t> whisper_threads;
  std::uint32_t diarize_threads = 1;
  std::optional<std::string> model_override;  // never set here
};

class ResourceProbe {
 public:
  explicit ResourceProbe(std::shared_ptr<const platform::MachineInfo> machine);

  // The CPU facts, read on first use only.
  const HardwareInfo& hardware();
  SystemResources probe_system_resources();

 private:
  std::shared_ptr<const platform::MachineInfo> machine_;
  std::once_flag once_;
  HardwareInfo hardware_;
};

// The process-wide probe of the running machine.
ResourceProbe& default_resource_probe();

// Pure.
RecommendedProfile recommend_profile(PerformanceMode mode, const SystemResources& resources);

nlohmann::ordered_json to_json(const SystemResources& r);
nlohmann::ordered_json to_json(const RecommendedProfile& p);

// The `detect_hardware` answer: hardware, recommended_profile, recommended (mode auto),
// free_disk_bytes.
nlohmann::ordered_json detect_hardware(ResourceProbe& probe, std::uint64_t free_disk_bytes);

}  // namespace talvora_offline_lib::jobs
