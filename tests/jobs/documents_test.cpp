// Document and subtitle files as jobs.
#include <gtest/gtest.h>

#include "jobs/documents.hpp"
#include "jobs_test_util.hpp"

namespace jobs_test {
namespace {

TEST(DocumentKind, ByTheFileNamesExtension) {
  using K = jobs::DocumentKind;
  // The directory part plays no role and case is ignored. Leading dots do not hide a later
  // extension: "..hidden.txt" is plain text, whereas ".bashrc" below has no extension.
  const std::vector<std::pair<std::string, K>> kinds = {
      {"/docs/Report.PDF", K::pdf},    {"notes.markdown", K::markdown}, {"notes.md", K::markdown},
      {"captions.VTT", K::vtt},        {"a.srt", K::srt},               {"a.docx", K::docx},
      {"a.txt", K::plain_text},        {"clip.mp4", K::audio_or_video}, {"memo.flac", K::audio_or_video},
      {"..hidden.txt", K::plain_text},
  };
  for (const auto& [path, kind] : kinds) {
    auto k = jobs::document_kind_from_path(path);
    ASSERT_TRUE(k) << path << ": " << k.error();
    EXPECT_EQ(*k, kind) << path;
  }
  // "name." and "README" fail differently: the first has an extension that is empty, the second
  // has none. The error here is a plain string, compared without a display call.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"archive.ZIP", "unsupported file extension: zip"}, {"name.", "unsupported file extension: "},
      {"README", "path has no extension"},                {".bashrc", "path has no extension"},
      {"/", "path has no extension"},                     {"a.txt/..", "path has no extension"},
  };
  for (const auto& [path, text] : errors) {
    auto k = jobs::document_kind_from_path(path);
    ASSERT_FALSE(k) << path;
    EXPECT_EQ(k.error(), text) << path;
  }
}

class Documents : public JobsApp {
 protected:
  // The command takes its fields under one "request" key, so they are wrapped here; an empty
  // object still reaches it as a request with no fields.
  Json request(Json fields) { return Json{{"request", std::move(fields)}}; }
};

TEST_F(Documents, ADocumentBecomesAQueuedJob) {
  // The test creates no file at this path, so name, kind and format come from the path alone.
  const std::string id = ok("enqueue_document_job", request({{"path", "/docs/Report.PDF"}}))["job_id"];
  const std::string where = " FROM jobs WHERE id = '" + id + "'";
  // In SQL a NULL operand makes the whole joined text NULL, so the folder, which is NULL for an
  // unfiled job, needs the COALESCE.
  EXPECT_EQ(text("SELECT name || '|' || source_kind || '|' || source_format || '|' || language || '|' || model_id || "
                 "'|' || COALESCE(folder_id, 'unfiled')" + where),
            "Report.PDF|document|application/pdf|na|na|unfiled");
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "enqueued document job " + id + " (/docs/Report.PDF)");
  // Draining empties the queue as well as returning it. The queued record repeats the row's kind
  // and format, with voice detection and parallel work off, unlike the defaults of a media job.
  auto queued = drain_queue();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].source_kind, "document");
  EXPECT_EQ(queued[0].source_format, "application/pdf");
  EXPECT_EQ(queued[0].model_id, "na");
  EXPECT_FALSE(queued[0].use_vad);
  EXPECT_FALSE(queued[0].parallel);

  // Twice: two jobs. A name of spaces gives the file name; one with spaces around is kept.
  const std::string again = ok("enqueue_document_job", request({{"path", "/docs/Report.PDF"}, {"name", "   "}}))["job_id"];
  // The same path gives a new id, because nothing in this request asks for a duplicate check.
  EXPECT_NE(again, id);
  EXPECT_EQ(text("SELECT name FROM jobs WHERE id = '" + again + "'"), "Report.PDF");
  const std::string named = ok("enqueue_document_job", request({{"path", "/a.srt"}, {"name", " Subs "}}))["job_id"];
  // A subtitle file has its own source kind, although it goes through the document command.
  EXPECT_EQ(text("SELECT name || '|' || source_kind FROM jobs WHERE id = '" + named + "'"), " Subs |subtitle");
}

TEST_F(Documents, FilesTheJobInAnExistingFolderAndRefusesAnUnknownOne) {
  exec("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f1', 'Team', 1, 1)");
  const std::string id = ok("enqueue_document_job", request({{"path", "/a.md"}, {"folder_id", "f1"}}))["job_id"];
  EXPECT_EQ(text("SELECT folder_id FROM jobs WHERE id = '" + id + "'"), "f1");
  // The folder is part of the job's creation, not a later change, so the two times are equal.
  EXPECT_EQ(integer("SELECT updated_at - created_at FROM jobs WHERE id = '" + id + "'"), 0);

  // An unknown folder must be refused before anything is written. The single row and single queue
  // entry checked next both belong to the first job.
  EXPECT_EQ(error("enqueue_document_job", request({{"path", "/a.md"}, {"folder_id", "nope"}})), "folder not found: nope");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 1);
  EXPECT_EQ(queue().waiting(), 1u);
}

TEST_F(Documents, RefusesMediaAndUnknownFiles) {
  EXPECT_EQ(error("enqueue_document_job", request({{"path", "/clip.mp4"}})),
            "audio files use the transcription pipeline; call `enqueue_job` instead");
  EXPECT_EQ(error("enqueue_document_job", request({{"path", "/archive.zip"}})), "unsupported file extension: zip");
  EXPECT_EQ(error("enqueue_document_job", request({{"path", "/README"}})), "path has no extension");
  EXPECT_NE(error("enqueue_document_job", request(Json::object())).find("missing field `path`"), std::string::npos);
  // A refusal leaves no trace: no row and no log event, whichever check stopped the request.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_TRUE(take_events().empty());
}

}  // namespace
}  // namespace jobs_test
