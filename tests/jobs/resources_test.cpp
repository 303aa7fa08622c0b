// Machine resources: the hardware plan, and the Linux reader over a prepared /proc and /sys tree.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jobs/resources.hpp"
#include "platform/fake/fake_machine_info.hpp"
#include "platform/machine_info.hpp"
#include "support/test_support.hpp"

namespace {

namespace jobs = talvora_offline_lib::jobs;
namespace platform = talvora_offline_lib::platform;
using jobs::HardwareProfile;
using jobs::PerformanceMode;

// Tests the path from machine facts to a thread plan at three levels: the plan alone, the probe
// over a fake machine, and the Linux reader over a file tree built in a temporary folder.
// desktop() is the baseline for the plan cases, each of which changes a fresh copy in one or two
// facts. Core counts it leaves unset make the plan fall back to n_cpus. A fact that cannot be read
// stays absent through all three levels instead of turning into zero or false.
jobs::SystemResources desktop() {
  jobs::SystemResources r;
  r.n_cpus = 10;
  r.total_mem_mib = 16384;
  r.on_ac_power = true;
  r.fanless = false;
  r.is_laptop = false;
  return r;
}

TEST(RecommendProfile, ChoosesProfileAndThreadsFromTheMachine) {
  struct Case {
    std::string name;
    PerformanceMode mode;
    std::function<void(jobs::SystemResources&)> change;
    HardwareProfile profile;
    bool parallel;
    std::uint32_t whisper;
    std::uint32_t diarize;
  };
  // In the parallel rows the diarize count is a whole-number third of the whisper count, as in 10
  // and 3 or 16 and 5. The other rows give both steps the same count, since they do not run side
  // by side: one less than the cores on battery, fanless or responsive (10 gives 9), and half of
  // them with low memory (10 gives 5).
  const std::vector<Case> cases = {
      {"desktop", PerformanceMode::auto_, [](auto&) {}, HardwareProfile::Workstation, true, 10, 3},
      {"six cpus", PerformanceMode::auto_, [](auto& r) { r.n_cpus = 6; }, HardwareProfile::LaptopCooled, true, 6, 2},
      {"laptop", PerformanceMode::auto_, [](auto& r) { r.is_laptop = true; }, HardwareProfile::LaptopCooled, true, 10, 3},
      {"on battery", PerformanceMode::auto_, [](auto& r) { r.on_ac_power = false; }, HardwareProfile::LaptopFanless,
       false, 9, 9},
      {"power unknown", PerformanceMode::auto_, [](auto& r) { r.on_ac_power.reset(); }, HardwareProfile::Workstation,
       true, 10, 3},
      {"fanless", PerformanceMode::auto_, [](auto& r) { r.fanless = true; }, HardwareProfile::LaptopFanless, false, 9, 9},
      {"8191 MiB", PerformanceMode::maxspeed, [](auto& r) { r.total_mem_mib = 8191; }, HardwareProfile::LowMemory,
       false, 5, 5},
      {"8192 MiB", PerformanceMode::maxspeed, [](auto& r) { r.total_mem_mib = 8192; }, HardwareProfile::Workstation,
       true, 10, 3},
      {"responsive", PerformanceMode::maxresponsiveness, [](auto&) {}, HardwareProfile::LaptopFanless, false, 9, 9},
      {"24 cores", PerformanceMode::auto_, [](auto& r) { r.n_cpus = 24; }, HardwareProfile::Workstation, true, 16, 5},
      {"perf cores first", PerformanceMode::auto_,
       [](auto& r) {
         // Performance cores win over physical ones for the thread count, so 4 is used and not 6.
         // The profile stays Workstation because n_cpus is still 10.
         r.n_perf_cores = 4;
         r.n_physical_cpus = 6;
       },
       HardwareProfile::Workstation, true, 4, 1},
      {"perf cores 0", PerformanceMode::auto_,
       [](auto& r) {
         // A count of 0 performance cores is passed over like an absent one, and the 6 physical
         // cores decide.
         r.n_perf_cores = 0;
         r.n_physical_cpus = 6;
       },
       HardwareProfile::Workstation, true, 6, 2},
      {"two cores on battery", PerformanceMode::auto_,
       [](auto& r) {
         r.n_physical_cpus = 2;
         r.on_ac_power = false;
       },
       HardwareProfile::LaptopFanless, false, 1, 1},
      {"one core low memory", PerformanceMode::auto_,
       [](auto& r) {
         // Half of one core would round down to 0, so the plan keeps at least one thread.
         r.n_physical_cpus = 1;
         r.total_mem_mib = 4096;
       },
       HardwareProfile::LowMemory, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = desktop();
    c.change(r);
    const auto p = jobs::recommend_profile(c.mode, r);
    EXPECT_EQ(p.profile, c.profile);
    EXPECT_EQ(p.parallel, c.parallel);
    EXPECT_EQ(p.whisper_threads, c.whisper);
    EXPECT_EQ(p.diarize_threads, c.diarize);
    EXPECT_EQ(p.model_override, std::nullopt);
  }
}

TEST(ResourceProbe, MeasuresCpusOnceAndMemoryEachTime) {
  // The probe shares this object, which lets the test change the facts after the probe has been
  // built.
  auto machine = std::make_shared<platform::FakeMachineInfo>();
  // Facts are in bytes and the probe answers in MiB: 16 << 30 bytes are 16384 MiB, and 1 GiB free
  // plus 1 GiB reclaimable are 2048 MiB.
  machine->memory_facts = {.total = 16ull << 30, .available = std::nullopt, .free = 1ull << 30, .reclaimable = 1ull << 30};
  machine->power_facts = {.on_ac_power = std::nullopt, .has_battery = true};
  jobs::ResourceProbe probe(machine);
  auto first = probe.probe_system_resources();
  EXPECT_EQ(first.total_mem_mib, 16384u);
  EXPECT_EQ(first.avail_mem_mib, 2048u);  // free plus reclaimable when the kernel gives no estimate
  EXPECT_EQ(first.is_laptop, true);
  EXPECT_EQ(first.on_ac_power, std::nullopt);

  // Once the kernel's own estimate is present it replaces the sum: 5 GiB gives 5120 MiB, though
  // free and reclaimable have not changed.
  machine->memory_facts.available = 5ull << 30;
  // The new CPU count must not show up, because the probe keeps the CPU facts of its first
  // reading.
  machine->cpu_facts.logical = 99;
  auto second = probe.probe_system_resources();
  EXPECT_EQ(second.avail_mem_mib, 5120u);
  EXPECT_EQ(second.n_cpus, 8u);
  EXPECT_EQ(machine->cpu_reads, 1);

  auto json = jobs::detect_hardware(probe, 12345);
  // Comparing the whole text also pins the key order and that unknown facts are written as null.
  // The plan follows from the facts: a laptop with 8 cores gets LaptopCooled, 8 whisper threads
  // and 8 / 3 = 2 for diarization.
  EXPECT_EQ(json.dump(),
            R"({"hardware":{"n_cpus":8,"n_physical_cpus":8,"n_perf_cores":null,"total_mem_mib":16384,)"
            R"("avail_mem_mib":5120,"cpu_brand":"Fake CPU","os":"linux","on_ac_power":null,"fanless":null,)"
            R"("is_laptop":true},"recommended_profile":"LaptopCooled","recommended":{"profile":"LaptopCooled",)"
            R"("parallel":true,"whisper_threads":8,"diarize_threads":2,"model_override":null},"free_disk_bytes":12345})");
}

class LinuxMachineInfo : public ::testing::Test {
 protected:
  // The path must be relative: joining an absolute one with / would drop root_ and write outside
  // the temporary tree.
  void put(const std::string& rel, const std::string& content) {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    talvora_test::write_file(p, content);
  }
  void cpu(int n, int package, int core) {
    put("sys/devices/system/cpu/cpu" + std::to_string(n) + "/topology/core_id", std::to_string(core) + "\n");
    put("sys/devices/system/cpu/cpu" + std::to_string(n) + "/topology/physical_package_id",
        std::to_string(package) + "\n");
  }
  void supply(const std::string& name, const std::string& type, const std::string& extra_file = "",
              const std::string& extra = "") {
    put("sys/class/power_supply/" + name + "/type", type + "\n");
    if (!extra_file.empty()) put("sys/class/power_supply/" + name + "/" + extra_file, extra + "\n");
  }
  talvora_test::TempDir dir_;
  // Declared after dir_ because members are initialised in that order and this one reads dir_.
  std::filesystem::path root_ = dir_.path();
};

TEST_F(LinuxMachineInfo, ReadsTopologyMemoryAndPower) {
  put("proc/cpuinfo",
      "processor\t: 0\nmodel name\t: Example CPU @ 3.0GHz\n\nprocessor\t: 1\nmodel name\t: Example CPU @ 3.0GHz\n\n"
      "processor\t: 2\n\nprocessor\t: 3\n");
  put("sys/devices/system/cpu/online", "0-3\n");
  // Physical cores are the distinct pairs of package and core id. The four CPUs give (0,0) twice,
  // (0,4) and (0,8), so three cores; the gaps in the ids do not count.
  cpu(0, 0, 0);
  cpu(1, 0, 0);  // hyper-thread sibling of cpu0
  cpu(2, 0, 4);
  cpu(3, 0, 8);
  // CPUs 0 to 2 are three threads on two cores, which is why performance_cores is 2.
  put("sys/devices/cpu_core/cpus", "0-2\n");  // a hybrid CPU's performance cores
  put("proc/meminfo", "MemTotal:       16318624 kB\nMemFree:         1000000 kB\nMemAvailable:    8000000 kB\n"
                      "Buffers:          100000 kB\nCached:          2000000 kB\n");
  supply("AC", "Mains", "online", "0");
  supply("BAT0", "Battery", "status", "Discharging");
  // Scope "Device" marks the battery of an attached device, not one that powers the machine.
  supply("hidpp_battery_0", "Battery", "scope", "Device");
  put("sys/class/hwmon/hwmon3/fan1_input", "2100\n");

  auto info = platform::make_machine_info(root_);
  auto c = info->cpu();
  EXPECT_EQ(c.logical, 4u);
  EXPECT_EQ(c.physical, 3u);
  EXPECT_EQ(c.performance_cores, 2u);
  EXPECT_EQ(c.brand, "Example CPU @ 3.0GHz");
  auto m = info->memory();
  EXPECT_EQ(m.total, 16318624ull * 1024);
  EXPECT_EQ(m.available, 8000000ull * 1024);
  EXPECT_EQ(m.free, 1000000ull * 1024);
  auto p = info->power();
  EXPECT_EQ(p.on_ac_power, false);
  EXPECT_EQ(p.has_battery, true);
  EXPECT_EQ(info->fanless(), false);
}

TEST_F(LinuxMachineInfo, MissingSourcesLeaveFactsAbsent) {
  put("sys/devices/system/cpu/online", "0-1\n");
  auto info = platform::make_machine_info(root_);
  auto c = info->cpu();
  EXPECT_EQ(c.logical, 2u);
  EXPECT_EQ(c.physical, std::nullopt);
  EXPECT_EQ(c.performance_cores, std::nullopt);
  EXPECT_EQ(c.brand, std::nullopt);
  EXPECT_EQ(info->memory().available, std::nullopt);
  // With no power supply listed at all, having a battery is unknown. Below, a listed mains supply
  // without a battery turns the same answer into false.
  EXPECT_EQ(info->power().has_battery, std::nullopt);
  EXPECT_EQ(info->power().on_ac_power, std::nullopt);
  EXPECT_EQ(info->fanless(), std::nullopt);

  // A desktop: mains online, no battery.
  supply("ACAD", "Mains", "online", "1");
  // The same reader object sees the new files, so power() reads the tree on each of these calls.
  auto p = info->power();
  EXPECT_EQ(p.on_ac_power, true);
  EXPECT_EQ(p.has_battery, false);
}

// The real machine differs from one host to the next, so only lower bounds can be checked.
TEST(LinuxMachineInfoLive, ReadsThisMachine) {
  auto info = platform::make_machine_info();
  EXPECT_GE(info->cpu().logical, 1u);
  EXPECT_GT(info->memory().total, 0u);
}

}  // namespace
