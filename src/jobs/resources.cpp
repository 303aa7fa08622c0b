/*
 * Measures the machine and turns the figures into a thread plan. ResourceProbe keeps the CPU facts
 * from its first reading and adds fresh memory and power figures to each snapshot.
 * recommend_profile works from such a snapshot and a performance mode alone, choosing a profile
 * first and thread counts second. Facts that could not be read stay empty optionals, so the choice
 * can tell unknown from false.
 */
#include "jobs/resources.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "jobs/job.hpp"
#include "jobs/json_or_null.hpp"
#include "platform/machine_info.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::jobs {

// A performance core count of 0 falls through: 0 performance, 6 physical and 12 logical give 6.
// The clamp turns 24 into 16 and 0 into 1, and makes the narrowing cast lossless.
std::uint32_t preferred_core_count(const HardwareInfo& hw) {
  std::uint64_t cores = hw.n_cpus;
  if (hw.n_perf_cores && *hw.n_perf_cores > 0) cores = *hw.n_perf_cores;
  else if (hw.n_physical_cpus) cores = *hw.n_physical_cpus;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(cores, 1, 16));
}
namespace {

using Json = nlohmann::ordered_json;

std::string opt_text(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "none"; }
std::string opt_text(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "none"; }

constexpr std::uint64_t kMiB = 1ull << 20;

}  // namespace

ResourceProbe::ResourceProbe(std::shared_ptr<const platform::MachineInfo> machine) : machine_(std::move(machine)) {}

const HardwareInfo& ResourceProbe::hardware() {
  // Threads that arrive together wait until one of them has filled hardware_; after that it is
  // only read, so the returned reference needs no lock. If the reading throws, the next call tries
  // again.
  std::call_once(once_, [this] {
    const platform::CpuFacts cpu = machine_->cpu();
    const platform::PowerFacts power = machine_->power();
    hardware_.n_cpus = std::max<std::uint64_t>(cpu.logical, 1);
    if (cpu.physical) hardware_.n_physical_cpus = *cpu.physical;
    if (cpu.performance_cores && *cpu.performance_cores > 0) hardware_.n_perf_cores = *cpu.performance_cores;
    hardware_.cpu_brand = cpu.brand;
    hardware_.fanless = machine_->fanless();
    hardware_.is_laptop = power.has_battery;
    TLOG_INFO(kLogTarget, "CPU topology probe", {"n_cpus", hardware_.n_cpus},
              {"n_physical_cpus", opt_text(hardware_.n_physical_cpus)}, {"n_perf_cores", opt_text(hardware_.n_perf_cores)},
              {"fanless", opt_text(hardware_.fanless)}, {"is_laptop", opt_text(hardware_.is_laptop)});
  });
  return hardware_;
}

SystemResources ResourceProbe::probe_system_resources() {
  const HardwareInfo& hw = hardware();
  SystemResources r;
  r.n_cpus = hw.n_cpus;
  r.n_physical_cpus = hw.n_physical_cpus;
  r.n_perf_cores = hw.n_perf_cores;
  r.cpu_brand = hw.cpu_brand;
  r.fanless = hw.fanless;
  r.is_laptop = hw.is_laptop;

  const platform::MemoryFacts mem = machine_->memory();
  // Shifting by 20 divides by 1 MiB and rounds down.
  r.total_mem_mib = mem.total >> 20;
  // The kernel's own estimate first; without it, free memory plus what the page cache can give back.
  if (mem.available && *mem.available >= kMiB) {
    r.avail_mem_mib = *mem.available >> 20;
  } else if (mem.free) {
    const std::uint64_t bytes = *mem.free + mem.reclaimable;
    r.avail_mem_mib = bytes >= kMiB ? bytes >> 20 : 0;
  }
  TLOG_DEBUG(kLogTarget, "hardware memory probe", {"total_mem_mib", r.total_mem_mib},
             {"avail_mem_mib", r.avail_mem_mib}, {"available_mib", mem.available.value_or(0) >> 20});

  // Read anew because mains power can come and go, unlike the battery's presence, which hardware()
  // keeps.
  r.on_ac_power = machine_->power().on_ac_power;
  return r;
}

ResourceProbe& default_resource_probe() {
  static ResourceProbe probe(platform::make_machine_info());
  return probe;
}

