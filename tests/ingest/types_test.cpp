// File kinds by extension, the error texts, and the whole-file reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "pipeline/ingest/types.hpp"
#include "support/test_support.hpp"

namespace ingest_test {
namespace {

namespace ig = talvora_offline_lib::pipeline::ingest;
using Kind = ig::DocumentKind;

TEST(DocumentKind, FromPath) {
  struct Case {
    std::string path;
    std::optional<Kind> kind;
    std::string error;  // display text when no kind
  };
  // Only the last component and its last dot count, and a trailing slash is ignored. Lower-casing
  // touches ASCII letters alone: the accented capitals in the error stay capitals. A name that
  // ends in a dot has an empty, unsupported extension, while a name whose one dot comes first has
  // none. An extension that is not valid UTF-8 is reported as no extension.
  const std::vector<Case> cases = {
      {"notes.TXT", Kind::plain_text, ""},
      {"/a/b/Report.final.PDF", Kind::pdf, ""},
      {"x.MARKDOWN", Kind::markdown, ""},
      {"x.md", Kind::markdown, ""},
      {"song.M4A", Kind::audio_or_video, ""},
      {"clip.webm", Kind::audio_or_video, ""},
      {"a.srt", Kind::srt, ""},
      {"a.VtT", Kind::vtt, ""},
      {"letter.docx", Kind::docx, ""},
      {"dir/notes.txt/", Kind::plain_text, ""},
      {"archive.tar.gz", std::nullopt, "unsupported file extension: gz"},
      {"ends-with-dot.", std::nullopt, "unsupported file extension: "},
      {"caf\xC3\xA9.D\xC3\x89J\xC3\x80", std::nullopt, "unsupported file extension: d\xC3\x89j\xC3\x80"},
      {"README", std::nullopt, "path has no extension"},
      {".notes", std::nullopt, "path has no extension"},
      {"a/b.txt/..", std::nullopt, "path has no extension"},
      {"/", std::nullopt, "path has no extension"},
      {"", std::nullopt, "path has no extension"},
      {"bad.\xFF\xFE", std::nullopt, "path has no extension"},
      {"dir.d/README", std::nullopt, "path has no extension"},
  };
  for (const auto& c : cases) {
    const auto got = ig::document_kind_from_path(c.path);
    if (c.kind) {
      // The assertion has to come before the value is read. Its message, with the call to error(),
      // is evaluated only when the assertion fails, so a good result is never asked for an error.
      ASSERT_TRUE(got) << c.path << ": " << got.error().display();
      EXPECT_EQ(*got, *c.kind) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().display(), c.error) << c.path;
    }
  }
  EXPECT_EQ(ig::mime_type(Kind::docx), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  // Media gives an empty string rather than an error, so a caller has to expect an empty type.
  EXPECT_EQ(ig::mime_type(Kind::audio_or_video), "");
}

TEST(IngestError, DisplayTexts) {
  EXPECT_EQ(ig::IngestError::scanned_pdf().display(),
            "this PDF appears to be scanned \u2014 text extraction failed. OCR is not supported.");
  EXPECT_EQ(ig::IngestError::not_utf8().display(), "file is not valid UTF-8 (only UTF-8 encoding is supported in D1)");
  EXPECT_EQ(ig::IngestError::audio_file().display(), "audio files use the transcription pipeline, not document ingest");
  // The prefix is added by the error itself; callers pass only the reason.
  EXPECT_EQ(ig::IngestError::parser("PDF has no pages").display(), "parser failed: PDF has no pages");
  // The first 27 characters end just after the colon and space. Only the quoted path and this
  // opening are fixed here, not the reason that follows.
  EXPECT_EQ(ig::IngestError::cloud_file_timeout("/x/a.pdf").display().substr(0, 27), "could not read \"/x/a.pdf\": ");
}

TEST(ReadDocument, TextEncodingsAndFailures) {
  talvora_test::TempDir dir;
  struct Case {
    std::string name, bytes;
    std::optional<std::string> text;  // none: NotUtf8
  };
  // A byte order mark is removed, and a file with nothing else is empty text, not a failure. Bytes
  // after the mark are still checked: \xC3 needs a continuation byte and "(" is none. The UTF-16
  // case passes its length, 6, because the literal would otherwise end at its first zero byte.
  const std::vector<Case> cases = {
      {"bom-only.txt", "\xEF\xBB\xBF", ""},
      {"bom.txt", "\xEF\xBB\xBFh\xC3\xA9", "h\xC3\xA9"},
      {"crlf.txt", "a\r\nb", "a\r\nb"},  // no line-ending change here
      {"utf16.txt", std::string("\xFF\xFEh\0\xE9\0", 6), std::nullopt},
      {"latin1.txt", "caf\xE9", std::nullopt},
      {"bom-then-bad.txt", "\xEF\xBB\xBF\xC3(", std::nullopt},
  };
  for (const auto& c : cases) {
    talvora_test::write_file(dir / c.name, c.bytes);
    const auto got = ig::read_document_text(dir / c.name);
    if (c.text) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.text) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind(), ig::IngestError::Kind::NotUtf8) << c.name;
    }
  }
  // The text after "io: " is the system's own wording for the failed call, so this expectation is
  // tied to the platform.
  EXPECT_EQ(ig::read_document_bytes(dir / "missing.txt").error().display(), "io: No such file or directory");
  EXPECT_EQ(ig::read_document_bytes(dir.path()).error().display(), "io: Is a directory");
}

}  // namespace
}  // namespace ingest_test
