// The DOCX reader: word/document.xml out of the archive (its size capped while it inflates), then
// one walk over its XML producing Markdown-flavoured sections: "#" headings, "- " list items,
// emphasis markers around bold and italic runs, pipe tables.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "pipeline/ingest/parsers/readers.hpp"
#include "pipeline/ingest/parsers/xml_pull.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "util/zip_read.hpp"

namespace talvora_offline_lib::pipeline::ingest {
namespace {

constexpr const char* kDocumentXml = "word/document.xml";

IngestError parser_error(std::string_view context, std::string_view cause) {
  return IngestError::parser(fmt::format("{}{}", context, cause));
}

// The entry's whole content, refused as soon as more than `cap` bytes have come out of it.
IngestResult<std::string> read_document_xml(std::string_view zip_bytes, std::size_t cap) {
  auto archive = util::ZipReader::from_memory(zip_bytes);
  if (!archive) return std::unexpected(parser_error("docx zip: ", archive.error()));
  const auto index = archive->locate(kDocumentXml);
  if (!index) return std::unexpected(parser_error("docx missing document.xml: ", index.error()));
  // The stored size is not trusted: the reader counts what comes out.
  auto out = archive->read(*index, cap);
  if (!out) return std::unexpected(parser_error("docx read document.xml: ", out.error()));
  // One invalid byte refuses the whole document, with its offset in the message, instead of being
  // replaced.
  if (!util::is_valid_utf8(*out))
    return std::unexpected(
        parser_error("docx read document.xml: ", fmt::format("invalid UTF-8 at byte {}", util::utf8_error_offset(*out))));
  return std::move(*out);
}

bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view marker_for(bool bold, bool italic) {
  if (bold && italic) return "***";
  if (bold) return "**";
  if (italic) return "*";
  return "";
}

// A bare pipe would end the cell and a line feed would end the row, so the first is escaped and
// the second becomes a space. A cell holding a|b, a line feed and c becomes a\|b c.
std::string safe_cell(std::string_view cell) {
  std::string out;
  for (char c : cell) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return std::string(trim_ws(out));
}

// Collects text upwards as elements close: a run goes into its paragraph, a paragraph into the
// open cell or a section, a cell into its row, a row into its table and a table into a section.
// The optional members say which elements are open. Elements are matched by local name, without
// the namespace prefix. A walker serves one document, since the heading and the offset are not
// reset between walks.
class DocxWalker {
 public:
  IngestResult<std::vector<DocumentChunk>> walk(std::string_view xml) {
    XmlPullReader reader(xml);
    for (;;) {
      auto more = reader.next();
      if (!more) return std::unexpected(IngestError::parser("docx xml: " + more.error()));
      if (!*more) break;
      const XmlEvent& e = reader.event();
      switch (e.kind) {
        case XmlEventKind::Start: start(e.local_name); break;
        case XmlEventKind::Empty: empty(e); break;
        case XmlEventKind::End: end(e.local_name); break;
        case XmlEventKind::Text:
          // Text outside a t element of a run, such as white space between tags, is dropped.
          if (in_text_) run_text_.append(e.text);
          break;
        case XmlEventKind::Reference:
          // The reader reports references apart from text, so "a&amp;b" arrives as three events
          // that are put together again in the run.
          if (in_text_) run_text_ += resolve_entity_ref(e.text);
          break;
      }
    }
    return chunk_sections(std::move(sections_));
  }

 private:
  struct Para {
    std::string text;
    std::optional<std::string> style;
    std::size_t start = 0;
    bool list_item = false;
  };
  struct Table {
    std::vector<std::vector<std::string>> rows;
    std::size_t start = 0;
  };

  void start(std::string_view name) {
    if (name == "p") {
      para_ = Para{.start = offset_};
    } else if (name == "r") {
      run_text_.clear();
      bold_ = italic_ = false;
      in_run_ = true;
    } else if (name == "t") {
      in_text_ = in_run_;
    } else if (name == "tbl") {
      table_ = Table{.start = offset_};
    } else if (name == "tr") {
      row_.emplace();
    } else if (name == "tc") {
      cell_.emplace();
    }
  }