RecommendedProfile recommend_profile(PerformanceMode mode, const SystemResources& r) {
  RecommendedProfile p;
  // The first match wins, so low memory outranks even maxspeed: 8191 MiB ends here, 8192 goes on
  // to the mode.
  if (r.total_mem_mib < 8192) {
    p.profile = HardwareProfile::LowMemory;
  } else if (mode == PerformanceMode::maxspeed) {
    p.profile = HardwareProfile::Workstation;
  } else if (mode == PerformanceMode::maxresponsiveness) {
    p.profile = HardwareProfile::LaptopFanless;
  } else if (r.on_ac_power == false || r.fanless == true) {
    // An empty optional equals neither false nor true, so unknown power or cooling does not lead
    // here.
    p.profile = HardwareProfile::LaptopFanless;
  } else if (r.is_laptop == true || r.n_cpus < 8) {
    // When is_laptop is unknown, the logical processors decide: 6 give LaptopCooled, 8 give
    // Workstation.
    p.profile = HardwareProfile::LaptopCooled;
  } else {
    p.profile = HardwareProfile::Workstation;
  }

  // The same choice as in preferred_core_count; a change to one must be made in the other for
  // their counts to agree.
  std::uint64_t cores = r.n_cpus;
  if (r.n_perf_cores && *r.n_perf_cores > 0) cores = *r.n_perf_cores;
  else if (r.n_physical_cpus) cores = *r.n_physical_cpus;
  const auto c = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(cores, 1, 16));

  switch (p.profile) {
    case HardwareProfile::Workstation:
    case HardwareProfile::LaptopCooled:
      // Both stages run at once, so diarization gets a smaller share: c = 8 gives 8 and 2 threads,
      // and c = 2 still gives it 1.
      p.parallel = true;
      p.whisper_threads = c;
      p.diarize_threads = std::max<std::uint32_t>(c / 3, 1);
      break;
    case HardwareProfile::LaptopFanless:
      // The stages take turns, so each may use all cores but one: c = 8 gives 7, c = 1 stays at 1.
      p.parallel = false;
      p.whisper_threads = std::max<std::uint32_t>(c - 1, 1);
      p.diarize_threads = std::max<std::uint32_t>(c - 1, 1);
      break;
    case HardwareProfile::LowMemory:
      // Also in turn, with half the cores each: c = 8 gives 4, and c = 1 is raised from 0 to 1.
      p.parallel = false;
      p.whisper_threads = std::max<std::uint32_t>(c / 2, 1);
      p.diarize_threads = std::max<std::uint32_t>(c / 2, 1);
      break;
  }
  return p;
}

Json to_json(const SystemResources& r) {
  // ordered_json keeps insertion order, so moving these lines changes the key order of the output.
  Json o = Json::object();
  o["n_cpus"] = r.n_cpus;
  o["n_physical_cpus"] = json_or_null(r.n_physical_cpus);
  o["n_perf_cores"] = json_or_null(r.n_perf_cores);
  o["total_mem_mib"] = r.total_mem_mib;
  o["avail_mem_mib"] = r.avail_mem_mib;
  o["cpu_brand"] = json_or_null(r.cpu_brand);
  o["os"] = r.os;
  o["on_ac_power"] = json_or_null(r.on_ac_power);
  o["fanless"] = json_or_null(r.fanless);
  o["is_laptop"] = json_or_null(r.is_laptop);
  return o;
}

Json to_json(const RecommendedProfile& p) {
  Json o = Json::object();
  // Indexed by the enumerator's value, so the name array must follow the order of HardwareProfile.
  o["profile"] = kHardwareProfileNames[static_cast<std::size_t>(p.profile)];
  o["parallel"] = p.parallel;
  o["whisper_threads"] = json_or_null(p.whisper_threads);
  o["diarize_threads"] = p.diarize_threads;
  o["model_override"] = json_or_null(p.model_override);
  return o;
}

Json detect_hardware(ResourceProbe& probe, std::uint64_t free_disk_bytes) {
  const SystemResources r = probe.probe_system_resources();
  // Uses the snapshot reported below, so the hardware and the plan in one answer belong together.
  const RecommendedProfile p = recommend_profile(PerformanceMode::auto_, r);
  Json o = Json::object();
  o["hardware"] = to_json(r);
  o["recommended_profile"] = kHardwareProfileNames[static_cast<std::size_t>(p.profile)];
  o["recommended"] = to_json(p);
  o["free_disk_bytes"] = free_disk_bytes;
  return o;
}

}  // namespace talvora_offline_lib::jobs
