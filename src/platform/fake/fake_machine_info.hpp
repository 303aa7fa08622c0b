/*
 * Hands out copies of public fields that a test assigns directly, so a new value shows in the next
 * call.
 */
#pragma once
// Machine facts that the test sets.
#include "platform/machine_info.hpp"

namespace talvora_offline_lib::platform {

class FakeMachineInfo final : public MachineInfo {
 public:
  CpuFacts cpu_facts{.logical = 8, .physical = 8, .performance_cores = std::nullopt, .brand = "Fake CPU"};
  MemoryFacts memory_facts{.total = 16ull << 30, .available = 8ull << 30, .free = 4ull << 30, .reclaimable = 0};
  PowerFacts power_facts{.on_ac_power = true, .has_battery = false};
  // Empty by default, the same answer LinuxMachineInfo gives when it finds no fan.
  std::optional<bool> fanless_fact;
  // Mutable so that the const cpu() can count its calls.
  mutable int cpu_reads = 0;

  CpuFacts cpu() const override {
    ++cpu_reads;
    return cpu_facts;
  }
  MemoryFacts memory() const override { return memory_facts; }
  PowerFacts power() const override { return power_facts; }
  std::optional<bool> fanless() const override { return fanless_fact; }
};

}  // namespace talvora_offline_lib::platform
