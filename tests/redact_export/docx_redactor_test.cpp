// The DOCX redactor on small hand-made packages: matches across runs, tabs, the warnings, an
// untouched package when nothing is redacted, refused entry names, and a package with a planted
// name and address in every part that can carry one (body, deleted text, field instruction, alt
// text, comment and its author, hyperlink target, document properties), checked over every XML
// part of the copy and opened with python-docx.
#include <gtest/gtest.h>

#include <zip.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "export/ooxml.hpp"
#include "redact_export/docx_redactor.hpp"
#include "support/test_support.hpp"
#include "util/process.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace re = talvora_offline_lib::redact_export;
namespace ooxml = talvora_offline_lib::export_::ooxml;

// Binds the w, r and wp prefixes. document() and story() both put it on the root element, so the
// hand-written XML passed to them can use those prefixes without declaring them; any other prefix
// has to be declared in the fragment itself.
constexpr const char* kNs =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\"";

// pack() writes this unchanged into each package it builds, so it can list comments or property
// parts that a given test does not add. The thumbnail test splices its own entries in front of
// </Types> and compares the result byte for byte, so the closing tag has to stay last and appear
// once.
const std::string kTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/comments.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.comments+xml\"/>"
    "<Override PartName=\"/docProps/core.xml\" ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
    "<Override PartName=\"/docProps/app.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
    "</Types>";

// rId1 is what leads a reader from the package to word/document.xml. The thumbnail test adds rId7
// and rId8 to this text and expects exactly this text back, so those two ids must stay free here.
const std::string kRootRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>"
    "<Relationship Id=\"rId2\" "
    "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" "
    "Target=\"docProps/core.xml\"/>"
    "<Relationship Id=\"rId3\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties\" "
    "Target=\"docProps/app.xml\"/>"
    "</Relationships>";

// The body goes in as it stands, without escaping, so callers pass XML with references such as
// &amp; already written. Expected results are built through here too, which makes those
// comparisons cover the declaration and the root element as well.
std::string document(const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document ") + kNs + "><w:body>" +
         body + "</w:body></w:document>";
}

// A package of any parts, written with the same library the redactor reads with.
std::string zip_all(const std::vector<std::pair<std::string, std::string>>& parts) {
  // libzip reports through this object why the source or the archive could not be created. It has
  // to be initialised before the first call that takes it.
  zip_error_t error;
  zip_error_init(&error);
  // Starts from an empty memory source; together with ZIP_TRUNCATE the archive begins empty and is
  // written back into this same source, so no temporary file is needed.
  zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* z = zip_open_from_source(memory, ZIP_TRUNCATE, &error);
  EXPECT_NE(z, nullptr);
  if (!z) return {};
  // zip_close gives up the archive's reference to the source. The extra reference taken here keeps
  // the finished bytes alive so that they can be read afterwards, and the zip_source_free at the
  // end releases it.
  zip_source_keep(memory);
  for (const auto& [name, data] : parts) {
    // The last argument 0 means that libzip neither copies nor frees the data. It reads it during
    // zip_close, so the strings in `parts` must live until then, which holds because the caller
    // owns them.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    // Without the overwrite flag, adding a name a second time fails, so a test that passes a
    // duplicate entry is reported here by name.
    EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  // Compression and writing happen in this call, not when the entries are added. The size and the
  // bytes read below exist only after it has succeeded.
  EXPECT_EQ(zip_close(z), 0);
  zip_stat_t st;
  zip_stat_init(&st);
  zip_source_stat(memory, &st);
  // The buffer takes its length from the stat of the finished archive, so the single read below
  // can fetch all of it.
  std::string out(static_cast<std::size_t>(st.size), '\0');
  zip_source_open(memory);
  zip_source_read(memory, out.data(), out.size());
  zip_source_close(memory);
  zip_source_free(memory);
  return out;
}

// Writes the three base parts first and then the extras in the order given. An extra must not
// reuse one of the three base names, because zip_all refuses duplicates; a test that needs other
// content types or root relationships calls zip_all directly.
std::string pack(const std::string& doc, std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml", kTypes}, {"_rels/.rels", kRootRels}, {"word/document.xml", doc}};
  for (auto& e : extra) parts.push_back(std::move(e));
  return zip_all(parts);
}

// Every entry of an archive, by name.
std::map<std::string, std::string> entries(const std::string& bytes) {
  // Keyed by name, so two packages compare equal when their names and uncompressed contents agree,
  // whatever the entry order or compression.
  std::map<std::string, std::string> out;
  zip_error_t error;
  zip_error_init(&error);
  // The archive reads straight from the caller's bytes without a copy. That is enough because it
  // is discarded before this function returns.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  EXPECT_NE(z, nullptr);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    std::string data;
    char buf[4096];
    // zip_fread returns the number of bytes it delivered, at most 4096 here, and 0 at the end of
    // the entry. Larger parts are therefore collected over several rounds.
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) data.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
    out[zip_get_name(z, static_cast<zip_uint64_t>(i), 0)] = data;
  }
  // Drops the archive without writing anything back and releases the source that it took over when
  // it was opened.
  zip_discard(z);
  return out;
}

