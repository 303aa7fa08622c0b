// The SRT and VTT readers: one chunk per usable cue, with its times and its block's byte range.
#include <charconv>
#include <cstdlib>

#include "pipeline/ingest/parsers/readers.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::pipeline::ingest {
namespace {

// `start` and `end` span the block before trimming, so the range can be longer than `text`.
struct Block {
  std::string_view text;  // line feeds at both ends removed
  std::size_t start = 0;
  std::size_t end = 0;
};

// Calls visit(block) for each block between occurrences of "\n\n", with its range in the
// normalised text, one at a time, until visit answers false.
template <typename Visit>
void for_each_block(std::string_view text, Visit&& visit) {
  // `from` is where the next block begins; `cursor` is the end of the last located one.
  std::size_t cursor = 0;
  std::size_t from = 0;
  for (;;) {
    const auto sep = text.find("\n\n", from);
    const std::string_view raw = text.substr(from, sep == std::string_view::npos ? std::string_view::npos : sep - from);
    // For a block with content this finds its true start, because just line feeds lie between
    // `cursor` and `from`. In "a\n\n\nb" the second block is "\nb" with the range 3 to 5 and the
    // text "b".
    const auto found = text.find(raw, cursor);
    const std::size_t start = found == std::string_view::npos ? cursor : found;
    cursor = start + raw.size();
    std::string_view trimmed = raw;
    while (!trimmed.empty() && trimmed.front() == '\n') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.remove_suffix(1);
    // Blocks made of line feeds alone are passed over without a visit.
    if (!trimmed.empty() && !visit(Block{trimmed, start, start + raw.size()})) return;
    if (sep == std::string_view::npos) return;
    from = sep + 2;
  }
}

// Gives at least one line, even for an empty block, so the callers can read lines[0] unchecked.
std::vector<std::string_view> lines_of(std::string_view block) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  for (;;) {
    const auto nl = block.find('\n', from);
    lines.push_back(block.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return lines;
}

bool is_cue_number(std::string_view s) {
  // std::from_chars takes no leading plus sign, so one is removed by hand.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole line has to be a number that fits 64 bits; "12a" or an overflowing value is then
  // treated as the timing line.
  return ec == std::errc() && ptr == s.data() + s.size();
}

// A decimal floating-point number, the whole text (an optional sign, digits, point, exponent).
std::optional<float> parse_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  if (body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+') return std::nullopt;
  float v = 0.0f;
  // std::from_chars ignores the locale, so the decimal point is "." on every system; characters
  // left over after the number make it fail.
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  return v;
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

// Builds a chunk from the timing line at index `timing`, which must exist, and the lines after it.
// Gives nothing if the times don't parse, no line follows, or the text is blank once tags are
// gone. The byte range is the block's, so it includes the number and timing lines.
std::optional<DocumentChunk> cue_chunk(const Block& block, const std::vector<std::string_view>& lines,
                                       std::size_t timing, char separator) {
  const auto times = parse_cue_timestamps(lines[timing], separator);
  if (!times || timing + 1 >= lines.size()) return std::nullopt;
  std::string text = strip_cue_tags(join_lines(lines, timing + 1));
  if (trim_ws(text).empty()) return std::nullopt;
  return DocumentChunk{.text = std::move(text),
                       .byte_start = block.start,
                       .byte_end = block.end,
                       .start_seconds = times->first,
                       .end_seconds = times->second};
}

}  // namespace

std::optional<float> parse_cue_time(std::string_view t, char separator) {
  std::string_view whole = t;
  // A time without the separator has a fraction of zero.
  std::string_view fraction = "0";
  if (const auto at = t.find(separator); at != std::string_view::npos) {
    whole = t.substr(0, at);
    fraction = t.substr(at + 1);
  }
  const auto frac = parse_float(fraction);
  if (!frac) return std::nullopt;
  float parts[3] = {0.0f, 0.0f, 0.0f};
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (;;) {
    const auto colon = whole.find(':', from);
    pieces.push_back(whole.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (pieces.size() > 3) return std::nullopt;
  // Aligns the pieces to the right, so the last one is seconds: "1:02" has two pieces, skips one
  // slot and gives 1 * 60 + 2 = 62. "00:01:02,500" with a comma as separator gives 60 + 2 + 0.5 =
  // 62.5.
  const std::size_t skip = 3 - pieces.size();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto v = parse_float(pieces[i]);
    if (!v) return std::nullopt;
    parts[skip + i] = *v;
  }
  return parts[0] * 3600.0f + parts[1] * 60.0f + parts[2] + *frac / 1000.0f;
}

std::optional<std::pair<float, float>> parse_cue_timestamps(std::string_view line, char separator) {
  const auto arrow = line.find("-->");
  if (arrow == std::string_view::npos) return std::nullopt;
  const std::string_view start = trim_ws(line.substr(0, arrow));
  std::string_view end = line.substr(arrow + 3);
  // Text from a second arrow on is dropped, not treated as an error.
  if (const auto second = end.find("-->"); second != std::string_view::npos) end = end.substr(0, second);
  end = trim_ws(end);
  // Cue settings follow the end time after white space, so the end is cut at the first one:
  // "00:03.000 align:start" leaves "00:03.000". The trim above matters, as a leading space would
  // otherwise leave an empty time.
  for (std::size_t i = 0; i < end.size(); ++i) {
    const char c = end[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      end = end.substr(0, i);
      break;
    }
  }
  const auto a = parse_cue_time(start, separator);
  const auto b = parse_cue_time(end, separator);
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

std::string strip_cue_tags(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '<') {
      out += t[i++];
      continue;
    }
    const auto close = t.find('>', i + 1);
    // Without a closing bracket there is no tag, so the rest of the text is kept as it stands.
    if (close == std::string_view::npos) {
      out.append(t.substr(i));
      break;
    }
    const std::string_view content = t.substr(i + 1, close - i - 1);
    // The lower-case copy serves the comparison alone; a tag that is kept is written back from
    // `content` with its own case.
    std::string lowered(content);
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string_view word(lowered);
    while (word.starts_with('/')) word.remove_prefix(1);
    const auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (!word.empty() && is_ws(word.front())) word.remove_prefix(1);
    std::size_t len = 0;
    while (len < word.size() && !is_ws(word[len])) ++len;
    // Slashes and white space before the name and everything after it are gone now, so "/B" and "b
    // class=x" both compare as "b", while "br" differs and is kept.
    word = word.substr(0, len);
    if (word != "font" && word != "b" && word != "i" && word != "u") {
      out += '<';
      out.append(content);
      out += '>';
    }
    i = close + 1;
  }
  return out;
}

std::vector<DocumentChunk> srt_chunks(std::string_view raw, std::size_t max_chunks) {
  // The blocks and lines are views into this string, so it must live through the walk; the chunks
  // own their text.
  const std::string text = normalize_line_endings(raw);
  std::vector<DocumentChunk> out;
  for_each_block(text, [&](const Block& block) {
    const auto lines = lines_of(block.text);
    std::size_t timing = 0;
    // The number line is optional: with it the times are on the second line, without it on the
    // first. A number standing alone is skipped.
    if (is_cue_number(util::text::trim(lines[0]))) {
      timing = 1;
      if (lines.size() < 2) return true;
    }
    // Trimming is applied to the timing line of a copy, so the cue's text lines keep their spaces.
    std::vector<std::string_view> trimmed = lines;
    trimmed[timing] = util::text::trim(lines[timing]);
    if (auto chunk = cue_chunk(block, trimmed, timing, ',')) out.push_back(std::move(*chunk));
    // Stops at max_chunks + 1 chunks, the surplus one showing read_srt() that the cap was passed.
    return out.size() <= max_chunks;
  });
  return out;
}

std::vector<DocumentChunk> vtt_chunks(std::string_view raw, std::size_t max_chunks) {
  const std::string text = normalize_line_endings(raw);
  std::vector<DocumentChunk> out;
  for_each_block(text, [&](const Block& block) {
    const auto lines = lines_of(block.text);
    const std::string_view first = util::text::trim(lines[0]);
    // Skips the whole block, even if a later line in it holds an arrow. The space in "NOTE "
    // matters: a cue identifier such as "NOTEBOOK" is still read as a cue.
    if (first.starts_with("WEBVTT") || first == "NOTE" || first.starts_with("NOTE ") || first == "STYLE" ||
        first == "REGION")
      return true;
    // Lines before the first arrow, such as a cue identifier, are passed over and don't enter the
    // text.
    std::size_t timing = 0;
    while (timing < lines.size() && lines[timing].find("-->") == std::string_view::npos) ++timing;
    if (timing == lines.size()) return true;
    if (auto chunk = cue_chunk(block, lines, timing, '.')) out.push_back(std::move(*chunk));
    return out.size() <= max_chunks;
  });
  return out;
}

IngestResult<std::vector<DocumentChunk>> read_srt(const std::filesystem::path& path) {
  auto chunks = srt_chunks(TRY(read_document_text(path)));
  if (chunks.size() > kMaxDocumentChunks) return std::unexpected(too_many_chunks(kMaxDocumentChunks));
  return chunks;
}

IngestResult<std::vector<DocumentChunk>> read_vtt(const std::filesystem::path& path) {
  auto chunks = vtt_chunks(TRY(read_document_text(path)));
  if (chunks.size() > kMaxDocumentChunks) return std::unexpected(too_many_chunks(kMaxDocumentChunks));
  return chunks;
}

}  // namespace talvora_offline_lib::pipeline::ingest
