/*
 * Turns a path into a document kind, a kind into its MIME string, an error into its display
 * sentence, and a file into a string of bounded size. The text read sits on top of the byte read
 * and adds only the byte-order-mark and UTF-8 steps, so the size limit is enforced in one place.
 * Failed system calls become ingest errors through one helper. Nothing here keeps state between
 * calls.
 */
#include "pipeline/ingest/types.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "jobs/display_names.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::pipeline::ingest {
namespace {

constexpr std::string_view kDocxMime = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// The payload differs by branch: the timeout carries the path, which display() puts in quotes,
// while other codes carry only the system's message, without the path.
IngestError read_error(const std::filesystem::path& path, int code) {
  if (code == ETIMEDOUT) return IngestError::cloud_file_timeout(util::text::lossy_path_text(path));
  return IngestError::io(std::generic_category().message(code));
}

}  // namespace

std::string_view mime_type(DocumentKind kind) {
  switch (kind) {
    case DocumentKind::srt: return "text/srt";
    case DocumentKind::vtt: return "text/vtt";
    case DocumentKind::pdf: return "application/pdf";
    case DocumentKind::docx: return kDocxMime;
    case DocumentKind::plain_text: return "text/plain";
    case DocumentKind::markdown: return "text/markdown";
    // With no default label, a compiler that checks switches over enums can point out a newly
    // added kind.
    case DocumentKind::audio_or_video: break;
  }
  return "";
}

std::string IngestError::display() const {
  switch (kind_) {
    case Kind::Io: return "io: " + payload_;
    case Kind::NoExtension: return "path has no extension";
    case Kind::UnsupportedExtension: return "unsupported file extension: " + payload_;
    case Kind::AudioFile: return "audio files use the transcription pipeline, not document ingest";
    case Kind::ScannedPdf: return "this PDF appears to be scanned \u2014 text extraction failed. OCR is not supported.";
    case Kind::NotUtf8: return "file is not valid UTF-8 (only UTF-8 encoding is supported in D1)";
    case Kind::CloudFileTimeout:
      return "could not read \"" + payload_ +
             "\": the operating system could not deliver the file in time. If this file lives in OneDrive, iCloud "
             "Drive, or another cloud-synced folder, open it once in Finder so a local copy is pinned, then try "
             "again.";
    case Kind::Parser: return "parser failed: " + payload_;
  }
  return payload_;
}

IngestResult<DocumentKind> document_kind_from_path(const std::filesystem::path& path) {
  // The last component as the path spells it: "a/.." and "/" have no file name of their own.
  const auto name = jobs::file_name_of(path.native());
  // A path without a file name and a name without a usable extension both end as nullopt, so one
  // check covers them.
  auto ext = name ? jobs::lower_case_extension(*name) : std::nullopt;
  if (!ext) return std::unexpected(IngestError::no_extension());
  if (auto kind = jobs::document_kind_for_extension(*ext)) return *kind;
  return std::unexpected(IngestError::unsupported_extension(std::move(*ext)));
}

IngestError text_too_large(std::size_t max_bytes) {
  return IngestError::parser(fmt::format("the file is larger than {} bytes, the most a text document may hold", max_bytes));
}

IngestError too_many_chunks(std::size_t max_chunks) {
  return IngestError::parser(
      fmt::format("the document gives more than {} sections, the most one document job holds", max_chunks));
}

IngestResult<std::string> read_document_bytes(const std::filesystem::path& path, std::optional<std::size_t> max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(read_error(path, errno));
  std::string out;
  struct stat st {};
  // Opening a directory read-only succeeds on POSIX systems, so it is caught here and reported as
  // EISDIR before any read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(read_error(path, EISDIR));
  }
  // Testing for a positive size first keeps the cast from turning a negative value into a huge
  // one. A file of exactly max_bytes passes.
  if (max_bytes && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > *max_bytes) {
    ::close(fd);
    return std::unexpected(text_too_large(*max_bytes));
  }
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the code is saved first.
      const int code = errno;
      ::close(fd);
      return std::unexpected(read_error(path, code));
    }
    // The size seen at the start is not trusted (a pipe, a file still growing): the total decides.
    if (max_bytes && out.size() + static_cast<std::size_t>(n) > *max_bytes) {
      ::close(fd);
      return std::unexpected(text_too_large(*max_bytes));
    }
    // The limit was checked before this append, so the string never grows past it: with 16 MiB
    // allowed, 256 full reads of 65536 bytes fit exactly and one more byte is refused.
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

IngestResult<std::string> read_document_text(const std::filesystem::path& path, std::size_t max_bytes) {
  std::string bytes = TRY(read_document_bytes(path, max_bytes));
  // The mark is removed after the size check, so its three bytes count towards max_bytes.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  if (!util::is_valid_utf8(bytes)) return std::unexpected(IngestError::not_utf8());
  return bytes;
}

}  // namespace talvora_offline_lib::pipeline::ingest