// Where any of `words` can still be read in a package: entry names, raw bytes, the text of each
// part with its markup removed and its references resolved, and the raw text with references
// resolved (attribute values). Written apart from the redactor's own reader on purpose.
std::string resolve_references(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A semicolon is looked for only when the current character is an ampersand. For any other
    // character the result is npos, which sends it down the plain copying path below.
    const std::size_t semi = s[i] == '&' ? s.find(';', i) : std::string_view::npos;
    // An ampersand without a semicolon close behind it is ordinary text and is copied. The
    // distance of 10 leaves room for the longest usual form: in &#x10FFFF; the semicolon is 9
    // places after the ampersand.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    const std::string name(s.substr(i + 1, semi - i - 1));
    static const std::map<std::string, std::string> named = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
    if (auto it = named.find(name); it != named.end()) {
      out += it->second;
    } else if (name.starts_with('#')) {
      const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      // Both numeric forms lead to the same code point. For &#x20; the name is #x20, so "20" is
      // read in base 16 and gives 32; for &#32; the digits "32" are read in base 10 and give 32 as
      // well, a space.
      const auto cp = static_cast<std::uint32_t>(std::stoul(name.substr(hex ? 2 : 1), nullptr, hex ? 16 : 10));
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        // Two-byte UTF-8. For &#160; the code point is 0xA0, which gives 0xC2 and then 0xA0.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        // Three-byte UTF-8, used for U+0800 and up. The block character U+2588 becomes 0xE2 0x96
        // 0x88.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      // A named reference that is not among the five of XML stays as written, ampersand and
      // semicolon included, so no text disappears from the view being searched.
      out += s.substr(i, semi - i + 1);
    }
    // Continues after the semicolon, so what was just resolved is not looked at again: &amp;#32;
    // becomes the text &#32; and not a space, just as an XML reader would give it.
    i = semi;
  }
  return out;
}

// Puts nothing in place of a tag, so text from neighbouring runs joins up: a name written as "An"
// in one run and "na Berg" in the next reads as one piece. Everything from < to its closing > is
// dropped, including the content of a CDATA section, which leftovers() still sees in the raw view.
std::string without_markup(std::string_view s) {
  std::string out;
  bool in_tag = false;
  char quote = 0;
  for (char c : s) {
    if (!in_tag) {
      if (c == '<') in_tag = true;
      else out += c;
    } else if (quote) {
      // Inside a quoted attribute value a > does not end the tag. Only the same quote character
      // that opened the value closes it, so an apostrophe within double quotes changes nothing.
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      in_tag = false;
    }
  }
  return out;
}

// Returns one line for each word and entry that still match, so an empty list is the passing
// result and a failing test prints where the text was found. The search is case-sensitive and
// looks for each word by itself, so half a name left behind is reported too.
std::vector<std::string> leftovers(const std::string& bytes, const std::vector<std::string>& words) {
  std::vector<std::string> found;
  for (const auto& [name, data] : entries(bytes)) {
    // Markup is removed before references are resolved. The other way round, a &lt; in the text
    // would turn into a real < and the text after it would be dropped as if it were a tag.
    const std::string views[] = {name, data, resolve_references(without_markup(data)), resolve_references(data)};
    for (const std::string& w : words) {
      for (const std::string& v : views) {
        if (v.find(w) != std::string::npos) {
          found.push_back(w + " in " + name);
          // One hit is enough for a word in an entry; without the break the same word would be
          // listed again for every further view that shows it.
          break;
        }
      }
    }
  }
  return found;
}

// For tests that expect success. A refusal is recorded as a failure with its message, and an empty
// result lets the test run on to its end; tests that expect a refusal call docx_redactor
// themselves to look at the error.
re::RedactedCopy redact(const std::string& bytes, std::vector<re::RedactionTarget> targets, bool labeled) {
  auto r = re::docx_redactor(bytes, targets, labeled);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : re::RedactedCopy{};
}

// The label is the word shown in a labeled marker, as in [REDACTED person], and the id is what a
// warning about this target carries. The defaults serve tests with a single target.
re::RedactionTarget target(std::string literal, std::string label = "person", std::int64_t id = 1) {
  return {std::move(literal), std::move(label), id, 0, 0};
}

// Repeated on every run in the next test, so that a run that lost its formatting during the edit
// shows up in the exact comparison.
const std::string kRPr = "<w:rPr><w:b/></w:rPr>";

TEST(DocxRedactor, NameSplitOverRunsKeepsRunProperties) {
  const std::string doc = document("<w:p><w:r>" + kRPr + "<w:t>Hi Jo</w:t></w:r><w:r>" + kRPr +
                                   "<w:t xml:space=\"preserve\">hanne </w:t></w:r><w:r>" + kRPr +
                                   "<w:t>Ray!</w:t></w:r></w:p>");
  const std::string bytes = pack(doc);
  // The runs read "Hi Jo", "hanne " and "Ray!", together "Hi Johanne Ray!", and the match covers
  // offsets 3 to 14. The whole marker goes into the run where the match starts, the middle run is
  // left empty, and the last one keeps its "!".
  auto labeled = redact(bytes, {target("Johanne Ray")}, true);
  // The count goes by matches and not by runs: three runs are edited here for one match.
  EXPECT_EQ(labeled.applied_count, 1u);
  EXPECT_EQ(entries(labeled.bytes)["word/document.xml"],
            document("<w:p><w:r>" + kRPr + "<w:t>Hi [REDACTED person]</w:t></w:r><w:r>" + kRPr +
                     "<w:t xml:space=\"preserve\"></w:t></w:r><w:r>" + kRPr + "<w:t>!</w:t></w:r></w:p>"));
  // Blocks stand for characters one to one and stay in the run of the character they replace: 2
  // for "Jo", 6 for "hanne " with its space, 3 for "Ray", 11 in all.
  auto boxes = redact(bytes, {target("Johanne Ray")}, false);
  EXPECT_NE(entries(boxes.bytes)["word/document.xml"].find("<w:t>Hi \u2588\u2588</w:t>"), std::string::npos);
  // The search text starts at the > of the tag, so a seventh block in front would fail the test.
  EXPECT_NE(entries(boxes.bytes)["word/document.xml"].find(">\u2588\u2588\u2588\u2588\u2588\u2588</w:t>"), std::string::npos);
  EXPECT_NE(entries(boxes.bytes)["word/document.xml"].find("<w:t>\u2588\u2588\u2588!</w:t>"), std::string::npos);
}

