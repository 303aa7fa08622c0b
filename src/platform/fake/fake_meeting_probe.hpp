/*
 * Setters replace the stored answers and the overrides return copies of them, all under one mutex,
 * so a test may change the scene while another thread polls. The answers are independent: setting
 * an active window pid does not require a process with that pid. Only full listings through
 * processes() are counted.
 */
#pragma once
// A meeting probe whose answers the test sets.
#include <mutex>

#include "platform/meeting_probe.hpp"

namespace talvora_offline_lib::platform {

class FakeMeetingProbe final : public MeetingProbe {
 public:
  void set_processes(std::vector<ProcessInfo> p) {
    std::lock_guard lock(mutex_);
    processes_ = std::move(p);
  }
  void set_audio_inputs(std::optional<std::vector<AudioInput>> inputs) {
    std::lock_guard lock(mutex_);
    inputs_ = std::move(inputs);
  }
  void set_camera(bool in_use) {
    std::lock_guard lock(mutex_);
    camera_ = in_use;
  }
  void set_active_window_pid(std::optional<int> pid) {
    std::lock_guard lock(mutex_);
    active_ = pid;
  }
  int process_scans() const {
    std::lock_guard lock(mutex_);
    return scans_;
  }

  std::vector<ProcessInfo> processes() override {
    std::lock_guard lock(mutex_);
    ++scans_;
    return processes_;
  }
  // Searches the list set by set_processes; with duplicate pids the first entry wins.
  std::optional<ProcessInfo> process(int pid) override {
    std::lock_guard lock(mutex_);
    for (const auto& p : processes_) {
      if (p.pid == pid) return p;
    }
    return std::nullopt;
  }
  std::optional<std::vector<AudioInput>> audio_inputs() override {
    std::lock_guard lock(mutex_);
    return inputs_;
  }
  bool camera_in_use() override {
    std::lock_guard lock(mutex_);
    return camera_;
  }
  std::optional<int> active_window_pid() override {
    std::lock_guard lock(mutex_);
    return active_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ProcessInfo> processes_;
  // Starts as a present but empty list, which differs from nullopt; a test has to set nullopt
  // explicitly.
  std::optional<std::vector<AudioInput>> inputs_ = std::vector<AudioInput>{};
  bool camera_ = false;
  std::optional<int> active_;
  int scans_ = 0;
};

}  // namespace talvora_offline_lib::platform
