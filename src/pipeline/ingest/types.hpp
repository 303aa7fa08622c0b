#pragma once
// The vocabulary every document reader shares: the kinds of file the ingest accepts (recognised by
// extension), the chunk record the readers produce, the parsed document the ingest entry returns,
// the error with its display texts, and the two whole-file reads.
//
//   auto kind = TRY(document_kind_from_path(path));    // IngestError on no or unknown extension
//   std::string text = TRY(read_document_text(path));  // BOM dropped, UTF-8 checked
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/documents.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pipeline::ingest {

inline constexpr std::string_view kLogTarget = "talvora_offline_lib::pipeline::ingest";

// The kinds of file a job can hold, recognised by extension (shared with the job queue).
using DocumentKind = jobs::DocumentKind;

// "text/srt", "text/vtt", "application/pdf", the DOCX type, "text/plain", "text/markdown"; "" for audio or video.
std::string_view mime_type(DocumentKind kind);

// One unit of text. Readers first produce sections in this record; chunk_sections turns them into
// the final chunks. Offsets count bytes of the reader's reference text (each reader says which).
struct DocumentChunk {
  std::string text;
  std::optional<std::string> heading;  // Markdown and DOCX only
  std::optional<std::uint32_t> page;   // 1-based PDF page
  std::size_t byte_start = 0;
  std::size_t byte_end = 0;  // exclusive
  float start_seconds = 0.0f;  // subtitle cue times; 0 for documents
  float end_seconds = 0.0f;

  bool operator==(const DocumentChunk&) const = default;
};

struct ParsedDocument {
  std::string mime_type;
  std::vector<DocumentChunk> chunks;  // in document order
  std::string speaker_name;           // "Speaker" for subtitles, "Author" for documents
  bool is_document = true;            // false for SRT and VTT
};

class IngestError {
 public:
  enum class Kind { Io, NoExtension, UnsupportedExtension, AudioFile, ScannedPdf, NotUtf8, CloudFileTimeout, Parser };

  static IngestError io(std::string cause) { return {Kind::Io, std::move(cause)}; }
  static IngestError no_extension() { return {Kind::NoExtension, {}}; }
  static IngestError unsupported_extension(std::string ext) { return {Kind::UnsupportedExtension, std::move(ext)}; }
  static IngestError audio_file() { return {Kind::AudioFile, {}}; }
  static IngestError scanned_pdf() { return {Kind::ScannedPdf, {}}; }
  static IngestError not_utf8() { return {Kind::NotUtf8, {}}; }
  static IngestError cloud_file_timeout(std::string path) { return {Kind::CloudFileTimeout, std::move(path)}; }
  static IngestError parser(std::string message) { return {Kind::Parser, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The system's error text (Io), the lower-cased extension, the path (CloudFileTimeout) or the
  // parser's message; empty for the other kinds.
  const std::string& payload() const { return payload_; }

  // "io: {cause}", "path has no extension", "unsupported file extension: {ext}", "audio files use the
  // transcription pipeline, not document ingest", the scanned-PDF and not-UTF-8 sentences, the
  // cloud-file sentence with the path in double quotes, "parser failed: {message}".
  std::string display() const;

  bool operator==(const IngestError&) const = default;

 private:
  IngestError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

template <typename T>
using IngestResult = Expected<T, IngestError>;

// By the extension of the last path component, compared in ASCII lower case. Never touches the file.
// NoExtension: no final file name ("", a root, ".."), no ".", only a leading "." (".notes"), or an
// extension that is not UTF-8. UnsupportedExtension: anything not in the table, "" included.
IngestResult<DocumentKind> document_kind_from_path(const std::filesystem::path& path);

// What one document job may hold. A text, Markdown or subtitle file larger than this is refused
// before it is read, and a document that gives more chunks than this is refused while it is cut:
// either way its parse never holds more than a bounded amount of memory, and the job it makes opens
// as an answer of bounded size.
inline constexpr std::size_t kMaxTextDocumentBytes = 16u << 20;
inline constexpr std::size_t kMaxDocumentChunks = 50'000;
// Parser("the file is larger than {max} bytes, the most a text document may hold").
IngestError text_too_large(std::size_t max_bytes);
// Parser("the document gives more than {max} sections, the most one document job holds").
IngestError too_many_chunks(std::size_t max_chunks);

// The whole file. CloudFileTimeout when the system reports ETIMEDOUT, Io for every other failure;
// with `max_bytes`, text_too_large as soon as the file is seen to be larger.
IngestResult<std::string> read_document_bytes(const std::filesystem::path& path,
                                              std::optional<std::size_t> max_bytes = std::nullopt);
// read_document_bytes (at most `max_bytes`) without a leading UTF-8 byte-order mark; NotUtf8 unless
// the rest is UTF-8.
IngestResult<std::string> read_document_text(const std::filesystem::path& path,
                                             std::size_t max_bytes = kMaxTextDocumentBytes);

}  // namespace talvora_offline_lib::pipeline::ingest
