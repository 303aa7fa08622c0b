/*
 * Builds a .docx in memory: the Document methods append WordprocessingML to one string, and pack()
 * completes that string and zips it with four constant parts. The begin and end calls append tags
 * without tracking nesting, so the caller must pair them and put runs inside paragraphs. Text and
 * format strings pass through append_xml_escaped on their way into the body. zip_parts knows
 * nothing of Word and packs whatever named parts it is given.
 */
#include "export/ooxml.hpp"

#include <zip.h>

#include <fmt/format.h>

#include <memory>

#include "util/text.hpp"

namespace talvora_offline_lib::export_::ooxml {
namespace {

constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// A part added in pack() with its own content type needs an Override here; otherwise the Default
// for its extension applies.
constexpr std::string_view kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "</Types>";

constexpr std::string_view kPackageRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>"
    "</Relationships>";

// Targets are relative to the folder of the source part, so "styles.xml" here means
// word/styles.xml.
constexpr std::string_view kDocumentRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/>"
    "</Relationships>";

// Sizes are in half-points, so 22 is 11 pt; the spacing of 160 twentieths of a point is 8 pt after
// each paragraph.
constexpr std::string_view kStyles =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/></w:rPr></w:rPrDefault>"
    "<w:pPrDefault><w:pPr><w:spacing w:after=\"160\" w:line=\"259\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
    "</w:docDefaults>"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:qFormat/>"
    "</w:style>"
    "</w:styles>";

// A4 with margins of one inch.
constexpr std::string_view kSection =
    "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
    "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" w:header=\"708\" "
    "w:footer=\"708\" w:gutter=\"0\"/></w:sectPr>";

bool allowed_in_xml(char32_t cp) {
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  return cp != 0xFFFE && cp != 0xFFFF;
}

// The schema fixes the order of the children of w:rPr: fonts, bold, italic, colour, size,
// highlight. A new property has to go in at its schema position, not simply at the end.
void append_run_properties(std::string& out, const RunFormat& f) {
  if (!f.bold && !f.italic && f.size_half_points <= 0 && f.color.empty() && f.highlight.empty() && f.font.empty()) {
    return;
  }
  out += "<w:rPr>";
  if (!f.font.empty()) {
    out += "<w:rFonts w:ascii=\"";
    append_xml_escaped(out, f.font);
    out += "\" w:hAnsi=\"";
    append_xml_escaped(out, f.font);
    out += "\"/>";
  }
  if (f.bold) out += "<w:b/><w:bCs/>";
  if (f.italic) out += "<w:i/><w:iCs/>";
  if (!f.color.empty()) {
    out += "<w:color w:val=\"";
    append_xml_escaped(out, f.color);
    out += "\"/>";
  }
  if (f.size_half_points > 0) {
    out += fmt::format("<w:sz w:val=\"{0}\"/><w:szCs w:val=\"{0}\"/>", f.size_half_points);
  }
  if (!f.highlight.empty()) {
    out += "<w:highlight w:val=\"";
    append_xml_escaped(out, f.highlight);
    out += "\"/>";
  }
  out += "</w:rPr>";
}

void append_text_element(std::string& out, std::string_view text) {
  // Without xml:space="preserve" a reader may drop spaces at the ends of the text, which would
  // join words of neighbouring runs.
  out += "<w:t xml:space=\"preserve\">";
  append_xml_escaped(out, text);
  out += "</w:t>";
}

// Drops an archive that was not closed, without writing it; this covers the early error returns of
// zip_parts.
struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

}  // namespace

void append_xml_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        // Quotes are escaped too because the same function fills attribute values, such as the
        // font name.
        case '"':
          out += "&quot;";
          break;
        default:
          if (allowed_in_xml(c)) out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A byte of 0x80 or above cannot form a character alone in UTF-8, so a decoded length of 1
    // marks ill-formed input. Scanning resumes at the very next byte, which keeps valid text after
    // a bad byte.
    const util::text::Decoded d = util::text::first_code_point(text.substr(i));
    if (d.len == 1) {
      // Ill-formed: the lead byte alone is replaced, as lossy decoding does.
      util::text::append_utf8(out, util::text::kReplacement);
    } else if (allowed_in_xml(d.cp)) {
      out.append(text.substr(i, d.len));
    }
    i += d.len;
  }
}

// Leaves w:body and w:document open; pack() closes them on a copy.
Document::Document() {
  body_.reserve(4096);
  body_ += kXmlHead;
  body_ += "<w:document xmlns:w=\"";
  body_ += kWordNs;
  body_ += "\"><w:body>";
}

void Document::begin_paragraph() { body_ += "<w:p>"; }
void Document::begin_paragraph(int left_indent_twips) {
  if (left_indent_twips == 0) return begin_paragraph();
  // Twips are twentieths of a point: 720 indents by half an inch.
  body_ += fmt::format("<w:p><w:pPr><w:ind w:left=\"{}\"/></w:pPr>", left_indent_twips);
}
void Document::end_paragraph() { body_ += "</w:p>"; }

