// The ingest entry: kinds, readers, speaker names, and what is refused before the file is opened.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "pipeline/ingest/ingest.hpp"
#include "support/document_fixtures.hpp"
#include "support/forked.hpp"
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
  // An empty text file is still a document: it parses and yields no chunks, not an error.
  talvora_test::write_file(dir / "empty.txt", "");

  struct Case {
    std::string file, mime, speaker;
    bool is_document;
    std::vector<std::string> texts;
  };
  // Subtitle files are not documents and their speaker is "Speaker"; the other kinds get "Author".
  // In the plain text file the carriage returns do become line feeds, and its two short lines end
  // up in one chunk with a blank line between them.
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
  // Opening a file under /nowhere ends in the io message. The first three cases show another
  // message, so their paths alone settled them; the last has a supported extension and does get as
  // far as the file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/nowhere/talk.mp3", "audio files use the transcription pipeline, not document ingest"},
      {"/nowhere/README", "path has no extension"},
      {"/nowhere/sheet.xlsx", "unsupported file extension: xlsx"},
      {"/nowhere/notes.txt", "io: No such file or directory"},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(ig::parse_document(path).error().display(), text) << path;
}

}  // namespace
// One field of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a field from matching a longer name that starts the same way. stol skips the
    // blanks before the number and stops at the unit, so "VmRSS:   5120 kB" gives 5120. A field
    // that is not found gives -1.
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The full size is reserved at once, since results run to tens of megabytes and gradual growth
// would copy them again and again.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// Files past what one document job holds are refused with a sentence, and the refusal costs a
// bounded amount of memory: the parse runs in a child whose peak resident size is measured from
// just before it.
TEST(ParseDocument, OversizedDocumentsAreRefusedInBoundedMemory) {
  talvora_test::TempDir dir;
  // One cue is 51 bytes, so a million make about 51 MB, well over the limit of 16777216 bytes (16
  // MiB).
  talvora_test::write_file(dir / "million.srt", repeated("1\n00:00:01,000 --> 00:00:02,000\nHello there, all.\n\n", 1'000'000));
  talvora_test::write_file(dir / "one-line.srt", "1\n00:00:01,000 --> 00:00:02,000\n" + std::string(50u << 20, 'a') + "\n");
  // The shifts run from left to right: 50 MiB divided by 32 is 1638400 lines, and at 22 bytes each
  // that is about 36 MB.
  talvora_test::write_file(dir / "big.txt", repeated("A line of plain text.\n", 50u << 20 >> 5));
  talvora_test::write_file(dir / "big.md", repeated("# Heading\n\nBody text.\n\n", 2'000'000));
  // Under the size cap, over the count caps.
  talvora_test::write_file(dir / "many.srt", repeated("00:00:01,000 --> 00:00:02,000\nHi\n\n", 60'000));
  talvora_test::write_file(dir / "many.vtt", "WEBVTT\n\n" + repeated("00:01.000 --> 00:02.000\nHi\n\n", 60'000));
  talvora_test::write_file(dir / "many.txt", repeated("a\n\n", 250'000));

  const std::string too_large = "parser failed: the file is larger than 16777216 bytes, the most a text document may hold";
  const std::string too_many = "parser failed: the document gives more than 50000 sections, the most one document job holds";
  const std::pair<const char*, std::string> cases[] = {
      {"million.srt", too_large}, {"one-line.srt", too_large}, {"big.txt", too_large}, {"big.md", too_large},
      {"many.srt", too_many},     {"many.vtt", too_many},      {"many.txt", too_many},
  };
  for (const auto& [file, expected] : cases) {
    const auto path = dir / file;
    // A child for each file gives each parse its own peak; in one process an earlier large file
    // would hide the growth of a later one.
    const auto child = talvora_test::run_forked([&] {
      // The temporary stream closes at the end of this statement, so the reset has reached the
      // kernel before VmRSS is read.
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current size
      const long before = status_kb("VmRSS");
      const auto parsed = ig::parse_document(path);
      // Peak less starting size, turned from kB into whole MB. It is taken before anything is
      // printed.
      const long grown_mb = (status_kb("VmHWM") - before) / 1024;
      std::printf("%s\n%ld\n", parsed ? "parsed" : parsed.error().display().c_str(), grown_mb);
      std::fflush(stdout);  // the child ends without flushing
    });
    ASSERT_TRUE(child.exited() && child.exit_code() == 0) << file << ": " << child.out;
    std::istringstream out(child.out);
    std::string text;
    // The value stays -1 if the child's output ends after its first line, and the check for at
    // least 0 then fails.
    long grown_mb = -1;
    std::getline(out, text);
    out >> grown_mb;
    EXPECT_EQ(text, expected) << file;
    EXPECT_GE(grown_mb, 0) << file;
    // 160 MB is ten times the size limit, but close to or below what holding the larger inputs a
    // few times over would take.
    EXPECT_LT(grown_mb, 160) << file << " grew the process by " << grown_mb << " MB";
  }
}

}  // namespace ingest_test
