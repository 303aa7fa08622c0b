/*
 * Builds PDF, ZIP and DOCX fixtures from code. For PDFs, page operators are made first and
 * assemble_pdf then wraps them in numbered objects and an offset table. Ordinary archives go
 * through write_zip and libzip, but the bomb writes its ZIP records by hand, which lets it repeat
 * one compressed block and declare a false size. Failed libzip calls are thrown as runtime_error.
 */
#include "support/document_fixtures.hpp"

#include <zip.h>
#include <zlib.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace talvora_test {
namespace {

// Parentheses delimit a PDF string and the backslash escapes, so "a(b" has to become "a\(b" or the
// string would not close where it should.
std::string pdf_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Td moves relative to the previous line, and an empty line takes a larger step. "A\n\nB" puts A
// at 740, moves to 710 for the empty line and draws B at 696.
std::string text_content(const std::string& page) {
  std::string ops = "BT /F1 12 Tf 72 740 Td\n";
  std::size_t from = 0;
  bool first = true;
  // Equality is let in so that text ending in a newline still yields its last, empty line; the
  // break below then ends the loop.
  while (from <= page.size()) {
    const auto nl = page.find('\n', from);
    const std::string line = page.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    if (!first) ops += line.empty() ? "0 -30 Td\n" : "0 -14 Td\n";
    first = false;
    if (!line.empty()) ops += "(" + pdf_escape(line) + ") Tj\n";
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return ops + "ET\n";
}

std::string assemble_pdf(const std::vector<std::string>& contents) {
  std::vector<std::string> objects;
  std::string kids;
  const std::size_t n = contents.size();
  // Objects 1 to 4 are shared, then each page takes two numbers: two pages are objects 5 and 7,
  // with their contents in 6 and 8. The loop below must push them in that order.
  for (std::size_t i = 0; i < n; ++i) kids += fmt::format("{} 0 R ", 5 + 2 * i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
  objects.push_back(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Type /Encoding /BaseEncoding "
      "/WinAnsiEncoding /Differences [128 /fi] >> /ToUnicode 4 0 R >>");
  // Code 0x80 reads as the ligature character itself, as in PDFs made by typesetting programs.
  const std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Ligature def "
      "1 begincodespacerange <00> <FF> endcodespacerange 1 beginbfchar <80> <FB01> endbfchar "
      "endcmap CMapName currentdict /CMap defineresource pop end end";
  // The extra one counts the newline before endstream.
  objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", cmap.size() + 1, cmap));
  for (std::size_t i = 0; i < n; ++i) {
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents {} "
        "0 R >>",
        6 + 2 * i));
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", contents[i].size(), contents[i]));
  }
  // The bytes above 127 in the second line mark the file as binary for tools that would otherwise
  // treat it as text.
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it is the byte position where "N 0 obj" starts, as
    // the xref table needs.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Each entry must be exactly 20 bytes, including the space before the newline, because readers
  // find entries by multiplication.
  for (std::size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return out;
}

// Low byte first, as ZIP stores its numbers: 0x0102 is written as 02 01.
void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string make_text_pdf(const std::vector<std::string>& pages) {
  std::vector<std::string> contents;
  // An empty page gets an empty content stream, without even the text operators.
  for (const auto& page : pages) contents.push_back(page.empty() ? std::string() : text_content(page));
  return assemble_pdf(contents);
}

std::string make_image_pdf(int pages) {
  // A 4 x 4 grey-scale inline image scaled up on the page.
  const std::string image = "q 200 0 0 200 72 500 cm\nBI /W 4 /H 4 /CS /G /BPC 8 ID\n" +
                            std::string("\x10\x40\x80\xC0\x20\x50\x90\xD0\x30\x60\xA0\xE0\x40\x70\xB0\xF0", 16) +
                            "\nEI\nQ\n";
  // Every page has the same picture and no text operators, so there is no text to extract.
  return assemble_pdf(std::vector<std::string>(static_cast<std::size_t>(pages), image));
}

void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) throw std::runtime_error(fmt::format("zip_open {}: {}", path.string(), error));
  for (const auto& [name, content] : entries) {
    // libzip copies nothing until zip_close: keep the bytes alive through a heap copy it frees.
    void* copy = std::malloc(content.size() + 1);
    // One byte more than needed was asked for, so an empty entry does not rest on what malloc(0)
    // returns.
    std::memcpy(copy, content.data(), content.size());
    // The final 1 hands the copy to libzip, which frees it along with the source.
    zip_source_t* src = zip_source_buffer(z, copy, content.size(), 1);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      // A source belongs to the archive only once it has been added; after a failed add it is
      // still ours to free.
      if (src) zip_source_free(src);
      zip_discard(z);
      throw std::runtime_error("zip_file_add " + name);
    }
  }
  if (zip_close(z) != 0) {
    // The message belongs to the archive, so it is copied before zip_discard frees it. A failed
    // zip_close leaves the archive open.
    const std::string why = zip_strerror(z);
    zip_discard(z);
    throw std::runtime_error("zip_close: " + why);
  }
}

