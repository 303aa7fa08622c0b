// The PDF reader: page texts from the PDF library run in a child process (talvora-pdf-text), the
// scanned-document test, ligature repair, paragraphs per page with page numbers, then chunking.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "pipeline/ingest/parsers/readers.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::pipeline::ingest {
namespace {

// Put before each message by failure_text(), and taken off the helper's own message so that it
// doesn't appear twice.
constexpr std::string_view kExtractor = "poppler: ";
constexpr std::string_view kHelperName = "talvora-pdf-text";
// The helper's exit codes besides 0.
constexpr int kHelperRefused = 2;
constexpr int kHelperOutOfMemory = 3;

std::string failure_text(std::string_view text) { return std::string(kExtractor) + std::string(text); }

// Beside the running executable (the application, the development server), else on PATH, else
// where this build put it.
Result<std::filesystem::path> pdf_helper() {
  auto found = util::find_program(kHelperName);
  if (found) return found;
#ifdef TALVORA_PDF_HELPER_BUILT
  // The error_code overload makes a failed file check count as "not there" instead of throwing.
  std::error_code ec;
  const std::filesystem::path built(TALVORA_PDF_HELPER_BUILT);
  if (std::filesystem::is_regular_file(built, ec)) return built;
#endif
  // Carries the search's own error, which extract_pdf_pages() quotes in its message.
  return found;
}

// "<length>\n<text>" per page.
std::optional<std::vector<std::string>> parse_pages(std::string_view out) {
  std::vector<std::string> pages;
  // The length decides where a page ends, so page texts may hold line feeds. "5\nhello0\n" gives
  // "hello" and then an empty page; empty output gives an empty list, which is not an error here.
  while (!out.empty()) {
    const auto nl = out.find('\n');
    // The length line must hold 1 to 20 characters; without this bound a missing line feed would
    // send the search into page text.
    if (nl == std::string_view::npos || nl == 0 || nl > 20) return std::nullopt;
    std::size_t length = 0;
    const auto [ptr, ec] = std::from_chars(out.data(), out.data() + nl, length);
    // Requires the number to fill its line and the page to fit in what remains. Subtracting from
    // out.size() can't wrap because `nl` is an index inside `out`, whereas adding to a huge
    // `length` could.
    if (ec != std::errc() || ptr != out.data() + nl || length > out.size() - nl - 1) return std::nullopt;
    pages.emplace_back(out.substr(nl + 1, length));
    out.remove_prefix(nl + 1 + length);
  }
  return pages;
}

struct Ligature {
  std::string_view from;
  std::string_view to;
};
// The order must follow the code points, because replace_ligatures() uses the third byte minus
// 0x80 as the index and doesn't compare `from`.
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
        // Bytes EF AC 81 pick entry 1, "fi". Adding 2 here and 1 in the loop header passes all
        // three bytes.
        out.append(kLigatures[third - 0x80].to);
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Counts code points, not bytes, so a page in a script with multi-byte letters meets the
// scanned-document test on the same terms as an ASCII page.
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

Result<std::vector<std::string>> extract_pdf_pages(std::string_view bytes, const PdfLimits& limits) {
  if (bytes.empty()) return err(failure_text("the file is empty"));
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return err(failure_text("the file is too large"));

  const auto helper = pdf_helper();
  if (!helper) return err(failure_text(fmt::format("the text extractor is not installed ({})", helper.error())));
  util::ProcessCommand cmd{.program = helper->string(),
                           .args = {"--memory-limit-mb", std::to_string(limits.memory_mb)}};
  util::RunOptions options;
  options.deadline = util::runtime::deadline_in(limits.time);
  // The document reaches the child through standard input, so no path or temporary file is passed
  // to it.
  options.stdin_data = std::string(bytes);
  options.capture_stdout = true;
  options.capture_stderr = true;
  // One byte over the limit lets the check below tell too much output from output that fits
  // exactly. The limit covers the length lines as well as the page texts.
  options.max_output = limits.max_text_bytes + 1;
  options.kill_grace = std::chrono::milliseconds(0);  // nothing to save: stop it at once
  auto out = util::run(cmd, options);
  if (!out) return err(failure_text(fmt::format("the text extractor could not run ({})", out.error())));

  // Tested before the signal and the exit code, so a run stopped at its deadline gets the time
  // message whatever its status says.
  if (out->timed_out)
    return err(failure_text(fmt::format("text extraction took longer than {} s and was stopped", limits.time.count())));
  const util::ExitStatus& status = out->status;
  if (status.signal)
    return err(failure_text(fmt::format("text extraction stopped with {} on this document", status.describe())));
  if (status.code == kHelperOutOfMemory)
    return err(failure_text(fmt::format("text extraction needed more than {} MB of memory and was stopped", limits.memory_mb)));
  if (status.code == kHelperRefused) {
    // The helper's reason comes on standard error. "poppler: bad file" is cut to "bad file" here
    // and failure_text() adds the prefix back; an empty reason gets a general sentence.
    const std::string_view said = util::text::trim_ascii(out->stderr_data);
    std::string why = util::text::echo_prefix(said.starts_with(kExtractor) ? said.substr(kExtractor.size()) : said, 500);
    return err(failure_text(why.empty() ? "the document could not be opened" : why));
  }
  if (!status.success()) return err(failure_text(fmt::format("text extraction failed with {}", status.describe())));
  // Must come before parsing, since cut-off output would otherwise be reported as damaged.
  if (out->stdout_truncated || out->stdout_data.size() > limits.max_text_bytes)
    return err(failure_text(fmt::format("the document holds more than {} bytes of text, the most one document job holds",
                                        limits.max_text_bytes)));
  auto pages = parse_pages(out->stdout_data);
  if (!pages) return err(failure_text("the text extractor's answer was damaged"));
  return std::move(*pages);
}

IngestResult<std::vector<DocumentChunk>> pdf_pages_to_chunks(const std::vector<std::string>& pages) {
  if (pages.empty()) return std::unexpected(IngestError::parser("PDF has no pages"));

  std::size_t text_pages = 0;
  for (const auto& page : pages)
    if (non_white_count(page) > 29) ++text_pages;
  // Half the pages, rounded up, must each hold at least 30 non-white code points: 5 pages need 3,
  // 4 need 2 and 1 needs 1.
  const std::size_t required = std::max<std::size_t>(1, (pages.size() + 1) / 2);
  if (text_pages < required) return std::unexpected(IngestError::scanned_pdf());

  std::vector<DocumentChunk> sections;
  // Where the current page begins in the prepared text of the whole document.
  std::size_t base = 0;
  for (std::size_t n = 0; n < pages.size(); ++n) {
    // Both replacements can change the length, so they run before the split; the paragraph offsets
    // then refer to the prepared text.
    const std::string prepared = replace_ligatures(normalize_line_endings(pages[n]));
    for (auto& p : split_paragraphs(prepared)) {
      if (trim_ws(p.text).empty()) continue;
      sections.push_back(DocumentChunk{.text = std::move(p.text),
                                       .page = static_cast<std::uint32_t>(n + 1),
                                       .byte_start = p.start + base,
                                       .byte_end = p.end + base});
    }
    // Blank pages move the base too. After a first page of 10 prepared bytes, the second starts at
    // 11, leaving position 10 as the separator.
    base += prepared.size() + 1;
  }
  return chunk_sections(std::move(sections));
}

IngestResult<std::vector<DocumentChunk>> read_pdf(const std::filesystem::path& path) {
  const std::string bytes = TRY(read_document_bytes(path));
  auto pages = extract_pdf_pages(bytes);
  // Extraction errors are plain strings, so they're wrapped as parser errors here; the
  // scanned-document result keeps its own error kind.
  if (!pages) return std::unexpected(IngestError::parser(pages.error()));
  return pdf_pages_to_chunks(*pages);
}

}  // namespace talvora_offline_lib::pipeline::ingest
