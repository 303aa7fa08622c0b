#pragma once
// Addresses and user-facing texts of model downloads: where a file is fetched from, and what a
// network or HTTP failure most likely means for the user's network.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "models/http_get.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::models {

// Why a download did not finish: its token fired ("cancelled"), it failed with a sentence for the
// user, or it failed and `text` already says how to place the files by hand.
struct DownloadError {
  enum class Kind { cancelled, failed, hinted };
  Kind kind = Kind::failed;
  std::string text;

  // The text errors of the download's steps are failures.
  DownloadError(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  DownloadError(Kind k, std::string t) : kind(k), text(std::move(t)) {}
  static DownloadError cancelled() { return DownloadError(Kind::cancelled, "cancelled"); }
};

template <typename T>
using DownloadResult = Expected<T, DownloadError>;

inline constexpr std::string_view kModelBaseUrlEnv = "TALVORA_MODEL_BASE_URL";
inline constexpr std::string_view kModelCaFileEnv = "TALVORA_MODEL_CA_FILE";

// The catalog address with the built-in model server replaced by TALVORA_MODEL_BASE_URL (trimmed,
// trailing slashes removed) when that is set and not blank.
std::string resolve_download_url(std::string_view catalog_url);

// The certificate authority file TALVORA_MODEL_CA_FILE names (trimmed), trusted instead of the
// system's for model downloads, as a mirror with its own authority needs; none when unset or blank.
// Files are still installed only when their digest matches.
std::optional<std::filesystem::path> model_ca_file_from_env();

// The host part of an address (port kept, user and password dropped): what follows "://" up to
// the next "/".
std::string download_host(std::string_view url);

// What a failed transfer means for the user. `network_connected`: whether this machine has a network
// at all (SystemProbe::network_connected); without one, a name that does not resolve or a server
// that cannot be reached says so instead of suspecting the network's filters. A server on this
// machine (a loopback address) that cannot be reached is said to be down.
std::string describe_download_error(std::string_view url, const TransportError& error, bool network_connected);
// The same, asking this machine whether it has a network.
std::string describe_download_error(std::string_view url, const TransportError& error);
std::string describe_download_status(std::string_view url, long status);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string http_status_text(long status);

// Where earlier versions wrote a download until it was verified: the target with the extension of
// its name replaced by "partial" (model.bin -> model.partial, a.onnx.data -> a.onnx.partial). A
// download takes such a file over to resume it; its own go under util/user_file's temporary names.
std::filesystem::path partial_path_for(const std::filesystem::path& target);

}  // namespace talvora_offline_lib::models
