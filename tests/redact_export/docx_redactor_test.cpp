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

constexpr const char* kNs =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\"";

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

std::string document(const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document ") + kNs + "><w:body>" +
         body + "</w:body></w:document>";
}

std::string pack(const std::string& doc, std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml", kTypes}, {"_rels/.rels", kRootRels}, {"word/document.xml", doc}};
  for (auto& e : extra) parts.push_back(std::move(e));
  // zip_parts takes a fixed list; build through it one package shape at a time.
  std::vector<ooxml::ZipPart> views;
  for (const auto& [n, d] : parts) views.push_back({n, d});
  auto bytes = [&]() -> tl::Result<std::string> {
    switch (views.size()) {
      case 3: return ooxml::zip_parts({views[0], views[1], views[2]});
      case 4: return ooxml::zip_parts({views[0], views[1], views[2], views[3]});
      case 8: return ooxml::zip_parts({views[0], views[1], views[2], views[3], views[4], views[5], views[6], views[7]});
      default: return tl::err(std::string("unsupported part count"));
    }
  }();
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : std::string();
}

// Every entry of an archive, by name.
std::map<std::string, std::string> entries(const std::string& bytes) {
  std::map<std::string, std::string> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  EXPECT_NE(z, nullptr);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    std::string data;
    char buf[4096];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) data.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
    out[zip_get_name(z, static_cast<zip_uint64_t>(i), 0)] = data;
  }
  zip_discard(z);
  return out;
}

re::RedactedCopy redact(const std::string& bytes, std::vector<re::RedactionTarget> targets, bool labeled) {
  auto r = re::docx_redactor(bytes, targets, labeled);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : re::RedactedCopy{};
}

re::RedactionTarget target(std::string literal, std::string label = "person", std::int64_t id = 1) {
  return {std::move(literal), std::move(label), id, 0, 0};
}

const std::string kRPr = "<w:rPr><w:b/></w:rPr>";

TEST(DocxRedactor, NameSplitOverRunsKeepsRunProperties) {
  const std::string doc = document("<w:p><w:r>" + kRPr + "<w:t>Hi Jo</w:t></w:r><w:r>" + kRPr +
                                   "<w:t xml:space=\"preserve\">hanne </w:t></w:r><w:r>" + kRPr +
                                   "<w:t>Ray!</w:t></w:r></w:p>");
  const std::string bytes = pack(doc);
  auto labeled = redact(bytes, {target("Johanne Ray")}, true);
  EXPECT_EQ(labeled.applied_count, 1u);
  EXPECT_EQ(entries(labeled.bytes)["word/document.xml"],
            document("<w:p><w:r>" + kRPr + "<w:t>Hi [REDACTED person]</w:t></w:r><w:r>" + kRPr +
                     "<w:t xml:space=\"preserve\"></w:t></w:r><w:r>" + kRPr + "<w:t>!</w:t></w:r></w:p>"));
  auto boxes = redact(bytes, {target("Johanne Ray")}, false);
  EXPECT_NE(entries(boxes.bytes)["word/document.xml"].find("<w:t>Hi \u2588\u2588</w:t>"), std::string::npos);
  EXPECT_NE(entries(boxes.bytes)["word/document.xml"].find(">\u2588\u2588\u2588\u2588\u2588\u2588</w:t>"), std::string::npos);
  EXPECT_NE(entries(boxes.bytes)["word/document.xml"].find("<w:t>\u2588\u2588\u2588!</w:t>"), std::string::npos);
}

TEST(DocxRedactor, WarningsForTabsEmptyLiteralsAndUnscannedParts) {
  const std::string doc = document(
      "<w:p><w:r><w:t>Ann</w:t><w:tab/><w:t>Lee</w:t></w:r></w:p><w:p><w:r><w:t>**x** &amp; Bo</w:t></w:r></w:p>");
  auto copy = redact(pack(doc, {{"WORD/FOOTNOTES.XML", "<x/>"}}), {target("Ann\tLee", "p", 4), target("* *", "p", 5), target("**Bo**", "p", 6)}, true);
  ASSERT_EQ(copy.warnings.size(), 4u);
  EXPECT_EQ(copy.warnings[0].kind, "spans_tab_or_break");
  EXPECT_EQ(copy.warnings[1], (re::RedactWarning{4, "not_found", "literal \"Ann\\tLee\" not found in any paragraph of word/document.xml"}));
  EXPECT_EQ(copy.warnings[2].kind, "empty_literal");
  EXPECT_EQ(copy.warnings[3], (re::RedactWarning{0, "unscanned_parts",
                                                 "DOCX contains headers/footers/footnotes \u2014 those parts are NOT redacted in R2 (planned follow-up)"}));
  // The escaped ampersand in the edited text comes back escaped.
  EXPECT_NE(entries(copy.bytes)["word/document.xml"].find("<w:t>**x** &amp; [REDACTED p]</w:t>"), std::string::npos);
}

