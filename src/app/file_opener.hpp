#pragma once
// Opening a file with the user's default application. The desktop host fills AppState::file_opener
// with the system opener; headless runs (tests, the development server) get RecordingFileOpener.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::app {

class FileOpener {
 public:
  virtual ~FileOpener() = default;
  virtual Status open(const std::filesystem::path& path) = 0;
};

// Remembers what it was asked to open instead of opening it; fails on request.
class RecordingFileOpener final : public FileOpener {
 public:
  Status open(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    if (!error_.empty()) return err(error_);
    opened_.push_back(path.string());
    return {};
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  void fail_with(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::string error_;
};

}  // namespace talvora_offline_lib::app
