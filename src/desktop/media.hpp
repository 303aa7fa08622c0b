#pragma once
// Local media for the page's audio and video elements. The page may play a file only after the back
// end has handed its path to the page for a job (playback_source): the command grants it through
// AppState::media_access, which the host fills with media_grants(), and the media scheme serves
// granted files only, in ranges, so long recordings seek without being read whole. Each job holds
// one grant: a new answer for the job replaces it, and deleting the job takes it away.
//
//   state.media_access = desktop::media_grants();       // at start-up
//   media_access->grant(job_id, source_path);            // before answering the path to the page
//   // the page plays talvora-media://localhost/<percent-encoded absolute path>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/media_access.hpp"

namespace talvora_offline_lib::desktop {

inline constexpr std::string_view kAppScheme = "talvora";
inline constexpr std::string_view kAppOrigin = "talvora://app";
inline constexpr std::string_view kMediaScheme = "talvora-media";

// Largest piece of a file one ranged answer carries; the player asks again for the rest.
inline constexpr std::uint64_t kMaxRangeChunk = 4 * 1024 * 1024;

class MediaGrants final : public app::MediaAccess {
 public:
  // Allows the file at `path` for the job (compared by its real location, links resolved),
  // replacing the job's earlier grant.
  void grant(std::string_view job_id, const std::filesystem::path& path) override;
  void revoke(std::string_view job_id) override;
  // True when some job's grant names the file.
  bool allowed(const std::filesystem::path& path) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path, std::less<>> by_job_;
};

// The process-wide grants the media scheme consults.
const std::shared_ptr<MediaGrants>& media_grants();

// "talvora-media://localhost/<absolute path, percent-encoded>".
std::string media_url(const std::filesystem::path& path);
// The absolute path named by a media URL's path part; none when it is not one.
std::optional<std::filesystem::path> media_path_from_url_path(std::string_view url_path);

// The content type of a media file by its extension ("audio/wav", "video/mp4", ...).
std::string media_content_type(std::string_view path);

// What to answer for one request of a file of `size` bytes.
struct RangeAnswer {
  enum class Kind { whole, partial, unsatisfiable } kind = Kind::whole;
  std::uint64_t start = 0;   // partial: first byte
  std::uint64_t length = 0;  // partial: byte count (at most kMaxRangeChunk)
};

// Reads an HTTP Range header ("bytes=0-", "bytes=100-199", "bytes=-500"). No header or one this
// does not understand gives the whole file, as HTTP allows; only the first of several ranges is
// answered; a range that starts past the end is unsatisfiable.
RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size);

// "bytes <first>-<last>/<size>" for a partial answer, "bytes */<size>" for an unsatisfiable one.
std::string content_range(const RangeAnswer& answer, std::uint64_t size);

// The media scheme's answer to one request, before it becomes a WebKit response.
struct MediaResponse {
  unsigned status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body of every answer but a whole file.
  std::string body;
  // 200: the whole file, streamed from disk by the host; `size` bytes.
  std::optional<std::filesystem::path> whole_file;
  std::uint64_t size = 0;
};

// Answers a request for `path` (none: the URL named no absolute path) with an optional Range
// header: 403 unless granted, 404 for what is not a regular file, 206 with Content-Range and the
// bytes, 416 with "bytes */<size>" for a range past the end, 200 with the whole file otherwise.
MediaResponse answer_media_request(const std::optional<std::filesystem::path>& path,
                                   std::optional<std::string_view> range_header, const MediaGrants& grants);

}  // namespace talvora_offline_lib::desktop
