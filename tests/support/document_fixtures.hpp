#pragma once
// Documents made at test time: small PDFs written by hand (Helvetica text, or an image and no text),
// zip archives and DOCX files through libzip, and a DOCX whose main part inflates to a huge size.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvora_test {

// A PDF with one page per entry. A page's text is laid out line by line ("\n"), with a wide gap at a
// blank line ("\n\n") so that extractors see separate paragraphs. Text is Latin-1 in WinAnsi encoding,
// except that byte 0x80 is the "fi" ligature glyph. An empty entry is a page without content.
std::string make_text_pdf(const std::vector<std::string>& pages);
// A PDF of `pages` pages, each holding a small grey image and no text.
std::string make_image_pdf(int pages);

// A zip archive with these (name, content) entries, deflated, written to `path`.
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries);
// word/document.xml around the given body XML, with the usual "w" namespace.
std::string docx_document_xml(std::string_view body);
// A DOCX holding word/document.xml with the given body XML (and a content-types part).
void write_docx(const std::filesystem::path& path, std::string_view body);

// A zip archive whose word/document.xml inflates to `total` bytes of repeated XML, built from one
// compressed block repeated (fast, small on disk). With `lying_header` the archive's headers claim
// the entry inflates to 1000 bytes.
std::string make_docx_bomb(std::size_t total, bool lying_header);

}  // namespace talvora_test