// A match across a tab or a break is cut around them (the layout elements stay); headers, footers
// and notes are redacted, so nothing warns that they are not.
TEST(DocxRedactor, TabsBreaksAndEmptyLiterals) {
  // The first paragraph puts a tab element and a break element between the words, which a literal
  // has to match as \t and \n. The second mixes Markdown asterisks with an escaped ampersand, to
  // show that only the matched part of that text changes.
  const std::string doc = document(
      "<w:p><w:r><w:t>Ann</w:t><w:tab/><w:t>Lee</w:t><w:br/><w:t>Ray</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>**x** &amp; Bo</w:t></w:r></w:p>");
  // Three targets with three outcomes: the first matches across the tab and the break, "* *" has
  // nothing left once its asterisks are stripped, and "**Bo**" is searched for as "Bo". The
  // asterisks in the document are not stripped, so **x** is still there in the result.
  auto copy = redact(pack(doc, {{"WORD/FOOTNOTES.XML", "<x/>"}}),
                     {target("Ann\tLee\nRay", "p", 4), target("* *", "p", 5), target("**Bo**", "p", 6)}, true);
  // The check has to stop the test when it fails, since the next line reads the first warning.
  ASSERT_EQ(copy.warnings.size(), 1u);
  EXPECT_EQ(copy.warnings[0], (re::RedactWarning{5, "empty_literal", "redaction text is empty after Markdown wrappers stripped"}));
  // Targets 4 and 6 match once each; the empty one, target 5, adds a warning and nothing to the
  // count.
  EXPECT_EQ(copy.applied_count, 2u);
  const std::string out = entries(copy.bytes)["word/document.xml"];
  // The marker replaces the first piece, the pieces after the tab and the break become empty
  // elements, and the tab and break stay between them in their old order.
  EXPECT_NE(out.find("<w:t>[REDACTED p]</w:t><w:tab/><w:t></w:t><w:br/><w:t></w:t>"), std::string::npos) << out;
  // The escaped ampersand in the edited text comes back escaped.
  EXPECT_NE(out.find("<w:t>**x** &amp; [REDACTED p]</w:t>"), std::string::npos) << out;
}

TEST(DocxRedactor, NoTargetsKeepsEveryEntry) {
  // The no-break space is written as a reference on purpose. Parsing the part and writing it out
  // again could turn it into the plain character, and the comparison of entries below would then
  // fail.
  const std::string doc = document("<w:p><w:r><w:t>Same &#160;text</w:t></w:r></w:p>");
  const std::string bytes = pack(doc);
  auto copy = redact(bytes, {}, false);
  EXPECT_EQ(entries(copy.bytes), entries(bytes));
  EXPECT_EQ(copy.applied_count, 0u);
}

TEST(DocxRedactor, RefusesWhatIsNotASafeDocx) {
  // rfind with position 0 tests for a prefix. What follows the prefix is the reason for the
  // failure, which these checks leave open.
  EXPECT_EQ(re::docx_redactor("plain text", {}, false).error().rfind("docx redacted export: open zip: ", 0), 0u);
  // This archive opens without trouble but holds only a.xml, so the error must come from the
  // search for the main part and not from opening the file.
  auto missing = re::docx_redactor(ooxml::zip_parts({{"a.xml", "<a/>"}}).value(), {}, false);
  EXPECT_EQ(missing.error().rfind("docx redacted export: missing word/document.xml: ", 0), 0u);
  // The target list is empty in this whole test, so names and XML are checked even when there is
  // nothing to redact.
  auto odd = re::docx_redactor(pack(document(""), {{"../evil.xml", "<a/>"}}), {}, false);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "docx redacted export: read zip entry name: refused entry name \"../evil.xml\"");
  // The part declares an entity in a document type, and the copy is refused while the XML is
  // walked.
  auto dtd = re::docx_redactor(pack("<!DOCTYPE x [<!ENTITY a \"b\">]><w:document/>"), {}, false);
  ASSERT_FALSE(dtd);
  EXPECT_EQ(dtd.error().rfind("docx redacted export: walk xml: ", 0), 0u) << dtd.error();
}

// A part that inflates past the ingest's cap is refused before it is all in memory.
TEST(DocxRedactor, InflatedSizeIsCapped) {
  // 100 << 20 is 104857600, the limit named in the message, and the added byte puts the part just
  // over it. Spaces compress to very little, so the archive itself stays small.
  const std::string big((100u << 20) + 1, ' ');
  auto bomb = re::docx_redactor(pack(document(""), {{"word/media/blank.xml", big}}), {}, false);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error(),
            "docx redacted export: read entry word/media/blank.xml: uncompressed size is over the limit of 104857600 bytes");
}