  void empty(const XmlEvent& e) {
    const std::string_view name = e.local_name;
    if (name == "b") {
      if (in_run_) bold_ = true;
    } else if (name == "i") {
      if (in_run_) italic_ = true;
    } else if (name == "br") {
      if (in_run_) run_text_ += '\n';
    } else if (name == "tab") {
      if (in_run_) run_text_ += '\t';
    } else if (name == "numPr") {
      if (para_) para_->list_item = true;
    } else if (name == "pStyle") {
      if (!para_) return;
      for (const auto& a : e.attributes)
        if (a.local_name == "val") para_->style = util::text::utf8_lossy(a.raw_value);
    }
  }

  void end(std::string_view name) {
    if (name == "t") {
      in_text_ = false;
    } else if (name == "r") {
      end_run();
    } else if (name == "numPr") {
      // numPr is noticed at its end tag when it has children and in empty() when it has none; both
      // mark the paragraph as a list item.
      if (para_) para_->list_item = true;
    } else if (name == "p") {
      end_paragraph();
    } else if (name == "tc") {
      if (row_ && cell_) row_->push_back(std::move(*cell_));
      // Moving the value out leaves the optional engaged. Without the reset, a paragraph after the
      // cell would be added to it instead of becoming a section.
      cell_.reset();
    } else if (name == "tr") {
      if (table_ && row_) table_->rows.push_back(std::move(*row_));
      row_.reset();
    } else if (name == "tbl") {
      end_table();
    }
  }

  void end_run() {
    if (para_ && !run_text_.empty()) {
      // A run of white space gets no markers, since emphasis around blanks alone is not valid
      // Markdown.
      if (trim_ws(run_text_).empty()) {
        para_->text += run_text_;
      } else {
        const std::string_view t(run_text_);
        std::size_t lead = 0;
        while (lead < t.size() && is_ascii_ws(t[lead])) ++lead;
        std::size_t stop = t.size();
        while (stop > lead && is_ascii_ws(t[stop - 1])) --stop;
        // Markers must touch the words to work as emphasis, so the blanks at both ends stay
        // outside: a bold run " note " becomes " **note** ".
        const std::string_view marker = marker_for(bold_, italic_);
        para_->text.append(t.substr(0, lead));
        para_->text.append(marker);
        para_->text.append(t.substr(lead, stop - lead));
        para_->text.append(marker);
        para_->text.append(t.substr(stop));
      }
    }
    run_text_.clear();
    bold_ = italic_ = false;
    in_run_ = false;
  }

  // Takes off the one byte that end_paragraph adds as a separator: a first paragraph of 5 bytes
  // moves offset_ to 6 and ends at 5. The zero check prevents unsigned wrap-around for a table
  // that closes before a paragraph has.
  std::size_t end_offset() const { return offset_ > 0 ? offset_ - 1 : 0; }

  void end_paragraph() {
    if (!para_) return;
    Para p = std::move(*para_);
    para_.reset();
    // Offsets count paragraph text with its emphasis markers, not bytes of the XML. The "- " and
    // "#" prefixes added below are not counted, so a section's text can be longer than its byte
    // range. An empty paragraph still advances the offset by one.
    offset_ = p.start + p.text.size() + 1;
    const std::string_view raw_trimmed = trim_end_ws(p.text);
    std::string text = p.list_item ? "- " + std::string(raw_trimmed) : std::string(raw_trimmed);
    if (trim_ws(text).empty()) return;
    // The cell is tested before the style, so a heading style inside a table neither makes a
    // section nor changes the current heading. Several paragraphs in one cell are joined with a
    // space.
    if (cell_) {
      if (!cell_->empty()) *cell_ += ' ';
      *cell_ += text;
      return;
    }
    DocumentChunk section{.byte_start = p.start, .byte_end = end_offset()};
    if (p.style && is_heading_style(*p.style)) {
      // Set before section.heading is filled, so a heading section carries its own text as its
      // heading. Sections after it keep that heading until the next one. "Scope" in style Heading2
      // gives the text "## Scope" and the heading "Scope".
      heading_ = std::string(raw_trimmed);
      section.text = std::string(static_cast<std::size_t>(heading_level(*p.style)), '#') + " " + *heading_;
    } else {
      section.text = std::move(text);
    }
    section.heading = heading_;
    sections_.push_back(std::move(section));
  }

