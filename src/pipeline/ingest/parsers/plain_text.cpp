// Line-ending normalisation, the paragraph splitter and the plain-text reader.
#include "pipeline/ingest/parsers/readers.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::pipeline::ingest {

std::string_view trim_end_ws(std::string_view s) {
  while (!s.empty()) {
    // Start of the last code point (at most four bytes back).
    std::size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    // The decoded length must reach exactly to the end of the text; a damaged tail that doesn't
    // decode so ends the trimming. For "a" and U+3000, `i` steps back from 3 to 1 and the three
    // bytes go at once.
    const auto d = util::text::first_code_point(s.substr(i));
    if (d.len != s.size() - i || !util::text::is_white_space(d.cp)) break;
    s.remove_suffix(d.len);
  }
  return s;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty()) {
    const auto d = util::text::first_code_point(s);
    if (!util::text::is_white_space(d.cp)) break;
    s.remove_prefix(d.len);
  }
  return trim_end_ws(s);
}

std::string normalize_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    // Skipping the paired "\n" keeps one break from becoming a blank line: "a\r\n\rb" becomes
    // "a\n\nb".
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::vector<Paragraph> split_paragraphs(std::string_view t, std::size_t max_paragraphs) {
  std::vector<Paragraph> out;
  const std::size_t n = t.size();
  // `s` is the start of the current paragraph and `pos` is where the search for the next line feed
  // resumes.
  std::size_t s = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t e = t.find('\n', pos);
    if (e == std::string_view::npos || e + 1 >= n) break;
    std::size_t j = e + 1;
    while (j < n && (t[j] == ' ' || t[j] == '\t')) ++j;
    if (j >= n || t[j] != '\n') {
      // The next line isn't blank, so the paragraph goes on: `pos` moves while `s` stays.
      pos = e + 1;
      continue;
    }
    if (s < e) {
      out.push_back({s, e, std::string(t.substr(s, e - s))});
      // Returns with one paragraph over the limit, which is how plain_text_chunks() learns that
      // the text was too long.
      if (out.size() > max_paragraphs) return out;
    }
    // Also skips further blank lines and the next paragraph's indentation. In "a\n \n\nb" the
    // first paragraph is 0 to 1, `j` is 3 and the next start is 5.
    s = j;
    while (s < n && (t[s] == ' ' || t[s] == '\t' || t[s] == '\n')) ++s;
    if (s >= n) return out;
    pos = s;
  }
  if (s < n) {
    const std::string_view rest = trim_end_ws(t.substr(s));
    if (!rest.empty()) out.push_back({s, s + rest.size(), std::string(rest)});
  }
  return out;
}

IngestResult<std::vector<DocumentChunk>> plain_text_chunks(std::string_view raw) {
  const std::string text = normalize_line_endings(raw);
  // The cap stops the split early on a huge file, before the rest is copied into paragraphs.
  auto paragraphs = split_paragraphs(text, kMaxTextSections);
  if (paragraphs.size() > kMaxTextSections) return std::unexpected(too_many_chunks(kMaxDocumentChunks));
  std::vector<DocumentChunk> sections;
  for (auto& p : paragraphs) {
    if (trim_ws(p.text).empty()) continue;
    sections.push_back(DocumentChunk{.text = std::move(p.text), .byte_start = p.start, .byte_end = p.end});
  }
  return chunk_sections(std::move(sections));
}

IngestResult<std::vector<DocumentChunk>> read_plain_text(const std::filesystem::path& path) {
  const std::string text = TRY(read_document_text(path));
  return plain_text_chunks(text);
}

}  // namespace talvora_offline_lib::pipeline::ingest