// The name and address planted in every part that can hold them.
std::string planted_package() {
  // Each paragraph covers one carrier: a name split over two runs, deleted text with its author
  // attribute, the address in a field instruction, the anchor of the comment, an image's name and
  // description, and a link whose visible text is the address.
  const std::string doc = document(
      "<w:p><w:r><w:t>Interview with Anna </w:t></w:r><w:r><w:t>Berg.</w:t></w:r></w:p>"
      "<w:p><w:del w:id=\"1\" w:author=\"Anna Berg\" w:date=\"2024-01-01T00:00:00Z\"><w:r><w:delText>Anna "
      "Berg</w:delText></w:r></w:del></w:p>"
      "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> HYPERLINK "
      "\"mailto:anna@example.org\" </w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>"
      "<w:r><w:t>write</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>"
      "<w:p><w:commentRangeStart w:id=\"0\"/><w:r><w:t>See photo</w:t></w:r><w:commentRangeEnd w:id=\"0\"/>"
      "<w:r><w:commentReference w:id=\"0\"/></w:r></w:p>"
      "<w:p><w:r><w:drawing><wp:inline><wp:extent cx=\"1\" cy=\"1\"/><wp:docPr id=\"1\" name=\"Anna Berg.png\" "
      "descr=\"Photo of Anna Berg\"/></wp:inline></w:drawing></w:r></w:p>"
      "<w:p><w:hyperlink r:id=\"rId9\"><w:r><w:t>anna@example.org</w:t></w:r></w:hyperlink></w:p>");
  // rId9 is the id used by the hyperlink in the body, so the address stands both in the link text
  // and in this target. rId8 connects the comments part, which the comment reference with id 0
  // needs.
  const std::string doc_rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId8\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments\" "
      "Target=\"comments.xml\"/>"
      "<Relationship Id=\"rId9\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
      "Target=\"mailto:anna@example.org\" TargetMode=\"External\"/></Relationships>";
  // Its id 0 matches the range and the reference in the body. The name stands in the author
  // attribute and in the middle of the comment's text, so one part tests an attribute and
  // character data together.
  const std::string comments = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:comments ") + kNs +
                               "><w:comment w:id=\"0\" w:author=\"Anna Berg\" w:initials=\"AB\"><w:p><w:r><w:t>Ask "
                               "Anna Berg first</w:t></w:r></w:p></w:comment></w:comments>";
  // The title holds the name inside a longer text, while creator and last editor are the name
  // alone. The creation date is an ordinary typed value next to them.
  const std::string core =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><cp:coreProperties "
      "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:title>Talk with Anna Berg</dc:title>"
      "<dc:creator>Anna Berg</dc:creator><cp:lastModifiedBy>Anna Berg</cp:lastModifiedBy>"
      "<dcterms:created xsi:type=\"dcterms:W3CDTF\">2024-01-01T00:00:00Z</dcterms:created></cp:coreProperties>";
  const std::string app =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Properties "
      "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\"><Company>Anna Berg "
      "Consulting</Company><Manager>Anna Berg</Manager></Properties>";
  // The custom XML part holds nothing to redact; it is there so that the package also has a part
  // without a match.
  return pack(doc, {{"word/_rels/document.xml.rels", doc_rels},
                    {"word/comments.xml", comments},
                    {"docProps/core.xml", core},
                    {"docProps/app.xml", app},
                    {"customXml/item1.xml", "<names><n>nobody</n></names>"}});
}

TEST(DocxRedactor, NoPlantedDataLeftInAnyPart) {
  const std::string bytes = planted_package();
  auto copy = redact(bytes, {target("Anna Berg", "person", 1), target("anna@example.org", "email", 2)}, false);
  // Body, deleted text and comment hold the name; field instruction and link text the address.
  EXPECT_EQ(copy.applied_count, 5u);
  // Redacted parts are edited in place: no entry may vanish, and none may be added.
  EXPECT_EQ(entries(copy.bytes).size(), entries(bytes).size());
  // The address needs a word of its own because the search is case-sensitive: "Anna" does not find
  // the lower-case "anna@".
  EXPECT_EQ(leftovers(copy.bytes, {"Anna", "Berg", "anna@"}), std::vector<std::string>{});

  // python-docx opens the copy and sees the markers in the body and nothing of the name anywhere.
  talvora_test::TempDir dir;
  const auto path = dir.path() / "copy.docx";
  talvora_test::write_file(path, copy.bytes);
  const std::string script =
      "import docx,sys\n"
      "d=docx.Document(sys.argv[1])\n"
      "cp=d.core_properties\n"
      "print('\\n'.join(p.text for p in d.paragraphs))\n"
      "print(cp.author, cp.last_modified_by, cp.title)\n";
  // The script is passed with -c, so the path arrives as sys.argv[1]. The test needs
  // /usr/bin/python3 with python-docx installed; if the import fails, the exit status stops the
  // test just below.
  auto out = tl::util::run({.program = "/usr/bin/python3", .args = {"-c", script, path.string()}},
                           {.capture_stdout = true, .capture_stderr = true});
  // The message reads stderr only when the process could be started, and the start error
  // otherwise. The test must stop here because the next lines use the output.
  ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_data : out.error());
  // Five blocks are the first run's share, "Anna " with its space; the blocks for the second run
  // follow directly.
  EXPECT_NE(out->stdout_data.find("Interview with \u2588\u2588\u2588\u2588\u2588"), std::string::npos) << out->stdout_data;
  // The script also prints author, last editor and title, so this covers the document properties
  // as python-docx reads them, besides the paragraphs.
  EXPECT_EQ(out->stdout_data.find("Anna"), std::string::npos) << out->stdout_data;
}

// The name planted one way per case, where a Word file can carry it; every case is judged over every
// entry of the copy, with both marker styles, and the copy must still read as a package.
struct Planting {
  // Printed through SCOPED_TRACE with every failure, so it has to tell the cases apart.
  const char* where;
  std::string literal;
  // Goes inside w:body, so it is finished XML using the prefixes from kNs.
  std::string body;
  // Entries added after the three base ones by pack(); their names must differ from those.
  std::vector<std::pair<std::string, std::string>> parts;
};

// The counterpart of document() for parts with another root, such as hdr or footnotes. The root is
// given without its w: prefix, and there is no w:body around the paragraphs.
std::string story(const char* root, const std::string& paragraphs) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:") + root + " " + kNs + ">" + paragraphs + "</w:" +
         root + ">";
}

