// The PDF reader: page texts from poppler, the scanned-document test, ligature repair, paragraphs
// per page with page numbers, then chunking.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>
#include <mutex>

#include "pipeline/ingest/parsers/readers.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::pipeline::ingest {
namespace {

constexpr std::string_view kExtractor = "poppler: ";

// poppler reports its errors only through one process-wide callback; extractions take turns so the
// messages gathered belong to the document being read.
std::mutex g_poppler_mutex;
std::string* g_messages = nullptr;

void collect_message(const std::string& message, void*) {
  if (!g_messages) return;
  const std::string_view m = util::text::trim_ascii(message);
  if (m.empty()) return;
  if (!g_messages->empty()) *g_messages += "; ";
  g_messages->append(m);
}

std::string failure_text(const std::string& messages, std::string_view fallback) {
  return std::string(kExtractor) + (messages.empty() ? std::string(fallback) : messages);
}

struct Ligature {
  std::string_view from;
  std::string_view to;
};
constexpr Ligature kLigatures[] = {
    {"\uFB00", "ff"}, {"\uFB01", "fi"}, {"\uFB02", "fl"}, {"\uFB03", "ffi"},
    {"\uFB04", "ffl"}, {"\uFB05", "st"}, {"\uFB06", "st"},
};

// All seven ligatures are U+FB0x: three bytes EF AC 80..86.
std::string replace_ligatures(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 2 < text.size() && text[i] == '\xEF' && text[i + 1] == '\xAC') {
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x80 && third <= 0x86) {
        out.append(kLigatures[third - 0x80].to);
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::size_t non_white_count(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const auto d = util::text::first_code_point(text);
    if (!util::text::is_white_space(d.cp)) ++count;
    text.remove_prefix(d.len);
  }
  return count;
}

}  // namespace

Result<std::vector<std::string>> extract_pdf_pages(std::string_view bytes) {
  if (bytes.empty()) return err(failure_text({}, "the file is empty"));
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return err(failure_text({}, "the file is too large"));

  std::lock_guard lock(g_poppler_mutex);
  std::string messages;
  g_messages = &messages;
  poppler::set_debug_error_function(collect_message, nullptr);
  struct Detach {
    ~Detach() { g_messages = nullptr; }
  } detach;

  try {
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) return err(failure_text(messages, "the document could not be opened"));
    if (doc->is_locked()) return err(failure_text({}, "the document is password-protected"));
    const int count = doc->pages();
    std::vector<std::string> pages;
    pages.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) {
        pages.emplace_back();
        continue;
      }
      const poppler::byte_array u8 =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      pages.emplace_back(u8.begin(), u8.end());
    }
    return pages;
  } catch (const std::exception& e) {
    return err(failure_text({}, e.what()));
  }
}

IngestResult<std::vector<DocumentChunk>> pdf_pages_to_chunks(const std::vector<std::string>& pages) {
  if (pages.empty()) return std::unexpected(IngestError::parser("PDF has no pages"));

  std::size_t text_pages = 0;
  for (const auto& page : pages)
    if (non_white_count(page) > 29) ++text_pages;
  const std::size_t required = std::max<std::size_t>(1, (pages.size() + 1) / 2);
  if (text_pages < required) return std::unexpected(IngestError::scanned_pdf());

  std::vector<DocumentChunk> sections;
  std::size_t base = 0;
  for (std::size_t n = 0; n < pages.size(); ++n) {
    const std::string prepared = replace_ligatures(normalize_line_endings(pages[n]));
    for (auto& p : split_paragraphs(prepared)) {
      if (trim_ws(p.text).empty()) continue;
      sections.push_back(DocumentChunk{.text = std::move(p.text),
                                       .page = static_cast<std::uint32_t>(n + 1),
                                       .byte_start = p.start + base,
                                       .byte_end = p.end + base});
    }
    base += prepared.size() + 1;
  }
  return chunk_sections(std::move(sections));
}

IngestResult<std::vector<DocumentChunk>> read_pdf(const std::filesystem::path& path) {
  const std::string bytes = TRY(read_document_bytes(path));
  auto pages = extract_pdf_pages(bytes);
  if (!pages) return std::unexpected(IngestError::parser(pages.error()));
  return pdf_pages_to_chunks(*pages);
}

}  // namespace talvora_offline_lib::pipeline::ingest
