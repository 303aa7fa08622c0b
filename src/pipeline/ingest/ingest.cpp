/*
 * Turns a document file into chunks by picking a reader from the file's kind, then limits the
 * chunk count and adds the MIME type and speaker name.
 */
#include "pipeline/ingest/ingest.hpp"

#include "pipeline/ingest/parsers/readers.hpp"

namespace talvora_offline_lib::pipeline::ingest {
namespace {

IngestResult<std::vector<DocumentChunk>> read_markdown(const std::filesystem::path& path) {
  const std::string text = TRY(read_document_text(path));
  return markdown_sections(text);
}

}  // namespace

IngestResult<ParsedDocument> parse_document(const std::filesystem::path& path) {
  const DocumentKind kind = TRY(document_kind_from_path(path));
  // Starts as an error so that a kind without a case in the switch would be refused instead of
  // passing as an empty document.
  IngestResult<std::vector<DocumentChunk>> chunks = std::unexpected(IngestError::audio_file());
  switch (kind) {
    case DocumentKind::srt: chunks = read_srt(path); break;
    case DocumentKind::vtt: chunks = read_vtt(path); break;
    case DocumentKind::pdf: chunks = read_pdf(path); break;
    case DocumentKind::docx: chunks = read_docx(path); break;
    case DocumentKind::plain_text: chunks = read_plain_text(path); break;
    case DocumentKind::markdown: chunks = read_markdown(path); break;
    case DocumentKind::audio_or_video: return std::unexpected(IngestError::audio_file());
  }
  if (!chunks) return std::unexpected(std::move(chunks).error());
  // Exactly kMaxDocumentChunks chunks still pass. The count is known only once the reader has
  // finished, so this limits the result and not the reader's work.
  if (chunks->size() > kMaxDocumentChunks) return std::unexpected(too_many_chunks(kMaxDocumentChunks));
  const bool subtitle = kind == DocumentKind::srt || kind == DocumentKind::vtt;
  return ParsedDocument{
      .mime_type = std::string(mime_type(kind)),
      .chunks = std::move(*chunks),
      .speaker_name = subtitle ? "Speaker" : "Author",
      .is_document = !subtitle,
  };
}

}  // namespace talvora_offline_lib::pipeline::ingest