TEST(DocxRedactor, TheNameIsCutWhereverItIsPlanted) {
  // A complex field is a row of runs: begin, instruction, separate, shown result, end. The cases
  // put only the instruction between these two pieces, so the name is hidden in it while the page
  // shows "write".
  const std::string field_begin = "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>";
  const std::string field_end =
      "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>write</w:t></w:r><w:r><w:fldChar "
      "w:fldCharType=\"end\"/></w:r>";
  // Author attributes are empty here so that each case tests its own spot. Some names exist only
  // in one reading: "Anna " + deleted "Lund" + inserted "Berg" gives the name once the changes are
  // accepted, and "Anna " + inserted "Lund" + deleted "Berg" gives it once they are rejected. In
  // the text box case the outer paragraph reads as the name only when the inner paragraph is left
  // out of it.
  const std::vector<Planting> cases = {
      {"deleted text split over runs", "Anna Berg",
       "<w:p><w:del w:id=\"1\" w:author=\"\"><w:r><w:delText xml:space=\"preserve\">Anna </w:delText></w:r><w:r>"
       "<w:delText>Berg</w:delText></w:r></w:del></w:p>",
       {}},
      {"field instruction split over runs", "Anna Berg",
       "<w:p>" + field_begin + "<w:r><w:instrText xml:space=\"preserve\"> HYPERLINK \"mailto:x@example.org\" \\o \"An"
       "</w:instrText></w:r><w:r><w:instrText xml:space=\"preserve\">na Berg\" </w:instrText></w:r>" + field_end + "</w:p>",
       {}},
      {"character references", "Anna Berg",
       "<w:p><w:del w:id=\"1\" w:author=\"\"><w:r><w:delText>Anna&#32;Berg</w:delText></w:r></w:del></w:p>"
       "<w:p><w:r><w:drawing><wp:inline><wp:docPr id=\"1\" name=\"x\" descr=\"Anna&#x20;Berg\"/></wp:inline>"
       "</w:drawing></w:r></w:p><w:p><w:fldSimple w:instr=\" AUTHOR Anna&#32;Berg \"><w:r><w:t>x</w:t></w:r>"
       "</w:fldSimple></w:p>",
       {{"docProps/core.xml", "<cp:coreProperties xmlns:cp=\"c\" xmlns:dc=\"d\"><dc:title>Anna&#x20;Berg</dc:title>"
                              "</cp:coreProperties>"},
        {"customXml/item1.xml", "<client><name>Anna&#32;Berg</name></client>"}}},
      {"comment split over runs", "Anna Berg", "<w:p><w:r><w:t>See</w:t></w:r></w:p>",
       {{"word/comments.xml",
         story("comments", "<w:comment w:id=\"0\" w:author=\"\"><w:p><w:r><w:t>Ask Anna</w:t></w:r><w:r><w:rPr><w:i/>"
                           "</w:rPr><w:t xml:space=\"preserve\"> Berg first</w:t></w:r></w:p></w:comment>")}}},
      {"headers, footers and notes", "Anna Berg", "<w:p><w:r><w:t>Body</w:t></w:r></w:p>",
       {{"word/header1.xml", story("hdr", "<w:p><w:r><w:t>Anna Berg</w:t></w:r></w:p>")},
        {"word/footer2.xml", story("ftr", "<w:p><w:r><w:t>An</w:t></w:r><w:r><w:t>na Berg</w:t></w:r></w:p>")},
        {"word/footnotes.xml",
         story("footnotes", "<w:footnote w:id=\"1\"><w:p><w:r><w:t>Told by Anna </w:t></w:r><w:r><w:t>Berg</w:t>"
                            "</w:r></w:p></w:footnote>")},
        {"word/endnotes.xml", story("endnotes", "<w:endnote w:id=\"1\"><w:p><w:r><w:t>Anna Berg</w:t></w:r></w:p>"
                                                "</w:endnote>")}}},
      {"custom XML and properties", "Anna Berg", "<w:p><w:r><w:t>Body</w:t></w:r></w:p>",
       {{"customXml/item1.xml", "<client><name>Anna Berg</name><note><![CDATA[for Anna Berg]]></note></client>"},
        {"docProps/custom.xml", "<Properties xmlns:vt=\"v\"><property name=\"Client\"><vt:lpwstr>Anna Berg</vt:lpwstr>"
                                "</property></Properties>"},
        {"docProps/app.xml", "<Properties xmlns:vt=\"v\"><TitlesOfParts><vt:vector><vt:lpstr>Anna Berg</vt:lpstr>"
                             "</vt:vector></TitlesOfParts></Properties>"}}},
      {"inserted text after deleted text", "Anna Berg",
       "<w:p><w:r><w:t xml:space=\"preserve\">Anna </w:t></w:r><w:del w:id=\"2\" w:author=\"\"><w:r><w:delText>Lund"
       "</w:delText></w:r></w:del><w:ins w:id=\"3\" w:author=\"\"><w:r><w:t>Berg</w:t></w:r></w:ins></w:p>"
       "<w:p><w:r><w:t xml:space=\"preserve\">Anna </w:t></w:r><w:ins w:id=\"4\" w:author=\"\"><w:r><w:t>Lund</w:t>"
       "</w:r></w:ins><w:del w:id=\"5\" w:author=\"\"><w:r><w:delText>Berg</w:delText></w:r></w:del></w:p>",
       {}},
      {"paragraph around a text box", "Anna Berg",
       "<w:p><w:r><w:t xml:space=\"preserve\">Anna </w:t></w:r><w:r><w:pict><w:txbxContent><w:p><w:r><w:t>inside</w:t>"
       "</w:r></w:p></w:txbxContent></w:pict></w:r><w:r><w:t>Berg</w:t></w:r></w:p>",
       {}},
      {"whole attribute values: alt text, content controls and custom XML", "Anna Berg",
       "<w:p><w:r><w:drawing><wp:inline><wp:docPr id=\"1\" name=\"Picture 1\" descr=\"Anna Berg\" title=\"Anna Berg\"/>"
       "</wp:inline></w:drawing></w:r></w:p><w:sdt><w:sdtPr><w:alias w:val=\"Anna Berg\"/><w:tag w:val=\"Anna Berg\"/>"
       "</w:sdtPr><w:sdtContent><w:p><w:r><w:t>x</w:t></w:r></w:p></w:sdtContent></w:sdt>"
       "<w:customXml w:element=\"client\"><w:customXmlPr><w:attr w:name=\"who\" w:val=\"Anna Berg\"/></w:customXmlPr>"
       "<w:p><w:r><w:t>y</w:t></w:r></w:p></w:customXml>",
       {{"customXml/item1.xml", "<client name=\"Anna Berg\" id=\"Anna Berg\"><n/></client>"}}},
      {"over a tab and a break", "Anna\tBerg\nAnna",
       "<w:p><w:r><w:t>Anna</w:t><w:tab/></w:r><w:r><w:t>Berg</w:t><w:br/><w:t>Anna</w:t></w:r></w:p>", {}},
  };
  for (const Planting& c : cases) {
    for (const bool labeled : {false, true}) {
      SCOPED_TRACE(std::string(c.where) + (labeled ? ", labeled" : ", blocks"));
      // Calls the redactor directly, so that a refusal stops the test at this case with its error
      // instead of continuing with an empty copy.
      auto copy = re::docx_redactor(pack(document(c.body), c.parts), {target(c.literal)}, labeled);
      ASSERT_TRUE(copy) << copy.error();
      // The two words are searched for separately because a piece can survive alone, most of all
      // in the last case, where a tab and a break stand between the parts of the match.
      EXPECT_EQ(leftovers(copy->bytes, {"Anna", "Berg"}), std::vector<std::string>{});
      // A second pass without targets serves as a reader: it must be able to open the copy, accept
      // its entry names and find the main part.
      auto again = re::docx_redactor(copy->bytes, {}, false);
      EXPECT_TRUE(again) << again.error();
    }
  }
}