std::string docx_document_xml(std::string_view body) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
             "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>") +
         std::string(body) + "</w:body></w:document>";
}

void write_docx(const std::filesystem::path& path, std::string_view body) {
  write_zip(path, {{"[Content_Types].xml",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
                    "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"xml\" "
                    "ContentType=\"application/xml\"/></Types>"},
                   {"word/document.xml", docx_document_xml(body)}});
}

// The size is rounded down to whole blocks. The 37-byte unit fits 28339 times into 1 MiB, giving a
// block of 1048543 bytes, so a total of 10000000 becomes 9 blocks, or 9436887 bytes. A total below
// one block gives no copies at all.
std::string make_docx_bomb(std::size_t total, bool lying_header) {
  const std::string unit = "<w:p><w:r><w:t>bomb</w:t></w:r></w:p>";
  std::string block;
  while (block.size() + unit.size() <= (1u << 20)) block += unit;
  if (total % block.size() != 0) total -= total % block.size();
  const std::size_t repeats = total / block.size();

  // One raw deflate stream for the block, ending on a byte boundary without a final block, so copies
  // of it can follow one another; a final empty block closes the whole.
  z_stream zs{};
  // Negative window bits give raw deflate without the zlib header and trailer, which is the form a
  // ZIP entry holds.
  if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // Room to spare lets a single deflate call take the whole block and finish its flush.
  std::string piece(compressBound(block.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(block.data());
  zs.avail_in = static_cast<uInt>(block.size());
  zs.next_out = reinterpret_cast<Bytef*>(piece.data());
  zs.avail_out = static_cast<uInt>(piece.size());
  // A full flush also forgets the earlier data, so no copy refers back beyond its own start and
  // each one expands to the same block.
  if (deflate(&zs, Z_FULL_FLUSH) != Z_OK) throw std::runtime_error("deflate");
  piece.resize(piece.size() - zs.avail_out);
  deflateEnd(&zs);
  // The length is given because the text contains a zero byte, which would otherwise end it.
  const std::string final_block("\x03\x00", 2);

  const uLong block_crc = crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
  uLong crc = 0;
  // Combines checksums by length, so the expanded data never has to exist in memory. Zero is the
  // checksum of no data.
  for (std::size_t i = 0; i < repeats; ++i) crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(block.size()));

  const std::string name = "word/document.xml";
  const auto compressed = static_cast<std::uint32_t>(piece.size() * repeats + final_block.size());
  // Both headers below carry this figure. When lying, they say 1000 bytes while the stream still
  // expands to the full total, so a reader that trusts the header is caught out.
  const auto declared = static_cast<std::uint32_t>(lying_header ? 1000 : total);
  std::string zip;
  // The fields are positional: changing the width or order of one shifts all that follow. The
  // central record further down must repeat the same checksum, sizes and name.
  put32(zip, 0x04034b50);
  put16(zip, 20);
  put16(zip, 0);
  put16(zip, 8);
  put16(zip, 0);
  put16(zip, 0x21);
  put32(zip, static_cast<std::uint32_t>(crc));
  put32(zip, compressed);
  put32(zip, declared);
  put16(zip, static_cast<std::uint16_t>(name.size()));
  put16(zip, 0);
  zip += name;
  zip.reserve(zip.size() + compressed + 200);
  for (std::size_t i = 0; i < repeats; ++i) zip += piece;
  zip += final_block;
  // Noted before the central record is written, since the closing record has to point back to it.
  const auto central = static_cast<std::uint32_t>(zip.size());
  put32(zip, 0x02014b50);
  put16(zip, 20);
  put16(zip, 20);
  put16(zip, 0);
  put16(zip, 8);
  put16(zip, 0);
  put16(zip, 0x21);
  put32(zip, static_cast<std::uint32_t>(crc));
  put32(zip, compressed);
  put32(zip, declared);
  put16(zip, static_cast<std::uint16_t>(name.size()));
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, 0);
  put32(zip, 0);
  put32(zip, 0);
  zip += name;
  // Measured after the name, which is part of the record, and before the closing record, which is
  // not.
  const auto central_size = static_cast<std::uint32_t>(zip.size() - central);
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, 1);
  put16(zip, 1);
  put32(zip, central_size);
  put32(zip, central);
  put16(zip, 0);
  return zip;
}

}  // namespace talvora_test
