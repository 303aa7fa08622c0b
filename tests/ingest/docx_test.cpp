// The DOCX reader: Markdown-flavoured sections from word/document.xml, the XML reader's refusals,
// and archives that are damaged, incomplete or far too large once inflated.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>

#include "pipeline/ingest/parsers/readers.hpp"
#include "pipeline/ingest/parsers/xml_pull.hpp"
#include "support/document_fixtures.hpp"
#include "support/test_support.hpp"

namespace ingest_test {
namespace {

namespace ig = talvora_offline_lib::pipeline::ingest;
using talvora_test::docx_document_xml;

// The inner string goes in as raw XML, so callers can nest runs, breaks or stray elements. Empty
// properties leave out the whole w:pPr element.
std::string para(std::string_view inner, std::string_view props = "") {
  std::string p = "<w:p>";
  if (!props.empty()) p += "<w:pPr>" + std::string(props) + "</w:pPr>";
  return p + std::string(inner) + "</w:p>";
}
// The text is not escaped, which lets a case put character references into the document; a bare
// ampersand or angle bracket would change the XML itself.
std::string run(std::string_view text, std::string_view props = "") {
  std::string r = "<w:r>";
  if (!props.empty()) r += "<w:rPr>" + std::string(props) + "</w:rPr>";
  return r + "<w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r>";
}
std::string styled(std::string_view style, std::string_view text) {
  return para(run(text), "<w:pStyle w:val=\"" + std::string(style) + "\"/>");
}

// A refusal is recorded as a test failure and then gives an empty list, so the calling test goes
// on. A document without sections gives an empty list too; the recorded failure tells the two
// apart.
std::vector<std::string> texts(const std::string& body) {
  auto got = ig::docx_to_markdown(docx_document_xml(body));
  EXPECT_TRUE(got) << (got ? "" : got.error().display());
  std::vector<std::string> out;
  if (got)
    for (const auto& c : *got) out.push_back(c.text);
  return out;
}

TEST(DocxSections, HeadingsRunsListsAndReferences) {
  // Every paragraph is long enough (200 bytes) not to be merged, so each shows on its own.
  const std::string pad(200, '.');
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  // Spaces at the edges of an emphasised run move outside the markers, and a run of nothing but
  // spaces gets none. The mere presence of the bold element counts, whatever its value. Among the
  // references, the five predefined names and valid numbers are decoded; nbsp, which XML does not
  // define, stays as written, and so do 0 and D800, which XML does not allow as characters.
  const std::vector<Case> cases = {
      {"emphasis", para(run("plain ") + run(" bold ", "<w:b/>") + run("it", "<w:i/>") + run("both", "<w:b/><w:i/>") +
                        run("   ", "<w:b/>") + run(pad)),
       {"plain  **bold** *it****both***   " + pad}},
      {"bold switched off still counts", para(run("x", "<w:b w:val=\"0\"/>") + run(pad)), {"**x**" + pad}},
      {"list items", para(run("Item" + pad), "<w:numPr><w:ilvl w:val=\"0\"/></w:numPr>") +
                         para("", "<w:numPr/>"),
       {"- Item" + pad, "- "}},
      {"breaks and tabs", para("<w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:tab/><w:t>c" + pad + "</w:t></w:r>"),
       {"a\nb\tc" + pad}},
      {"references", para(run("&amp;&lt;&gt;&quot;&apos; caf&#233; &#x1F600; &nbsp; &#0; &#xD800;" + pad)),
       {"&<>\"' caf\u00e9 \U0001F600 &nbsp; &#0; &#xD800;" + pad}},
      {"text outside runs is ignored", para("<w:t>stray</w:t>" + run(pad)), {pad}},
      {"blank paragraphs make nothing", para(run("   ")) + para("") + "<w:p/>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(c.body), c.want) << c.name;
}

// A heading labels itself and what follows it until the next heading. The trailing space of
// "Results " is trimmed from both the section text and the label.
TEST(DocxSections, HeadingStylesAndLevels) {
  auto got = ig::docx_to_markdown(docx_document_xml(styled("Heading2", "Results ") + para(run("after")) +
                                                    styled("Title", "Doc") + para(run("more"))));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].text, "## Results");
  EXPECT_EQ((*got)[0].heading, "Results");
  EXPECT_EQ((*got)[1].text, "after");  // short, but a heading is never absorbed
  EXPECT_EQ((*got)[1].heading, "Results");
  EXPECT_EQ((*got)[2].text, "# Doc");
  EXPECT_EQ((*got)[2].heading, "Doc");
  EXPECT_EQ((*got)[3].text, "more");
  EXPECT_EQ((*got)[3].heading, "Doc");
  // Offsets count the raw paragraph texts joined with line feeds: "Results " (8) then "after".
  EXPECT_EQ((*got)[0].byte_start, 0u);
  // The end is 8 rather than 7 because the trimmed space still counts in the raw text. The joining
  // line feed takes byte 8, so the next section starts at 9.
  EXPECT_EQ((*got)[0].byte_end, 8u);
  EXPECT_EQ((*got)[1].byte_start, 9u);
  EXPECT_EQ((*got)[1].byte_end, 14u);

  // The number after the prefix is held between 1 and 6, so 9 gives 6 and 0 gives 1. Where no
  // unsigned number can be read, as with nothing, "x" or "-1", the level is 2. A plus sign is
  // accepted, and a repeated prefix is skipped.
  const std::vector<std::pair<std::string, int>> levels = {
      {"Heading9", 6}, {"Heading0", 1}, {"Heading", 2}, {"Title", 1}, {"Heading3", 3}, {"HeadingHeading4", 4},
      {"Heading+5", 5}, {"Headingx", 2}, {"Heading-1", 2}};
  for (const auto& [style, level] : levels) {
    EXPECT_TRUE(ig::is_heading_style(style)) << style;
    EXPECT_EQ(ig::heading_level(style), level) << style;
  }
  // Case matters: a lower-case h is enough to make the style an ordinary one.
  EXPECT_FALSE(ig::is_heading_style("heading1"));
  EXPECT_FALSE(ig::is_heading_style("Subtitle"));
}

TEST(DocxSections, Tables) {
  auto cell = [](std::string inner) { return "<w:tc>" + inner + "</w:tc>"; };
  const std::string table = "<w:tbl><w:tr>" + cell(para(run("a"))) + cell(para(run("b"))) + "</w:tr><w:tr>" +
                            cell(para(run("c"))) + cell(para("")) + "</w:tr></w:tbl>";
  // The first row becomes the header and the separator line follows it. The empty cell is written
  // as one space inside the usual padding, hence three spaces.
  EXPECT_EQ(texts(table), std::vector<std::string>{"| a | b |\n| --- | --- |\n| c |   |"});

  // The header row has one cell and the next row two, so the header is filled up to the wider row.
  // The pipe is escaped because a bare one would start a new column, and the two paragraphs are
  // joined with a space because a table row has to stay on one line.
  const std::string two = "<w:tbl><w:tr>" + cell(para(run("x|y")) + para(run("second"))) + "</w:tr><w:tr>" +
                          cell(para(run("1"))) + cell(para(run("2"))) + "</w:tr></w:tbl>";
  EXPECT_EQ(texts(two), std::vector<std::string>{"| x\\|y second |   |\n| --- | --- |\n| 1 | 2 |"});
  EXPECT_EQ(texts("<w:tbl></w:tbl>"), std::vector<std::string>{});
}

TEST(DocxXml, RefusesWhatItDoesNotRead) {
  struct Case {
    const char* name;
    std::string xml;
    std::string error_start;
  };
  // Byte positions count from zero. The XML declaration takes 21 bytes, so the DOCTYPE starts at
  // 21; the document and paragraph start tags take 12 and 5, so the wrong end tag starts at 17.
  const std::vector<Case> cases = {
      {"doctype with an entity",
       "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY e \"EXPANDED\">]><w:document><w:p><w:r><w:t>&e;</w:t></w:r>"
       "</w:p></w:document>",
       "parser failed: docx xml: DOCTYPE is not allowed (byte 21)"},
      {"mismatched end tag", "<w:document><w:p></w:r></w:document>",
       "parser failed: docx xml: end tag </w:r> does not match start tag <w:p> (byte 17)"},
      {"unclosed element", "<w:document><w:p>", "parser failed: docx xml: unclosed element <w:p>"},
      {"unterminated reference", "<w:document>&amp</w:document>", "parser failed: docx xml: unterminated reference"},
      {"broken attribute", "<w:document a=b/>", "parser failed: docx xml: malformed attribute value"},
  };
  for (const auto& c : cases) {
    const auto got = ig::docx_to_markdown(c.xml);
    ASSERT_FALSE(got) << c.name;
    // Searching backwards from position 0 is a prefix test, so a case may leave out the tail of
    // its message.
    EXPECT_EQ(got.error().display().rfind(c.error_start, 0), 0u) << c.name << ": " << got.error().display();
  }
  // An undefined entity is never expanded: it stays in the text as written.
  EXPECT_EQ(texts(para(run("&e; and &unknown;"))), std::vector<std::string>{"&e; and &unknown;"});

  // Events carry local names, raw attribute values and byte offsets; comments and CDATA as expected.
  ig::XmlPullReader reader("<?xml?><!-- c --><a:x k:v=\"1&amp;2\"><![CDATA[<raw>]]></a:x>");
  std::vector<std::string> seen;
  // next() has three outcomes: an error, true with an event ready to read, or false at the end of
  // the document.
  for (;;) {
    auto more = reader.next();
    ASSERT_TRUE(more) << more.error();
    if (!*more) break;
    const auto& e = reader.event();
    std::string line = std::to_string(e.offset) + ":" + std::string(e.local_name) + std::string(e.text);
    for (const auto& a : e.attributes) line += " " + std::string(a.local_name) + "=" + std::string(a.raw_value);
    seen.push_back(line);
  }
  // The declaration (7 bytes) and the comment (10) give no event but count in the offsets, so the
  // element starts at 17. Its start tag takes 19 bytes, which puts the CDATA at 36, and that takes
  // 17, which puts the end tag at 53. The attribute value keeps its reference undecoded.
  EXPECT_EQ(seen, (std::vector<std::string>{"17:x v=1&amp;2", "36:<raw>", "53:x"}));
}

TEST(DocxArchive, DamagedOrIncompleteArchives) {
  talvora_test::TempDir dir;
  talvora_test::write_docx(dir / "ok.docx", para(run("Hello")));
  auto ok = ig::read_docx(dir / "ok.docx");
  ASSERT_TRUE(ok) << ok.error().display();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].text, "Hello");