  void end_table() {
    if (!table_) return;
    Table t = std::move(*table_);
    table_.reset();
    std::size_t columns = 0;
    // The widest row sets the column count and shorter rows are filled with blank cells. A table
    // without cells produces no section.
    for (const auto& row : t.rows) columns = std::max(columns, row.size());
    if (columns == 0) return;
    std::string text;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      text += '|';
      for (std::size_t c = 0; c < columns; ++c) {
        const std::string cell = c < t.rows[r].size() ? safe_cell(t.rows[r][c]) : std::string();
        text += ' ';
        text += cell.empty() ? std::string(" ") : cell;
        text += " |";
      }
      text += '\n';
      // Markdown needs a separator line under the header, so the first row serves as one. Rows {a,
      // b} and {c} give "| a | b |", "| --- | --- |" and "| c |   |".
      if (r == 0) {
        text += '|';
        for (std::size_t c = 0; c < columns; ++c) text += " --- |";
        text += '\n';
      }
    }
    sections_.push_back(DocumentChunk{.text = std::string(trim_end_ws(text)),
                                      .heading = heading_,
                                      .byte_start = t.start,
                                      .byte_end = end_offset()});
  }

  std::optional<Para> para_;
  std::string run_text_;
  bool bold_ = false;
  bool italic_ = false;
  bool in_run_ = false;
  bool in_text_ = false;
  std::optional<Table> table_;
  std::optional<std::vector<std::string>> row_;
  // While this is set, finished paragraphs are collected here instead of becoming sections.
  std::optional<std::string> cell_;
  std::optional<std::string> heading_;
  // Where the next paragraph begins in the running count of paragraph text; end_paragraph is what
  // advances it.
  std::size_t offset_ = 0;
  std::vector<DocumentChunk> sections_;
};

}  // namespace

bool is_heading_style(std::string_view style) { return style.starts_with("Heading") || style == "Title"; }

// Maps a style to 1 to 6 "#" marks: Title gives 1, Heading3 gives 3, Heading0 is raised to 1 and
// Heading9 lowered to 6. A suffix that is missing or not a number gives 2.
int heading_level(std::string_view style) {
  if (style == "Title") return 1;
  while (style.starts_with("Heading")) style.remove_prefix(7);
  if (style.empty()) return 2;
  // std::from_chars accepts no leading plus sign, so one is removed first.
  if (style.front() == '+') style.remove_prefix(1);
  if (style.empty()) return 2;
  std::uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(style.data(), style.data() + style.size(), n);
  // The pointer check refuses trailing characters, as in Heading2a; a number too large for 64 bits
  // reports an error and also ends up at level 2.
  if (ec != std::errc() || ptr != style.data() + style.size()) return 2;
  if (n == 0) return 1;
  return n > 6 ? 6 : static_cast<int>(n);
}

std::string resolve_entity_ref(std::string_view name) {
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  // Whatever cannot be resolved is returned as it was written, so an unknown name stays visible in
  // the text. "#x41" is read in base 16 as 65 and gives "A".
  const std::string written = fmt::format("&{};", name);
  if (!name.starts_with('#')) return written;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits.starts_with('x')) {
    digits.remove_prefix(1);
    base = 16;
  }
  if (digits.empty()) return written;
  std::uint32_t cp = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return written;
  // Zero, surrogates and values above 0x10FFFF are not characters XML allows, so those references
  // stay as written too.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return written;
  std::string out;
  util::text::append_utf8(out, static_cast<char32_t>(cp));
  return out;
}

IngestResult<std::vector<DocumentChunk>> docx_to_markdown(std::string_view document_xml) {
  // A new walker for each call, so no heading or offset carries over from an earlier document.
  return DocxWalker().walk(document_xml);
}

IngestResult<std::vector<DocumentChunk>> docx_bytes_to_chunks(std::string_view zip_bytes, std::size_t max_xml_bytes) {
  // The limit applies to the inflated XML, not to the size of the archive.
  const std::string xml = TRY(read_document_xml(zip_bytes, max_xml_bytes));
  return docx_to_markdown(xml);
}

IngestResult<std::vector<DocumentChunk>> read_docx(const std::filesystem::path& path) {
  const std::string bytes = TRY(read_document_bytes(path));
  return docx_bytes_to_chunks(bytes);
}

}  // namespace talvora_offline_lib::pipeline::ingest