void Document::begin_table(std::size_t columns) {
  body_ +=
      "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/><w:tblBorders>"
      "<w:top w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
      "<w:left w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
      "<w:bottom w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
      "<w:right w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
      "<w:insideH w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
      "<w:insideV w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
      "</w:tblBorders></w:tblPr><w:tblGrid>";
  for (std::size_t i = 0; i < columns; ++i) body_ += "<w:gridCol/>";
  body_ += "</w:tblGrid>";
}
void Document::end_table() { body_ += "</w:tbl>"; }
void Document::begin_row() { body_ += "<w:tr>"; }
void Document::end_row() { body_ += "</w:tr>"; }
void Document::begin_cell() { body_ += "<w:tc><w:tcPr><w:tcW w:w=\"0\" w:type=\"auto\"/></w:tcPr>"; }
void Document::end_cell() { body_ += "</w:tc>"; }

void Document::text_run(std::string_view text, const RunFormat& format) {
  body_ += "<w:r>";
  append_run_properties(body_, format);
  // A line break inside the text is a break of the run: LF, CRLF and a lone CR alike.
  std::size_t start = 0;
  // Searching byte by byte is sound because the bytes of a multi-byte UTF-8 character are all 0x80
  // or above. "a\r\nb" gives "a", one break, "b"; "a\n\nb" gives an empty text element between two
  // breaks.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    append_text_element(body_, text.substr(start, i - start));
    body_ += "<w:br/>";
    // Skips the LF of a CRLF pair, which would otherwise count as a second break.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  append_text_element(body_, text.substr(start));
  body_ += "</w:r>";
}

void Document::tab_run() { body_ += "<w:r><w:tab/></w:r>"; }
void Document::break_run() { body_ += "<w:r><w:br/></w:r>"; }

// Works on a copy of the body, so the document can be extended and packed again afterwards. The
// section properties must be the last child of w:body, hence their place just before the closing
// tags.
Result<std::string> Document::pack() const {
  std::string document;
  document.reserve(body_.size() + 256);
  document += body_;
  document += kSection;
  document += "</w:body></w:document>";
  return zip_parts({{"[Content_Types].xml", kContentTypes},
                    {"_rels/.rels", kPackageRels},
                    {"word/_rels/document.xml.rels", kDocumentRels},
                    {"word/styles.xml", kStyles},
                    {"word/document.xml", document}});
}

Result<std::string> zip_parts(std::initializer_list<ZipPart> parts) {
  zip_error_t error;
  zip_error_init(&error);
  // An empty memory source that libzip will write the finished archive into.
  std::unique_ptr<zip_source_t, SourceFree> memory(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!memory) {
    // The message belongs to the error object, so it is copied before zip_error_fini releases it.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return err(text);
  }
  // On success the archive owns a reference to the source; on failure ownership stays with
  // `memory`, which frees it.
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(memory.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return err(text);
  }
  zip_error_fini(&error);
  // The archive took the source over; keep it alive past zip_close to read the bytes back.
  zip_source_keep(memory.get());

  const auto archive_error = [&] { return err(zip_error_strerror(zip_get_error(archive.get()))); };
  for (const ZipPart& part : parts) {
    // The final 0 tells libzip not to free the buffer. The bytes are not copied here but read
    // during zip_close, so each part's data must stay alive until then.
    zip_source_t* data = zip_source_buffer(archive.get(), part.data.data(), part.data.size(), 0);
    if (!data) return archive_error();
    // libzip wants a NUL-terminated name, which a string_view does not promise.
    const std::string name(part.name);
    // Success hands `data` to the archive; after a failure it is still ours to free. With the
    // overwrite flag, a repeated name replaces the earlier entry.
    const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(data);
      return archive_error();
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // A DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day below: 0,
    // 1 and 1 give 33.
    constexpr zip_uint16_t kJan1st1980 = (1 << 5) | 1;
    constexpr zip_uint32_t kRegularFile0644 = 0100644;
    // The Unix mode sits in the upper 16 bits of the external attributes, hence the shift.
    if (zip_set_file_compression(archive.get(), i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(archive.get(), i, 0, kJan1st1980, 0) != 0 ||
        zip_file_set_external_attributes(archive.get(), i, 0, ZIP_OPSYS_UNIX, kRegularFile0644 << 16) != 0) {
      return archive_error();
    }
  }
  // Compression and writing happen here. If closing fails the archive stays open and its deleter
  // discards it; if it succeeds the handle is already freed, so the deleter must not run.
  if (zip_close(archive.get()) != 0) return archive_error();
  (void)archive.release();  // closed: nothing left to discard

  zip_stat_t st;
  zip_stat_init(&st);
  // The size is needed first, to make the output buffer exactly as long as the archive.
  if (zip_source_stat(memory.get(), &st) != 0 || zip_source_open(memory.get()) != 0) {
    return err(zip_error_strerror(zip_source_error(memory.get())));
  }
  std::string out(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t n = zip_source_read(memory.get(), out.data(), out.size());
  zip_source_close(memory.get());
  // A short read counts as a failure too, so truncated bytes are not returned as a document.
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return err(zip_error_strerror(zip_source_error(memory.get())));
  return out;
}

}  // namespace talvora_offline_lib::export_::ooxml
