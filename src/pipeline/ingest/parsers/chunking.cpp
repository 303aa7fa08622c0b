// chunk_sections: long sections cut at sentence ends and packed, short chunks merged with their
// followers under the same heading.
#include <utility>

#include "pipeline/ingest/parsers/readers.hpp"

namespace talvora_offline_lib::pipeline::ingest {
namespace {

bool is_terminator(char c) { return c == '.' || c == '!' || c == '?'; }
// Space, tab, line feed, form feed, carriage return (not the vertical tab).
bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Cuts leading white space only. heading_like depends on the rest staying: "# " with nothing after
// it must keep its space to count as a heading. The pointer difference needs trim_ws to return a
// view into s.
std::string_view trim_start_ws(std::string_view s) {
  const std::string_view rest = trim_ws(s);
  return rest.empty() ? rest : s.substr(static_cast<std::size_t>(rest.data() - s.data()));
}

bool heading_like(std::string_view text) {
  const std::string_view t = trim_start_ws(text);
  std::size_t i = 0;
  while (i < t.size() && t[i] == '#') ++i;
  return i > 0 && i < t.size() && t[i] == ' ';
}

bool table_like(std::string_view text) { return trim_start_ws(text).starts_with('|'); }

// Piece boundaries: after a single terminator followed by white space, the white space included.
std::vector<std::pair<std::size_t, std::size_t>> sentence_pieces(std::string_view t) {
  // Half-open byte ranges that follow one another without a gap, so appending them in order gives
  // the text back unchanged.
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  const std::size_t n = t.size();
  std::size_t prev = 0;
  std::size_t k = 0;
  while (k < n) {
    if (!is_terminator(t[k]) || k + 1 >= n) {
      ++k;
      continue;
    }
    std::size_t p = k + 1;
    while (p < n && is_terminator(t[p])) ++p;
    while (p < n && is_ascii_ws(t[p])) ++p;
    // The character right after the first terminator must be white space, so a group of
    // terminators makes no cut: "Hi. Wait... ok" gives "Hi. " and "Wait... ok". The dot in "1.5"
    // makes none either.
    if (p > k + 1 && is_ascii_ws(t[k + 1])) {
      pieces.emplace_back(prev, p);
      prev = p;
    }
    k = p;
  }
  if (prev < n) pieces.emplace_back(prev, n);
  return pieces;
}

void split_section(DocumentChunk section, std::vector<DocumentChunk>& out) {
  if (section.text.size() <= kMaxUnsplitSection) {
    out.push_back(std::move(section));
    return;
  }
  const std::string_view text(section.text);
  std::string buffer;
  std::size_t buffer_start = 0;
  // Closes the packed buffer as a chunk that inherits the section's heading, page and times.
  // byte_end is set after the move because the length is then read from the chunk's own text.
  auto emit = [&] {
    DocumentChunk chunk{
        .text = std::move(buffer),
        .heading = section.heading,
        .page = section.page,
        .byte_start = section.byte_start + buffer_start,
        .byte_end = 0,
        .start_seconds = section.start_seconds,
        .end_seconds = section.end_seconds,
    };
    chunk.byte_end = chunk.byte_start + chunk.text.size();
    out.push_back(std::move(chunk));
    // A moved-from string has unspecified content, and the packing loop relies on empty() to know
    // that a new chunk begins.
    buffer = {};
  };
  for (const auto& [from, to] : sentence_pieces(text)) {
    const std::size_t len = to - from;
    // A sentence is not cut: one longer than kMaxPackedChunk goes out as a chunk of its own, over
    // the limit.
    if (!buffer.empty() && buffer.size() + len > kMaxPackedChunk) emit();
    if (buffer.empty()) buffer_start = from;
    buffer.append(text.substr(from, len));
  }
  if (!buffer.empty()) emit();
}

}  // namespace

std::vector<DocumentChunk> chunk_sections(std::vector<DocumentChunk> sections) {
  std::vector<DocumentChunk> split;
  split.reserve(sections.size());
  for (auto& section : sections) split_section(std::move(section), split);

  std::vector<DocumentChunk> out;
  out.reserve(split.size());
  std::size_t i = 0;
  while (i < split.size()) {
    DocumentChunk current = std::move(split[i++]);
    // Headings and tables stand alone: they take no followers here, and the check in the loop
    // below keeps them from being appended to a short chunk.
    if (heading_like(current.text) || table_like(current.text) || current.text.size() >= kMergeBelow) {
      out.push_back(std::move(current));
      continue;
    }
    while (i < split.size() && current.text.size() < kMergeBelow) {
      const DocumentChunk& next = split[i];
      if (next.heading != current.heading || heading_like(next.text) || table_like(next.text)) break;
      // The blank line exists only in the merged text, so after a merge the text length need not
      // equal byte_end minus byte_start.
      current.text += "\n\n";
      current.text += next.text;
      current.byte_end = next.byte_end;
      ++i;
    }
    out.push_back(std::move(current));
  }
  return out;
}

}  // namespace talvora_offline_lib::pipeline::ingest