// A short literal found by chance inside an identifier, a size or a date is left there (cut, it
// would make the file unreadable) and does not refuse the copy: number-like attribute values never
// change, number-like character data only when it is the literal whole. Human text is cut.
TEST(DocxRedactor, NumbersThatHoldALiteralByChanceStay) {
  // The literal 2024 sits inside the rsid 00202401 at offset 2 and inside the offset 120240 at
  // offset 1, and it is the whole of the docPr id. All three must stay, while the sentence and the
  // picture name are cut.
  const std::string doc = document(
      "<w:p w:rsidR=\"00202401\"><w:r><w:t>Met in 2024.</w:t></w:r><w:r><w:drawing><wp:anchor><wp:positionH>"
      "<wp:posOffset>120240</wp:posOffset></wp:positionH><wp:docPr id=\"2024\" name=\"Picture 2024\"/></wp:anchor>"
      "</w:drawing></w:r></w:p>");
  // Both elements keep their value in w:val, so the attribute name alone cannot decide: the
  // document variable is text and is cut even though it is all digits, the rsid is an identifier
  // and stays.
  const std::string settings = story("settings", "<w:docVars><w:docVar w:name=\"year\" w:val=\"2024\"/></w:docVars>"
                                                 "<w:rsids><w:rsidRoot w:val=\"00202401\"/></w:rsids>");
  // The creation date starts with the literal but is longer than it, so it stays. The keywords
  // element is exactly the literal and is cut.
  const std::string core = "<cp:coreProperties xmlns:cp=\"c\" xmlns:dcterms=\"t\"><dcterms:created>2024-03-01T10:00:00Z"
                           "</dcterms:created><cp:keywords>2024</cp:keywords></cp:coreProperties>";
  auto copy = redact(pack(doc, {{"word/settings.xml", settings}, {"docProps/core.xml", core}}), {target("2024", "date")}, true);
  auto parts = entries(copy.bytes);
  // Compared as a whole and not by searching, so any other change to ids, sizes or markup fails as
  // well.
  EXPECT_EQ(parts["word/document.xml"],
            document("<w:p w:rsidR=\"00202401\"><w:r><w:t>Met in [REDACTED date].</w:t></w:r><w:r><w:drawing><wp:anchor>"
                     "<wp:positionH><wp:posOffset>120240</wp:posOffset></wp:positionH><wp:docPr id=\"2024\" "
                     "name=\"Picture [REDACTED date]\"/></wp:anchor></w:drawing></w:r></w:p>"));
  EXPECT_EQ(parts["word/settings.xml"],
            story("settings", "<w:docVars><w:docVar w:name=\"year\" w:val=\"[REDACTED date]\"/></w:docVars>"
                              "<w:rsids><w:rsidRoot w:val=\"00202401\"/></w:rsids>"));
  EXPECT_EQ(parts["docProps/core.xml"],
            "<cp:coreProperties xmlns:cp=\"c\" xmlns:dcterms=\"t\"><dcterms:created>2024-03-01T10:00:00Z"
            "</dcterms:created><cp:keywords>[REDACTED date]</cp:keywords></cp:coreProperties>");
}

// A value that looks like a number (a birth date, a phone number) is text where a person wrote it:
// an image's alt text and title, a content control's tag and title, a custom-XML attribute, an
// attribute of a custom XML part. There the literal goes, also as the whole value; ids stay.
TEST(DocxRedactor, NumberLikeLiteralsLeaveTextAttributes) {
  const std::string date = "1985-04-12";
  // The date appears in a sentence, as a whole attribute value, and with spaces around it in the
  // title. The content control's id 19850412 has the same digits without hyphens and must not be
  // touched.
  const std::string doc = document(
      "<w:p><w:r><w:t>Born 1985-04-12.</w:t></w:r><w:r><w:drawing><wp:inline><wp:docPr id=\"7\" name=\"Picture 7\" "
      "descr=\"1985-04-12\" title=\" 1985-04-12 \"/></wp:inline></w:drawing></w:r></w:p>"
      "<w:sdt><w:sdtPr><w:alias w:val=\"1985-04-12\"/><w:tag w:val=\"1985-04-12\"/><w:id w:val=\"19850412\"/>"
      "</w:sdtPr><w:sdtContent><w:p><w:r><w:t>x</w:t></w:r></w:p></w:sdtContent></w:sdt>"
      "<w:customXml w:element=\"client\"><w:customXmlPr><w:attr w:name=\"born\" w:val=\"1985-04-12\"/>"
      "</w:customXmlPr><w:p><w:r><w:t>y</w:t></w:r></w:p></w:customXml>");
  // The second attribute is a longer timestamp that begins with the date. In a custom XML part
  // that is text too, so the date has to go from it.
  const std::string custom = "<client born=\"1985-04-12\" since=\"1985-04-12T00:00:00Z\"><n/></client>";
  for (const bool labeled : {false, true}) {
    auto copy = redact(pack(doc, {{"customXml/item1.xml", custom}}), {target(date, "date")}, labeled);
    EXPECT_EQ(leftovers(copy.bytes, {date}), std::vector<std::string>{}) << labeled;
    auto parts = entries(copy.bytes);
    // Only the id and the name are pinned, up to the space after them; what the description and
    // title become depends on the marker style and is covered by the search above.
    EXPECT_NE(parts["word/document.xml"].find("<wp:docPr id=\"7\" name=\"Picture 7\" "), std::string::npos);
    EXPECT_NE(parts["word/document.xml"].find("<w:id w:val=\"19850412\"/>"), std::string::npos);
  }
}

