#pragma once
// Facts about the machine that decide how hard transcription may work it: CPUs, memory and power.
// Read from the operating system in-process (no helper programs); a fake stands in for tests.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace talvora_offline_lib::platform {

struct CpuFacts {
  std::size_t logical = 0;                       // logical CPUs
  std::optional<std::size_t> physical;           // distinct cores, when the topology is readable
  std::optional<std::size_t> performance_cores;  // distinct performance cores of a hybrid CPU
  std::optional<std::string> brand;              // the first CPU's model name
};

// Bytes; absent when the system does not report the figure.
struct MemoryFacts {
  std::uint64_t total = 0;
  std::optional<std::uint64_t> available;  // the kernel's estimate for new work
  std::optional<std::uint64_t> free;
  std::uint64_t reclaimable = 0;           // page cache and buffers that can be dropped
};

struct PowerFacts {
  std::optional<bool> on_ac_power;  // absent when the power source cannot be told
  std::optional<bool> has_battery;  // a system battery; absent when power supplies cannot be listed
};

class MachineInfo {
 public:
  virtual ~MachineInfo() = default;
  virtual CpuFacts cpu() const = 0;
  virtual MemoryFacts memory() const = 0;
  virtual PowerFacts power() const = 0;
  // False when a fan is seen; absent when that cannot be told.
  virtual std::optional<bool> fanless() const = 0;
};

// Reads /proc and /sys below `root` ("/" for the running system; tests give a prepared tree).
std::shared_ptr<MachineInfo> make_machine_info(std::filesystem::path root = "/");

}  // namespace talvora_offline_lib::platform
