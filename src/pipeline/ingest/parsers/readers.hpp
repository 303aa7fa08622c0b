#pragma once
// The document readers and the steps they share. Each reader takes a path and gives the final
// chunks of the file (or an IngestError); the pure steps below are what the readers are built from.
//
// Reference texts of the byte offsets:
//   plain text  the file after line-ending normalisation ("\r\n" and lone "\r" become "\n")
//   PDF         the prepared page texts, each followed by one separator position
//   DOCX        the paragraphs' raw texts, each followed by one position (as if joined with "\n")
//   Markdown    the text exactly as read
//   SRT / VTT   the file after line-ending normalisation
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/ingest/types.hpp"

namespace talvora_offline_lib::pipeline::ingest {

// ---- shared text steps

// "\r\n" to "\n", then every remaining "\r" to "\n".
std::string normalize_line_endings(std::string_view text);

struct Paragraph {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  std::string text;
};

// Paragraphs at blank lines (a line feed, optional spaces and tabs, another line feed). Paragraph
// texts are not trimmed, except that the last one loses its trailing white space. Stops once it
// holds more than `max_paragraphs`.
std::vector<Paragraph> split_paragraphs(std::string_view text, std::size_t max_paragraphs = SIZE_MAX);

// The most sections a plain-text file is cut into before short ones are packed together.
inline constexpr std::size_t kMaxTextSections = 4 * kMaxDocumentChunks;

// ---- chunking (last step of the PDF, plain-text, DOCX and Markdown readers)

inline constexpr std::size_t kMaxUnsplitSection = 1200;
inline constexpr std::size_t kMaxPackedChunk = 800;
inline constexpr std::size_t kMergeBelow = 200;

// Sections over 1200 bytes are cut at sentence ends and packed into chunks of up to 800 bytes;
// then chunks under 200 bytes absorb the chunks that follow under the same heading (joined with
// "\n\n") until they reach 200 bytes. Heading-like ("# ...") and table-like ("|...") chunks are never
// merged.
std::vector<DocumentChunk> chunk_sections(std::vector<DocumentChunk> sections);

// One section per top-level paragraph, heading, block quote, code block, list or table of the
// CommonMark text (tables and strikethrough on), labelled with the latest heading; then chunked.
std::vector<DocumentChunk> markdown_sections(std::string_view markdown);

// ---- PDF and plain text

// What one PDF's text extraction may take: it runs in a child process that is stopped past the
// time, refused memory past the limit, and whose text is refused past max_text_bytes.
struct PdfLimits {
  std::chrono::seconds time{120};
  std::size_t memory_mb = 2048;
  std::size_t max_text_bytes = 2 * kMaxTextDocumentBytes;
};

// The text of every page, in page order, or the extractor's error text ("poppler: {why}"). A
// document that crashes, hangs or swells the extractor fails here with a sentence saying so; this
// process is not touched.
Result<std::vector<std::string>> extract_pdf_pages(std::string_view pdf_bytes, const PdfLimits& limits = {});

// The reader's work after extraction: the scanned test, ligatures, paragraphs per page, chunking.
// Parser("PDF has no pages") for an empty list, ScannedPdf when under half the pages hold text.
IngestResult<std::vector<DocumentChunk>> pdf_pages_to_chunks(const std::vector<std::string>& pages);

IngestResult<std::vector<DocumentChunk>> read_pdf(const std::filesystem::path& path);
IngestResult<std::vector<DocumentChunk>> read_plain_text(const std::filesystem::path& path);
// The plain-text reader's work on an already read text; too_many_chunks past kMaxTextSections
// paragraphs.
IngestResult<std::vector<DocumentChunk>> plain_text_chunks(std::string_view text);

// ---- DOCX

// The largest `word/document.xml` read; a larger one is refused while it inflates.
inline constexpr std::size_t kMaxDocumentXmlBytes = 100u << 20;

// Reads word/document.xml of the archive. Parser errors: "docx zip: {}", "docx missing document.xml:
// {}", "docx read document.xml: {}", "docx xml: {}".
IngestResult<std::vector<DocumentChunk>> read_docx(const std::filesystem::path& path);
IngestResult<std::vector<DocumentChunk>> docx_bytes_to_chunks(std::string_view zip_bytes,
                                                              std::size_t max_xml_bytes = kMaxDocumentXmlBytes);
// Markdown-flavoured sections of the main document part, chunked. Parser("docx xml: {}").
IngestResult<std::vector<DocumentChunk>> docx_to_markdown(std::string_view document_xml);

// Starts with "Heading" (case as written) or is exactly "Title".
bool is_heading_style(std::string_view style);
// 1 to 6: "Title" 1; "Heading" repeated then a number (0 -> 1, over 6 -> 6); nothing or junk -> 2.
int heading_level(std::string_view style);
// The five predefined entities and numeric character references; anything else back as "&name;".
std::string resolve_entity_ref(std::string_view name);

// ---- SRT and VTT

IngestResult<std::vector<DocumentChunk>> read_srt(const std::filesystem::path& path);
IngestResult<std::vector<DocumentChunk>> read_vtt(const std::filesystem::path& path);
// The cues in order; the walk stops once it holds more than `max_chunks` (so a result over the cap
// tells the caller the file is over it without the rest having been read).
std::vector<DocumentChunk> srt_chunks(std::string_view text, std::size_t max_chunks = kMaxDocumentChunks);
std::vector<DocumentChunk> vtt_chunks(std::string_view text, std::size_t max_chunks = kMaxDocumentChunks);

// "start --> end[ settings]" with `separator` before the fraction ("," for SRT, "." for VTT).
std::optional<std::pair<float, float>> parse_cue_timestamps(std::string_view line, char separator);
// "[[h:]m:]s[{separator}fraction]" in seconds; the fraction counts thousandths whatever its digits.
std::optional<float> parse_cue_time(std::string_view text, char separator);
// Without the tags font, b, i and u (opening or closing, any case, with attributes); other tags kept.
std::string strip_cue_tags(std::string_view text);

// ---- shared helpers

// Unicode White_Space trimming.
std::string_view trim_end_ws(std::string_view s);
std::string_view trim_ws(std::string_view s);

}  // namespace talvora_offline_lib::pipeline::ingest
