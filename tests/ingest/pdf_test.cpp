// The PDF reader on PDFs written at test time: page numbers and offsets, ligatures, the scanned
// test, and damaged files.
#include <gtest/gtest.h>

#include "pipeline/ingest/parsers/readers.hpp"
#include "support/document_fixtures.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"

namespace ingest_test {
namespace {

namespace ig = talvora_offline_lib::pipeline::ingest;

const std::string kLine = "The quarterly numbers look better than we expected.";  // over 30 characters

TEST(PdfReader, PagesParagraphsAndOffsets) {
  talvora_test::TempDir dir;
  // Page 2 is empty. Paragraphs of four lines are long enough not to be merged.
  const std::string para1 = kLine + "\n" + kLine + "\n" + kLine + "\n" + kLine;
  const std::string para2 = "Second paragraph of " "of" "\x80" "ce notes,\n" + kLine + "\n" + kLine + "\n" + kLine + "\n" + kLine;
  const std::string page3 = "Third page:\n" + kLine + "\n" + kLine + "\n" + kLine + "\n" + kLine;
  const auto pdf = talvora_test::make_text_pdf({para1 + "\n\n" + para2, "", page3});
  talvora_test::write_file(dir / "a.pdf", pdf);

  const auto pages = ig::extract_pdf_pages(pdf);
  ASSERT_TRUE(pages) << pages.error();
  ASSERT_EQ(pages->size(), 3u);
  // The extractor gives the ligature as one character; the reader spells it out.
  EXPECT_NE((*pages)[0].find("of\uFB01ce"), std::string::npos) << (*pages)[0];

  const auto chunks = ig::read_pdf(dir / "a.pdf");
  ASSERT_TRUE(chunks) << chunks.error().display();
  ASSERT_EQ(chunks->size(), 3u) << (*pages)[0] << "|" << (*pages)[1] << "|" << (*pages)[2];
  EXPECT_EQ((*chunks)[0].text, para1);
  EXPECT_EQ((*chunks)[0].page, 1u);
  EXPECT_EQ((*chunks)[0].byte_start, 0u);
  EXPECT_EQ((*chunks)[0].byte_end, para1.size());
  EXPECT_EQ((*chunks)[1].text, "Second paragraph of office notes,\n" + kLine + "\n" + kLine + "\n" + kLine + "\n" + kLine);
  EXPECT_EQ((*chunks)[1].page, 1u);
  EXPECT_EQ((*chunks)[2].text, page3);
  EXPECT_EQ((*chunks)[2].page, 3u);
  // The base of page 3: page 1's prepared text (ligature spelled out: one byte longer), its
  // separator, the empty page 2 and its separator.
  const std::size_t page1_len = (*pages)[0].size() - std::string("\uFB01").size() + 2;
  EXPECT_EQ((*chunks)[2].byte_start, page1_len + 1 + (*pages)[1].size() + 1);
  for (const auto& c : *chunks) {
    EXPECT_FALSE(c.heading);
    EXPECT_EQ(c.start_seconds, 0.0f);
  }
}

TEST(PdfReader, ScannedTest) {
  const std::string thirty(30, 'x'), twenty_nine = std::string(29, 'x') + " \t\u00A0\u3000\f";
  struct Case {
    std::vector<std::string> pages;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{thirty}, true},
      {{twenty_nine}, false},
      {{thirty, "", ""}, false},  // three pages need two text pages
      {{thirty, "", thirty}, true},
      {{thirty, thirty, "", ""}, true},  // four need two
      {{thirty, "", "", ""}, false},
      {{thirty, ""}, true},  // two need one
  };
  for (const auto& c : cases) {
    const auto got = ig::pdf_pages_to_chunks(c.pages);
    EXPECT_EQ(got.has_value(), c.accepted) << c.pages.size() << " pages";
    if (!c.accepted && !got) {
      EXPECT_EQ(got.error(), ig::IngestError::scanned_pdf());
    }
  }
  EXPECT_EQ(ig::pdf_pages_to_chunks({}).error().display(), "parser failed: PDF has no pages");
}

TEST(PdfReader, ImageOnlyAndDamagedFilesAreRefused) {
  talvora_test::TempDir dir;
  talvora_test::write_file(dir / "scan.pdf", talvora_test::make_image_pdf(2));
  EXPECT_EQ(ig::read_pdf(dir / "scan.pdf").error().display(),
            "this PDF appears to be scanned \u2014 text extraction failed. OCR is not supported.");

  const std::string good = talvora_test::make_text_pdf({kLine});
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"truncated.pdf", good.substr(0, good.size() / 3)},
      {"garbage.pdf", std::string(4096, '\x07') + "not a pdf at all"},
      {"empty.pdf", ""},
      {"header-only.pdf", "%PDF-1.7\n%%EOF\n"},
  };
  for (const auto& [name, bytes] : bad) {
    talvora_test::write_file(dir / name, bytes);
    const auto got = ig::read_pdf(dir / name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().kind(), ig::IngestError::Kind::Parser) << name;
    EXPECT_EQ(got.error().display().rfind("parser failed: poppler: ", 0), 0u) << got.error().display();
    EXPECT_GT(got.error().display().size(), std::string("parser failed: poppler: ").size()) << name;
  }
}

// The PDF library runs in a child process: a document that crashes it, keeps it busy past the time
// limit or swells it past the memory limit fails with a sentence, and this process goes on (the
// next document reads normally). The markers make the child fail that way (test hooks, on only
// through the environment).
TEST(PdfReader, AnExtractorThatCrashesHangsOrSwellsFailsOnlyThatDocument) {
  talvora_test::EnvGuard hooks("TALVORA_PDF_TEXT_TEST_HOOKS", "1");
  const std::string good = talvora_test::make_text_pdf({kLine});
  const ig::PdfLimits small_memory{.memory_mb = 256};
  const ig::PdfLimits short_time{.time = std::chrono::seconds(2)};
  const struct {
    const char* marker;
    ig::PdfLimits limits;
    std::string error;
  } cases[] = {
      {"%talvora-test-abort", {}, "poppler: text extraction stopped with signal 6 (SIGABRT) on this document"},
      {"%talvora-test-hang", short_time, "poppler: text extraction took longer than 2 s and was stopped"},
      {"%talvora-test-grow", small_memory, "poppler: text extraction needed more than 256 MB of memory and was stopped"},
  };
  for (const auto& c : cases) {
    const auto pages = ig::extract_pdf_pages(good + c.marker + "\n", c.limits);
    ASSERT_FALSE(pages) << c.marker;
    EXPECT_EQ(pages.error(), c.error);
  }

  // Through the reader, the failure is the document's parse error.
  talvora_test::TempDir dir;
  talvora_test::write_file(dir / "crash.pdf", good + "%talvora-test-abort\n");
  EXPECT_EQ(ig::read_pdf(dir / "crash.pdf").error().display(),
            "parser failed: poppler: text extraction stopped with signal 6 (SIGABRT) on this document");

  const auto fine = ig::extract_pdf_pages(good, small_memory);
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->size(), 1u);
  EXPECT_NE(fine->front().find(kLine), std::string::npos);
}

// What a child hands back is held to the text cap, like any document job.
TEST(PdfReader, TextPastTheCapIsRefused) {
  const auto pdf = talvora_test::make_text_pdf({kLine + "\n" + kLine, kLine});
  const auto pages = ig::extract_pdf_pages(pdf, {.max_text_bytes = 64});
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error(), "poppler: the document holds more than 64 bytes of text, the most one document job holds");
}

}  // namespace
}  // namespace ingest_test