  // A readable zip without the main part and a file that is no zip at all fail at different steps,
  // and the message names the step.
  talvora_test::write_zip(dir / "nodoc.docx", {{"word/other.xml", "<x/>"}});
  EXPECT_EQ(ig::read_docx(dir / "nodoc.docx").error().display(),
            "parser failed: docx missing document.xml: No such file");
  talvora_test::write_file(dir / "plain.docx", "this is not a zip archive");
  EXPECT_EQ(ig::read_docx(dir / "plain.docx").error().display(), "parser failed: docx zip: Not a zip archive");
  // The start tag takes 12 bytes and "caf" three, so the stray byte sits at 15. It is refused, not
  // converted from Latin-1.
  talvora_test::write_zip(dir / "latin1.docx", {{"word/document.xml", "<w:document>caf\xE9</w:document>"}});
  EXPECT_EQ(ig::read_docx(dir / "latin1.docx").error().display(),
            "parser failed: docx read document.xml: invalid UTF-8 at byte 15");
}

// A main part that inflates to about 1 GB is refused once the cap is passed, whether the archive
// states the size honestly or claims 1000 bytes; memory stays near the cap.
TEST(DocxArchive, InflationIsCapped) {
  // The peak so far (the test program with its libraries loaded) is the baseline the bombs add to.
  rusage before{};
  // ru_maxrss is the process's high-water mark, in kB on Linux, and does not fall again when
  // memory is freed.
  getrusage(RUSAGE_SELF, &before);
  for (const bool lying : {false, true}) {
    const std::string bomb = talvora_test::make_docx_bomb(std::size_t{1} << 30, lying);
    // The compressed input has to stay small, or it would itself weigh on the memory measured
    // below.
    ASSERT_LT(bomb.size(), 4u << 20);
    const auto started = std::chrono::steady_clock::now();
    const auto got = ig::docx_bytes_to_chunks(bomb);
    ASSERT_FALSE(got) << "lying=" << lying;
    // The limit is 100 MiB. A claimed size of 1000 bytes lies below it, so that refusal has to
    // come from counting what is really inflated.
    EXPECT_EQ(got.error().display(),
              "parser failed: docx read document.xml: uncompressed size is over the limit of 104857600 bytes")
        << "lying=" << lying;
    // Diagnostic only (not a pass condition): how long the refusal took.
    RecordProperty(lying ? "lying_ms" : "honest_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started)
                                        .count()));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Growth of the peak resident memory in kB: the cap (100 MiB) and its growth slack, far below the
  // inflated 1 GB.
  RecordProperty("baseline_kb", static_cast<int>(before.ru_maxrss));
  RecordProperty("peak_kb", static_cast<int>(usage.ru_maxrss));
  // One check after the loop serves both archives, as the peak keeps the higher of the two. The
  // bound is 500 MiB, under half of what one archive would inflate to.
  EXPECT_LT(usage.ru_maxrss - before.ru_maxrss, 500L * 1024);
}

}  // namespace
}  // namespace ingest_test
