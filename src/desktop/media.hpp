#pragma once
// Local media for the page's audio and video elements. The page may play a file only after the back
// end has handed its path to the page (a job's playback source, a relinked file): the module that
// answers with such a path grants it here, and the media scheme serves granted files only, in
// ranges, so long recordings seek without being read whole.
//
//   desktop::media_grants().grant(source_path);   // before answering the path to the page
//   // the page plays talvora-media://localhost/<percent-encoded absolute path>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace talvora_offline_lib::desktop {

inline constexpr std::string_view kAppScheme = "talvora";
inline constexpr std::string_view kAppOrigin = "talvora://app";
inline constexpr std::string_view kMediaScheme = "talvora-media";

// Largest piece of a file one ranged answer carries; the player asks again for the rest.
inline constexpr std::uint64_t kMaxRangeChunk = 4 * 1024 * 1024;

class MediaGrants {
 public:
  // Allows the file at `path` (compared by its real location, links resolved).
  void grant(const std::filesystem::path& path);
  bool allowed(const std::filesystem::path& path) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
};

// The process-wide grants the media scheme consults.
MediaGrants& media_grants();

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

}  // namespace talvora_offline_lib::desktop
