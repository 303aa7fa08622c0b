/*
 * Decides which local files a page may play and builds the answer to each media request. A grant
 * keeps a resolved path under a job; a request's path is checked against the grants, opened, and
 * answered whole, in part or with a refusal, depending on the Range header. The grants are the
 * shared state and sit behind a mutex, so they can change while requests are being answered. A
 * file has to be granted before its address is requested, or the answer is 403.
 */
#include "desktop/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "desktop/assets.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::desktop {
namespace {

// Resolves links in the part of the path that exists and keeps the rest, so a file that is not
// there yet still gets a comparable form. On an error the path is only tidied as text, with its
// links left as they are.
std::filesystem::path real_location(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

// The slash counts as unreserved so that a path keeps its separators in the URL. The parameter is
// unsigned, so UTF-8 bytes above 127 fail the range tests and get encoded.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// The whole text has to be a number that fits 64 bits: "12x", "-5" and an overflowing value all
// give none.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

void MediaGrants::grant(std::string_view job_id, const std::filesystem::path& path) {
  // Resolved before the lock is taken, so that a slow disk does not hold up other threads.
  auto real = real_location(path);
  std::lock_guard lock(mutex_);
  by_job_.insert_or_assign(std::string(job_id), std::move(real));
}

void MediaGrants::revoke(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  if (auto it = by_job_.find(job_id); it != by_job_.end()) by_job_.erase(it);
}

// Both sides are compared in resolved form, so a link to a granted file passes too. A relative
// path is refused, since its meaning would hang on the working directory.
bool MediaGrants::allowed(const std::filesystem::path& path) const {
  if (!path.is_absolute()) return false;
  const auto real = real_location(path);
  std::lock_guard lock(mutex_);
  for (const auto& [job, granted] : by_job_) {
    if (granted == real) return true;
  }
  return false;
}

void MediaGrants::clear() {
  std::lock_guard lock(mutex_);
  by_job_.clear();
}

const std::shared_ptr<MediaGrants>& media_grants() {
  static const std::shared_ptr<MediaGrants> grants = std::make_shared<MediaGrants>();
  return grants;
}

std::string media_url(const std::filesystem::path& path) {
  std::string out = fmt::format("{}://localhost", kMediaScheme);
  // Works byte by byte: "/a b.wav" ends as "/a%20b.wav" after the prefix.
  for (unsigned char c : path.string()) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<std::filesystem::path> media_path_from_url_path(std::string_view url_path) {
  auto decoded = util::text::percent_decode_strict(url_path);
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  // System calls take the path as a C string and would stop at a NUL byte, naming a different file
  // from the one decoded.
  if (decoded->find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(*decoded);
}

std::string media_content_type(std::string_view path) {
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array kTypes = {
      Type{".wav", "audio/wav"},   Type{".mp3", "audio/mpeg"},   Type{".m4a", "audio/mp4"},
      Type{".aac", "audio/aac"},   Type{".flac", "audio/flac"},  Type{".ogg", "audio/ogg"},
      Type{".oga", "audio/ogg"},   Type{".opus", "audio/ogg"},   Type{".webm", "video/webm"},
      Type{".mp4", "video/mp4"},   Type{".m4v", "video/mp4"},    Type{".mov", "video/quicktime"},
      Type{".mkv", "video/x-matroska"}, Type{".caf", "audio/x-caf"}, Type{".aiff", "audio/aiff"},
      Type{".aif", "audio/aiff"},
  };
  // Searches the whole path, so "/a.b/song" yields ".b/song", which matches no entry and gets the
  // general type.
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(path.substr(dot));
  for (char& c : ext) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  for (const auto& t : kTypes) {
    if (t.ext == ext) return std::string(t.type);
  }
  return "application/octet-stream";
}

// With a size of 1000, "bytes=100-199" gives start 100 and length 100; with a size of 300,
// "bytes=-500" gives start 0 and length 300.
RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size) {
  RangeAnswer whole;
  if (!header) return whole;
  std::string_view spec = util::text::trim_blanks(*header);
  if (!spec.starts_with("bytes=")) return whole;
  spec.remove_prefix(6);
  if (auto comma = spec.find(','); comma != std::string_view::npos) spec = spec.substr(0, comma);
  spec = util::text::trim_blanks(spec);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const auto first_text = util::text::trim_blanks(spec.substr(0, dash));
  const auto last_text = util::text::trim_blanks(spec.substr(dash + 1));

  std::uint64_t start = 0;
  std::uint64_t last = 0;  // inclusive
  if (first_text.empty()) {
    // The final N bytes.
    auto suffix = parse_u64(last_text);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return {RangeAnswer::Kind::unsatisfiable};
    start = size - std::min(*suffix, size);
    last = size - 1;
  } else {
    auto first = parse_u64(first_text);
    if (!first) return whole;
    // This also catches an empty file, so size - 1 below cannot wrap round.
    if (*first >= size) return {RangeAnswer::Kind::unsatisfiable};
    start = *first;
    if (last_text.empty()) {
      last = size - 1;
    } else {
      auto l = parse_u64(last_text);
      if (!l || *l < start) return whole;
      last = std::min(*l, size - 1);
    }
  }
  // Both ends are inclusive, hence the + 1. "bytes=0-" on a 10 MiB file is cut to its first 4 MiB.
  const std::uint64_t length = std::min(last - start + 1, kMaxRangeChunk);
  return {RangeAnswer::Kind::partial, start, length};
}

// A partial answer needs a length of at least 1, or the last position would be wrong; answer_range
// gives no shorter one.
std::string content_range(const RangeAnswer& answer, std::uint64_t size) {
  if (answer.kind == RangeAnswer::Kind::unsatisfiable) return fmt::format("bytes */{}", size);
  return fmt::format("bytes {}-{}/{}", answer.start, answer.start + answer.length - 1, size);
}

MediaResponse answer_media_request(const std::optional<std::filesystem::path>& path,
                                   std::optional<std::string_view> range_header, const MediaGrants& grants) {
  MediaResponse out;
  out.headers = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)}, {"X-Content-Type-Options", "nosniff"}};
  // Moves the response out, so a call to it must be the last use of out. Headers added earlier
  // stay in the refusal.
  auto refuse = [&out](unsigned status, std::string body) {
    out.status = status;
    out.content_type = "text/plain";
    out.body = std::move(body);
    return std::move(out);
  };
  if (!path || !grants.allowed(*path)) return refuse(403, "forbidden");
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // The type and size come from the open descriptor rather than the path, so they describe the
  // same file that pread reads below.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return refuse(404, "not found");
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const RangeAnswer answer = answer_range(range_header, size);
  out.content_type = media_content_type(path->string());
  out.headers.emplace_back("Accept-Ranges", "bytes");
  out.size = size;

  if (answer.kind == RangeAnswer::Kind::unsatisfiable) {
    ::close(fd);
    out.status = 416;
    out.content_type = "text/plain";
    out.headers.emplace_back("Content-Range", content_range(answer, size));
    return out;
  }
  if (answer.kind == RangeAnswer::Kind::whole) {
    ::close(fd);
    out.status = 200;
    out.whole_file = *path;
    return out;
  }
  std::string body(answer.length, '\0');
  std::size_t done = 0;
  while (done < body.size()) {
    // pread may return less than was asked, so the loop goes on from what it has. A file that
    // shrank since fstat ends the loop early and gives 500, not a body shorter than its
    // Content-Range.
    const ssize_t n = ::pread(fd, body.data() + done, body.size() - done, static_cast<off_t>(answer.start + done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != body.size()) return refuse(500, "read failed");
  out.status = 206;
  out.headers.emplace_back("Content-Range", content_range(answer, size));
  out.body = std::move(body);
  return out;
}

}  // namespace talvora_offline_lib::desktop
