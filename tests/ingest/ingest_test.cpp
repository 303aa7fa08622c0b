// The ingest entry: kinds, readers, speaker names, and what is refused before the file is opened.
#include <gtest/gtest.h>

#include "pipeline/ingest/ingest.hpp"
#include "support/document_fixtures.hpp"
#include "support/test_support.hpp"

namespace ingest_test {
namespace {

namespace ig = talvora_offline_lib::pipeline::ingest;

TEST(ParseDocument, EveryKind) {
  talvora_test::TempDir dir;
  talvora_test::write_file(dir / "a.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  talvora_test::write_file(dir / "a.vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\nHi\n");
  talvora_test::write_file(dir / "a.md", "# Head\r\rBody\r");
  talvora_test::write_file(dir / "a.txt", "Line one\r\rLine two\r");
  talvora_test::write_file(dir / "a.pdf",
                           talvora_test::make_text_pdf({"A page with more than thirty characters of text."}));
  talvora_test::write_docx(dir / "a.docx", "<w:p><w:r><w:t>Word text</w:t></w:r></w:p>");
  talvora_test::write_file(dir / "empty.txt", "");

  struct Case {
    std::string file, mime, speaker;
    bool is_document;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"a.srt", "text/srt", "Speaker", false, {"Hi"}},
      {"a.vtt", "text/vtt", "Speaker", false, {"Hi"}},
      // Markdown is read as it is: its carriage returns are not line feeds to the chunker.
      {"a.md", "text/markdown", "Author", true, {"# Head", "Body"}},
      {"a.txt", "text/plain", "Author", true, {"Line one\n\nLine two"}},
      {"a.pdf", "application/pdf", "Author", true, {"A page with more than thirty characters of text."}},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "Author", true,
       {"Word text"}},
      {"empty.txt", "text/plain", "Author", true, {}},
  };
  for (const auto& c : cases) {
    const auto got = ig::parse_document(dir / c.file);
    ASSERT_TRUE(got) << c.file << ": " << got.error().display();
    EXPECT_EQ(got->mime_type, c.mime) << c.file;
    EXPECT_EQ(got->speaker_name, c.speaker) << c.file;
    EXPECT_EQ(got->is_document, c.is_document) << c.file;
    std::vector<std::string> texts;
    for (const auto& chunk : got->chunks) texts.push_back(chunk.text);
    EXPECT_EQ(texts, c.texts) << c.file;
  }
}

TEST(ParseDocument, RefusedWithoutOpeningTheFile) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/nowhere/talk.mp3", "audio files use the transcription pipeline, not document ingest"},
      {"/nowhere/README", "path has no extension"},
      {"/nowhere/sheet.xlsx", "unsupported file extension: xlsx"},
      {"/nowhere/notes.txt", "io: No such file or directory"},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(ig::parse_document(path).error().display(), text) << path;
}

}  // namespace
}  // namespace ingest_test