// The thumbnail is a picture of the first page: it goes with its relationship and content type,
// and a type still used by another part stays.
TEST(DocxRedactor, ThumbnailGoesWithItsRelationshipAndType) {
  // The two thumbnails are declared in different ways: the jpeg by a Default for its extension,
  // the wmf by an Override for its own part name. Both kinds of entry must be removed. The 8 is
  // the length of </Types>, which the new text replaces and repeats at its end.
  std::string types = kTypes;
  types.replace(types.find("</Types>"), 8,
                "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/><Default Extension=\"png\" "
                "ContentType=\"image/png\"/><Override PartName=\"/docProps/thumbnail.wmf\" "
                "ContentType=\"image/x-wmf\"/></Types>");
  std::string rels = kRootRels;
  // Covers two ways to write a relationship: a relative target in a self-closing element, and a
  // target from the package root in an element with a separate end tag. The 16 is the length of
  // </Relationships>.
  rels.replace(rels.find("</Relationships>"), 16,
               "<Relationship Id=\"rId7\" "
               "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail\" "
               "Target=\"docProps/thumbnail.jpeg\"/><Relationship Id=\"rId8\" "
               "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail\" "
               "Target=\"/docProps/thumbnail.wmf\"></Relationship></Relationships>");
  // Built with zip_all because pack() would write the unchanged types and relationships. The
  // jpeg's text is a separate literal so that the A is not read as part of the hex escape before
  // it. The wmf holds the name with a zero byte after each character, so its length is given: 9
  // characters, 18 bytes.
  const std::string bytes = zip_all({{"[Content_Types].xml", types},
                                     {"_rels/.rels", rels},
                                     {"word/document.xml", document("<w:p><w:r><w:t>Anna Berg</w:t></w:r></w:p>")},
                                     {"docProps/thumbnail.jpeg", "\xFF\xD8\xFF\xFE\x01\x0B" "Anna Berg\xFF\xD9"},
                                     {"docProps/thumbnail.wmf", std::string("A\0n\0n\0a\0 \0B\0e\0r\0g\0", 18)},
                                     {"word/media/image1.png", "png"}});
  auto copy = redact(bytes, {target("Anna Berg")}, true);
  auto parts = entries(copy.bytes);
  // Presence is checked by name because leftovers() searches for plain bytes and would not see the
  // name with zero bytes in between.
  EXPECT_FALSE(parts.contains("docProps/thumbnail.jpeg"));
  EXPECT_FALSE(parts.contains("docProps/thumbnail.wmf"));
  EXPECT_EQ(parts["_rels/.rels"], kRootRels);
  // No remaining entry has the jpeg extension, so its Default goes; word/media/image1.png still
  // needs the png one, so that stays.
  EXPECT_EQ(parts["[Content_Types].xml"],
            kTypes.substr(0, kTypes.find("</Types>")) +
                "<Default Extension=\"png\" ContentType=\"image/png\"/></Types>");
  EXPECT_EQ(leftovers(copy.bytes, {"Anna", "Berg"}), std::vector<std::string>{});

  // Without a redaction the copy keeps it.
  EXPECT_TRUE(entries(redact(bytes, {}, false).bytes).contains("docProps/thumbnail.jpeg"));
}

// What the redactor cannot clean refuses the copy with the entry named, never a copy with the name.
TEST(DocxRedactor, RefusesACopyThatWouldStillHoldTheName) {
  // The name in the body could be cut without trouble, so each refusal below is due to the one
  // entry added to it.
  const std::string doc = document("<w:p><w:r><w:t>Anna Berg</w:t></w:r></w:p>");
  // Four spots that are not edited: the bytes of an image, a UTF-16 part, an XML comment, and an
  // entry's own name. The UTF-16 text needs its length given because of its zero bytes: 2 for the
  // byte order mark and 32 for the 16 characters of the element.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"word/media/image1.png", "\x89PNG tEXt Author Anna Berg"},
      {"customXml/item2.xml", std::string("\xFF\xFE<\0n\0>\0A\0n\0n\0a\0 \0B\0e\0r\0g\0<\0/\0n\0>\0", 34)},
      {"word/glossary/document.xml", "<w:glossaryDocument " + std::string(kNs) + "><!-- Anna Berg --></w:glossaryDocument>"},
      {"word/media/Anna Berg.png", "png"},
  };
  for (const auto& [name, data] : cases) {
    auto copy = re::docx_redactor(pack(doc, {{name, data}}), {target("Anna Berg")}, false);
    ASSERT_FALSE(copy) << name;
    // Compares the full message, so the entry that caused the refusal must be the one named.
    EXPECT_EQ(copy.error(), "docx redacted export: " + name +
                                " still holds text that is to be redacted and it cannot be removed there, so no copy "
                                "was made");
  }
}

