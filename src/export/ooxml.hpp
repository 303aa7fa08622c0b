#pragma once
// A small word-processing document writer: paragraphs of formatted runs, written straight into the
// XML of the document part and packed with the other package parts into the bytes of a .docx file.
//
//   ooxml::Document doc;
//   doc.begin_paragraph();
//   doc.text_run("Title", {.bold = true, .size_half_points = 36});
//   doc.end_paragraph();
//   std::string bytes = TRY(doc.pack());
//
// Texts are UTF-8. Whatever XML 1.0 cannot carry is dropped (control characters other than tab,
// U+FFFE, U+FFFF), ill-formed UTF-8 becomes U+FFFD, and line breaks inside a text run (LF, CRLF or
// CR) become line breaks of the run, so every document that comes out opens.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace talvora_offline_lib::export_::ooxml {

struct RunFormat {
  bool bold = false;             // with its complex-script twin
  bool italic = false;           // with its complex-script twin
  int size_half_points = 0;      // 0: the default size; else with its complex-script twin
  std::string_view color;        // six hexadecimal digits, or empty for none
  std::string_view highlight;    // a highlighter colour name ("yellow", "green", ...), or empty
  std::string_view font;         // the font of the ASCII and high-ANSI slots, or empty for the default
};

class Document {
 public:
  Document();

  void begin_paragraph();
  // A paragraph indented from the left by `left_indent_twips` (none when 0).
  void begin_paragraph(int left_indent_twips);
  void end_paragraph();
  // A table of `columns` grid columns with single borders; rows hold cells, cells hold paragraphs
  // (a cell must hold at least one).
  void begin_table(std::size_t columns);
  void end_table();
  void begin_row();
  void end_row();
  void begin_cell();
  void end_cell();
  // One run holding `text` (an empty text gives an empty run).
  void text_run(std::string_view text, const RunFormat& format = {});
  // One run holding one tab, or one line break of the default (text-wrapping) type.
  void tab_run();
  void break_run();

  // The .docx bytes: content types, package and document relationships, styles and the document.
  // Errors are the zip library's texts.
  Result<std::string> pack() const;

  // The document part as it stands (for checks).
  const std::string& body_xml() const { return body_; }

 private:
  std::string body_;
};

// Appends `text` escaped for XML character data or attribute values, dropping what XML 1.0 cannot
// carry (control characters other than tab, line feed and carriage return; U+FFFE; U+FFFF) and
// turning ill-formed UTF-8 into U+FFFD.
void append_xml_escaped(std::string& out, std::string_view text);

// Packs named parts into zip bytes, deflated, in the given order, with fixed times (1980-01-01) so
// equal documents give equal bytes. Errors are the zip library's texts.
struct ZipPart {
  std::string_view name;
  std::string_view data;
};
Result<std::string> zip_parts(std::initializer_list<ZipPart> parts);

}  // namespace talvora_offline_lib::export_::ooxml
