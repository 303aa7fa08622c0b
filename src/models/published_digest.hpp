#pragma once
// The SHA-256 the model server publishes beside a file ("<file>.sha256"), for catalog rows whose
// digest this build does not carry. A file is still only installed when its bytes match a digest;
// the published one stands in for the built-in one, fetched under the same connection rules as the
// file itself.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "models/download_text.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::models {

// Larger answers are not a digest file.
inline constexpr std::size_t kPublishedDigestMaxBytes = 4096;

// The digest in a published digest file, as 64 lower-case hex digits. Accepted: one line of 64 hex
// digits (either letter case), optionally followed by the checksum tools' usual " " or " *" plus the
// file's name, which must then be `filename`; a final "\n" (or "\r\n") may end the line. Anything
// else (more lines, other text, another file's name) is an error naming what is wrong.
Result<std::string> parse_published_digest(std::string_view text, std::string_view filename);

struct PublishedDigestRequest {
  std::string url;  // the file's address; ".sha256" is appended
  std::string_view filename;
  std::filesystem::path models_folder;  // where the file goes
  std::string user_agent;
  std::chrono::seconds total_timeout{3600};
  std::chrono::seconds stall_timeout{60};
  std::optional<std::filesystem::path> ca_file;
  util::runtime::CancellationToken cancel = util::runtime::CancellationToken::never();
};

// Fetches and reads the published digest. Errors, all sentences for the user except "cancelled"
// (of the kind cancelled):
//   404: "No checksum is published for {file}, so a download of it could not be verified and it was
//        not downloaded. To install it by hand, place the file in the models folder ({folder}) under
//        the name {file}."
//   unreadable file: "The checksum published for {file} could not be read ({why}), so the file was
//        not downloaded."
//   other statuses and network failures: the download sentences for the digest's address.
DownloadResult<std::string> fetch_published_digest(const PublishedDigestRequest& request);

}  // namespace talvora_offline_lib::models
