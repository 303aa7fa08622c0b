#include "app/pending.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace talvora_offline_lib::app {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

void PendingOpenFiles::add(std::span<const std::string> paths) {
  std::lock_guard lock(mutex_);
  for (const auto& path : paths) {
    if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(path);
  }
}

std::vector<std::string> PendingOpenFiles::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(paths_, {});
}

void PendingJobLinks::add(std::span<const JobLink> links) {
  std::lock_guard lock(mutex_);
  for (const auto& link : links) {
    if (std::find(links_.begin(), links_.end(), link) == links_.end()) links_.push_back(link);
  }
}

std::vector<JobLink> PendingJobLinks::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(links_, {});
}

Json take_pending_open_files(PendingOpenFiles& pending) {
  Json out = Json::array();
  for (auto& path : pending.take()) out.push_back(std::move(path));
  return out;
}

}  // namespace talvora_offline_lib::app