// A Word file as python-docx writes it, then edited to hold the name split over runs, in deleted
// text, in a field instruction, in a comment, behind a character reference, in custom XML and in the
// thumbnail, and in runs that read as the name only once a deletion between them is accepted (no
// text of the part holds it; the paragraph as Word shows it does): no entry of the copy holds it,
// judged in Python as well, and python-docx opens the copy.
TEST(DocxRedactor, PythonDocxFileWithTheNameEverywhere) {
  talvora_test::TempDir dir;
  const auto source = dir.path() / "source.docx";
  const auto copy_path = dir.path() / "copy.docx";
  // python-docx saves a plain file into memory, and the script copies it entry by entry, changing
  // some on the way. The lookahead in the pattern keeps the match from starting in an earlier
  // paragraph than the one with PLANT. The replacement is a lambda because the planted field
  // contains a backslash, which re.sub would treat as an escape in a replacement given as bytes.
  // The comments part also needs its content type and relationship, or it would not belong to the
  // document.
  const std::string build = R"PY(
import docx, io, re, sys, zipfile
d = docx.Document()
p = d.add_paragraph()
p.add_run('Interview with An')
p.add_run('na Berg').bold = True
d.add_paragraph('PLANT')
d.core_properties.author = 'Anna Berg'
d.core_properties.title = 'Talk with Anna Berg'
raw = io.BytesIO()
d.save(raw)
planted = (b'<w:p><w:del w:id="1" w:author="Anna Berg" w:date="2024-01-01T00:00:00Z"><w:r><w:delText xml:space="preserve">Anna </w:delText></w:r>'
           b'<w:r><w:delText>Berg</w:delText></w:r></w:del></w:p>'
           b'<w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText xml:space="preserve"> HYPERLINK "https://example.org/" \\o "Anna</w:instrText></w:r>'
           b'<w:r><w:instrText xml:space="preserve"> Berg" </w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r>'
           b'<w:r><w:t>site</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>'
           b'<w:p><w:commentRangeStart w:id="0"/><w:r><w:t>Met Anna&#32;Berg today</w:t></w:r><w:commentRangeEnd w:id="0"/>'
           b'<w:r><w:commentReference w:id="0"/></w:r></w:p>'
           b'<w:p><w:r><w:t>Saw An</w:t></w:r><w:del w:id="2" w:author="Editor" w:date="2024-01-01T00:00:00Z"><w:r><w:delText>xx</w:delText></w:r></w:del>'
           b'<w:r><w:t xml:space="preserve">na Berg leave</w:t></w:r></w:p>')
comments = (b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            b'<w:comments xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
            b'<w:comment w:id="0" w:author="Anna Berg" w:initials="AB"><w:p><w:r><w:t>Ask Ann</w:t></w:r>'
            b'<w:r><w:t xml:space="preserve">a Berg</w:t></w:r></w:p></w:comment></w:comments>')
src = zipfile.ZipFile(raw)
out = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)
for item in src.infolist():
    data = src.read(item.filename)
    if item.filename == 'word/document.xml':
        data = re.sub(rb'<w:p>(?:(?!</w:p>).)*PLANT.*?</w:p>', lambda m: planted, data, flags=re.S)
    elif item.filename == '[Content_Types].xml':
        data = data.replace(b'</Types>', b'<Override PartName="/word/comments.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.comments+xml"/></Types>')
    elif item.filename == 'word/_rels/document.xml.rels':
        data = data.replace(b'</Relationships>', b'<Relationship Id="rId99" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments" Target="comments.xml"/></Relationships>')
    elif item.filename == 'customXml/item1.xml':
        data = b'<?xml version="1.0"?><client><name>Anna&#x20;Berg</name></client>'
    elif item.filename == 'docProps/thumbnail.jpeg':
        data = b'\xff\xd8\xff\xfe\x00\x0bAnna Berg\xff\xd9'
    out.writestr(item, data)
out.writestr('word/comments.xml', comments)
out.close()
)PY";
  // Repeats the four views of leftovers() with Python's own zip, regex and HTML tools, so a
  // mistake in the C++ helpers would not hide a remaining name. It prints a LEFT line for each
  // hit, then the sorted entry names, then the paragraphs joined with |, which the checks below
  // use to find paragraph borders.
  const std::string judge = R"PY(
import docx, html, re, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
for name in z.namelist():
    data = z.read(name)
    text = data.decode('utf-8', 'replace')
    for view in (name, text, html.unescape(re.sub(r'<[^>]*>', '', text)), html.unescape(text)):
        for word in ('Anna', 'Berg'):
            if word in view:
                print('LEFT', word, 'in', name)
print('entries', ' '.join(sorted(z.namelist())))
d = docx.Document(sys.argv[1])
print('body', '|'.join(p.text for p in d.paragraphs))
)PY";
  // Uses EXPECT because the lambda returns a value, and ASSERT works only in functions returning
  // void. After a failed start it returns an empty string, so the positive searches below fail
  // too.
  const auto python = [&](const std::string& script, const std::filesystem::path& path) {
    auto out = tl::util::run({.program = "/usr/bin/python3", .args = {"-c", script, path.string()}},
                             {.capture_stdout = true, .capture_stderr = true});
    EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_data : out.error());
    return out ? out->stdout_data : std::string();
  };
  // The result of this step is the file written at the given path; the script prints nothing that
  // is needed.
  python(build, source);
  const std::string bytes = talvora_test::read_file(source);
  ASSERT_FALSE(leftovers(bytes, {"Anna"}).empty());  // the plants are there to begin with

  // Labeled, so that the judge's output can be compared with readable markers.
  auto copy = redact(bytes, {target("Anna Berg")}, true);
  EXPECT_EQ(leftovers(copy.bytes, {"Anna", "Berg"}), std::vector<std::string>{});
  talvora_test::write_file(copy_path, copy.bytes);
  const std::string seen = python(judge, copy_path);
  EXPECT_EQ(seen.find("LEFT"), std::string::npos) << seen;
  // The judge prints the entry names, so this shows that the thumbnail entry is gone from the
  // copy.
  EXPECT_EQ(seen.find("thumbnail"), std::string::npos) << seen;
  // The name was split as "An" and a bold "na Berg". The | right after the marker shows that
  // nothing of the second run is left at the end of the paragraph.
  EXPECT_NE(seen.find("body Interview with [REDACTED person]|"), std::string::npos) << seen;
  EXPECT_NE(seen.find("|Met [REDACTED person] today"), std::string::npos) << seen;
  // The runs were "Saw An", a deleted "xx" and "na Berg leave". The marker stands in the first run
  // and only " leave" remains of the last one.
  EXPECT_NE(seen.find("|Saw [REDACTED person] leave"), std::string::npos) << seen;
}

}  // namespace