TEST(DocxRedactor, NoTargetsKeepsEveryEntry) {
  const std::string doc = document("<w:p><w:r><w:t>Same &#160;text</w:t></w:r></w:p>");
  const std::string bytes = pack(doc);
  auto copy = redact(bytes, {}, false);
  EXPECT_EQ(entries(copy.bytes), entries(bytes));
  EXPECT_EQ(copy.applied_count, 0u);
}

TEST(DocxRedactor, RefusesWhatIsNotASafeDocx) {
  EXPECT_EQ(re::docx_redactor("plain text", {}, false).error().rfind("docx redacted export: open zip: ", 0), 0u);
  auto missing = re::docx_redactor(ooxml::zip_parts({{"a.xml", "<a/>"}}).value(), {}, false);
  EXPECT_EQ(missing.error().rfind("docx redacted export: missing word/document.xml: ", 0), 0u);
  auto odd = re::docx_redactor(pack(document(""), {{"../evil.xml", "<a/>"}}), {}, false);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "docx redacted export: read zip entry name: refused entry name \"../evil.xml\"");
  auto dtd = re::docx_redactor(pack("<!DOCTYPE x [<!ENTITY a \"b\">]><w:document/>"), {}, false);
  ASSERT_FALSE(dtd);
  EXPECT_EQ(dtd.error().rfind("docx redacted export: walk xml: ", 0), 0u) << dtd.error();
}

// A part that inflates past the ingest's cap is refused before it is all in memory.
TEST(DocxRedactor, InflatedSizeIsCapped) {
  const std::string big((100u << 20) + 1, ' ');
  auto bomb = re::docx_redactor(pack(document(""), {{"word/media/blank.xml", big}}), {}, false);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error(),
            "docx redacted export: read entry word/media/blank.xml: uncompressed size is over the limit of 104857600 bytes");
}

// The name and address planted in every part that can hold them.
std::string planted_package() {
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
  const std::string doc_rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId8\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments\" "
      "Target=\"comments.xml\"/>"
      "<Relationship Id=\"rId9\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
      "Target=\"mailto:anna@example.org\" TargetMode=\"External\"/></Relationships>";
  const std::string comments = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:comments ") + kNs +
                               "><w:comment w:id=\"0\" w:author=\"Anna Berg\" w:initials=\"AB\"><w:p><w:r><w:t>Ask "
                               "Anna Berg first</w:t></w:r></w:p></w:comment></w:comments>";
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
  return pack(doc, {{"word/_rels/document.xml.rels", doc_rels},
                    {"word/comments.xml", comments},
                    {"docProps/core.xml", core},
                    {"docProps/app.xml", app},
                    {"customXml/item1.xml", "<names><n>nobody</n></names>"}});
}

TEST(DocxRedactor, NoPlantedDataLeftInAnyPart) {
  const std::string bytes = planted_package();
  auto copy = redact(bytes, {target("Anna Berg", "person", 1), target("anna@example.org", "email", 2)}, false);
  EXPECT_EQ(copy.applied_count, 2u);
  const auto parts = entries(copy.bytes);
  EXPECT_EQ(parts.size(), entries(bytes).size());
  for (const auto& [name, data] : parts) {
    for (const char* planted : {"Anna", "Berg", "anna@"}) {
      EXPECT_EQ(data.find(planted), std::string::npos) << planted << " left in " << name << ": " << data;
    }
  }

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
  auto out = tl::util::run({.program = "/usr/bin/python3", .args = {"-c", script, path.string()}},
                           {.capture_stdout = true, .capture_stderr = true});
  ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_data : out.error());
  EXPECT_NE(out->stdout_data.find("Interview with \u2588\u2588\u2588\u2588\u2588"), std::string::npos) << out->stdout_data;
  EXPECT_EQ(out->stdout_data.find("Anna"), std::string::npos) << out->stdout_data;
}

}  // namespace
