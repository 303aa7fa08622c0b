/*
 * Keeps a list of labels in a small JSON side-car next to a media file; writing reports a failure
 * to the caller, while reading answers a missing file or malformed JSON with an empty list.
 */
#include "capture/recording_apps.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "util/fs.hpp"

namespace talvora_offline_lib::capture {

std::filesystem::path recording_apps_path(const std::filesystem::path& media) {
  auto p = media;
  return p.replace_extension("apps.json");
}

Status write_recording_apps(const std::filesystem::path& media, const std::vector<std::string>& apps) {
  nlohmann::ordered_json j;
  j["apps"] = apps;
  const auto path = recording_apps_path(media);
  TRY_CTX(util::atomic_write(path, j.dump()), "write recording apps {}", path.string());
  return {};
}

std::vector<std::string> read_recording_apps(const std::filesystem::path& media) {
  std::ifstream in(recording_apps_path(media), std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, bad or empty text parses to a discarded value, which the
  // is_object() test below rejects.
  const auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object() || !j.contains("apps") || !j["apps"].is_array()) return {};
  std::vector<std::string> apps;
  for (const auto& a : j["apps"]) {
    // Entries that are not strings are skipped, the others kept.
    if (a.is_string()) apps.push_back(a.get<std::string>());
  }
  return apps;
}

}  // namespace talvora_offline_lib::capture
