/*
 * Keeps texts and job links in mutex-guarded vectors until a caller drains them: `add` appends
 * what a linear search does not find, and `take` swaps in an empty vector under the same lock, so
 * a queued item is handed out once.
 */
#include "app/pending.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace talvora_offline_lib::app {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

void PendingTexts::add(std::span<const std::string> texts) {
  std::lock_guard lock(mutex_);
  for (const auto& text : texts) {
    if (std::find(texts_.begin(), texts_.end(), text) == texts_.end()) texts_.push_back(text);
  }
}

std::vector<std::string> PendingTexts::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(texts_, {});
}

void PendingJobLinks::add(std::span<const JobLink> links) {
  std::lock_guard lock(mutex_);
  for (const auto& link : links) {
    // Times compare exactly, so one job at 12 and at 12.5 seconds queues twice.
    if (std::find(links_.begin(), links_.end(), link) == links_.end()) links_.push_back(link);
  }
}

std::vector<JobLink> PendingJobLinks::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(links_, {});
}

Json take_pending_texts(PendingTexts& pending) {
  Json out = Json::array();
  for (auto& path : pending.take()) out.push_back(std::move(path));
  return out;
}

}  // namespace talvora_offline_lib::app
