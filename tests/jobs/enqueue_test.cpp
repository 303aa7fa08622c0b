// Creating and enqueueing jobs through the real command table and directly.
#include <gtest/gtest.h>

#include "db/db_state.hpp"
#include "settings/settings_state.hpp"
#include "jobs/enqueue.hpp"
#include "jobs_test_util.hpp"

namespace jobs_test {
namespace {

class Enqueue : public JobsApp {
 protected:
  // Extra fields are written after the path, so an extra "path" would replace the argument.
  Json request(const std::filesystem::path& path, Json extra = Json::object()) {
    Json r = Json::object();
    r["path"] = path.string();
    for (auto& [k, v] : extra.items()) r[k] = v;
    Json payload = Json::object();
    payload["request"] = r;
    return payload;
  }
  // Every term gets the one variant "x". An empty scope_id is bound as NULL, the form used for
  // global terms. A failed ASSERT leaves only this helper; the calling test goes on.
  void add_term(const std::string& term, const std::string& scope, const std::string& scope_id, int added_at) {
    auto r = dbs().with([&](db::Conn& c) {
      return c.execute(
          "INSERT INTO vocabulary (term, kind, scope_kind, scope_id, variants, added_at) VALUES (?1, 'jargon', ?2, ?3, "
          "'[\"x\"]', ?4)",
          term, scope, scope_id.empty() ? std::optional<std::string>() : scope_id, added_at);
    });
    ASSERT_TRUE(r) << r.error();
  }
};

TEST_F(Enqueue, RealMediaBecomesAQueuedJob) {
  exec("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f1', 'Clients', 1, 1)");
  add_term("Kubernetes", "global", "", 1);
  add_term("Acme", "folder", "f1", 2);
  struct Case {
    std::string kind;
    std::string media_kind;
  };
  // The rounds share one database. Each takes its events and drains the queue, so the next can
  // again expect exactly one of both, while the job rows add up to the three counted after the
  // loop.
  for (const Case& c : std::vector<Case>{{"wav", "audio"}, {"mp3", "audio"}, {"mp4", "video"}}) {
    SCOPED_TRACE(c.kind);
    const auto path = make_media(dir_.path(), c.kind);
    const Json id = ok("enqueue_job", request(path, {{"folder_id", "f1"}, {"hotwords", "Anna, Bert"}, {"language", "de"}}));
    ASSERT_TRUE(id.is_string());
    const std::string job_id = id.get<std::string>();
    EXPECT_EQ(job_id.size(), 36u);

    const std::string where = " FROM jobs WHERE id = '" + job_id + "'";
    EXPECT_EQ(text("SELECT status" + where), "queued");
    EXPECT_EQ(text("SELECT name" + where), path.filename().string());
    EXPECT_EQ(text("SELECT media_kind" + where), c.media_kind);
    // The language goes to the row and to the queued record. The later steps read the record, so
    // the test checks both.
    EXPECT_EQ(text("SELECT language" + where), "de");
    // Nothing is installed: the preferred model of the engine the first start chose.
    const bool parakeet = state().settings->read().asr_engine == "parakeet";
    EXPECT_EQ(text("SELECT model_id" + where), parakeet ? "parakeet-ultra" : "whisper-large-v3-turbo");
    EXPECT_EQ(text("SELECT folder_id" + where), "f1");

    auto events = take_events();
    ASSERT_EQ(events.size(), 1u);
    // The event is compared as a whole, so an added or missing field fails the test as well as a
    // wrong value.
    Json expected = Json::object();
    expected["event"] = "log";
    expected["level"] = "info";
    expected["message"] = "enqueued job " + job_id + " (" + path.string() + ")";
    expected["job_id"] = job_id;
    EXPECT_EQ(events[0], expected);

    auto queued = drain_queue();
    ASSERT_EQ(queued.size(), 1u);
    const auto& q = queued[0];
    EXPECT_EQ(q.job_id, job_id);
    EXPECT_EQ(q.path, path.string());
    EXPECT_EQ(q.language, "de");
    EXPECT_EQ(q.vocabulary.hotwords, "Anna, Bert");
    ASSERT_EQ(q.vocabulary.terms.size(), 2u);  // the folder's term, then the global one
    EXPECT_EQ(q.vocabulary.terms[0].term, "Acme");
    EXPECT_EQ(q.vocabulary.terms[1].term, "Kubernetes");
    EXPECT_EQ(q.vocabulary.terms[1].variants, std::vector<std::string>{"x"});
    // These are the values when the request does not mention them. The thread count stays empty
    // because no performance mode was asked for; with one it is filled in.
    EXPECT_TRUE(q.use_vad);
    EXPECT_TRUE(q.parallel);
    EXPECT_EQ(q.whisper_threads, std::nullopt);
  }

  // The same file again, asking for the duplicate check: the existing job, nothing queued or sent.
  const auto wav = dir_.path() / "tone.wav";
  // At this point one row has this path, so the query has one answer. The duplicate check must run
  // before the plain request below, which adds a second row for the path.
  const std::string first = text("SELECT id FROM jobs WHERE original_path = '" + wav.string() + "'");
  EXPECT_EQ(ok("enqueue_job", request(wav, {{"dedupe_by_path", true}})), first);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 3);
  // The loop drained the queue, so an entry here could only come from the duplicate request.
  EXPECT_EQ(queue().waiting(), 0u);
  EXPECT_TRUE(take_events().empty());
  // Without the check the same path makes a second job.
  EXPECT_NE(ok("enqueue_job", request(wav)), first);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 4);
}

TEST_F(Enqueue, StoresADetectedStartTimecode) {
  const auto mov = make_media(dir_.path(), "mov_df");
  const std::string id = ok("enqueue_job", request(mov)).get<std::string>();
  const std::string where = " FROM jobs WHERE id = '" + id + "'";
  // 1800 frames at 30000/1001 frames a second last 1800 * 1001 / 30000 = 60.06 s. The .0 in the
  // divisor matters, since integer division would give 60.
  EXPECT_NEAR(std::stod(text("SELECT timecode_offset_seconds" + where)), 1800 * 1001 / 30000.0, 1e-6);
  EXPECT_EQ(integer("SELECT timecode_offset_enabled" + where), 1);
  EXPECT_EQ(integer("SELECT timecode_drop_frame" + where), 1);
  EXPECT_EQ(text("SELECT timecode_source" + where), "smpte");
  // Storing the timecode must not count as an edit of the job, so updated_at stays at the creation
  // time.
  EXPECT_EQ(integer("SELECT updated_at" + where), integer("SELECT created_at" + where));

  // A start at zero is stored but not applied.
  const std::string zero = ok("enqueue_job", request(make_media(dir_.path(), "mov_tc0"))).get<std::string>();
  // An offset of zero with a source differs from no timecode at all: the source tells that the
  // file had one, and the enabled flag is 0 because there is nothing to shift.
  EXPECT_EQ(text("SELECT timecode_offset_seconds || ' ' || timecode_offset_enabled || ' ' || timecode_source FROM "
                 "jobs WHERE id = '" + zero + "'"),
            "0.0 0 smpte");

  // A file that cannot be probed is still queued, without a timecode.
  const std::string missing = ok("enqueue_job", request("/no/such/file.wav")).get<std::string>();
  EXPECT_EQ(text("SELECT timecode_source FROM jobs WHERE id = '" + missing + "'"), "NULL");
  // Nothing is drained in this test, so the count covers the drop-frame file, the one that starts
  // at zero and the missing one.
  EXPECT_EQ(queue().waiting(), 3u);
}

TEST_F(Enqueue, ADamagedVariantsTextBlocksNoJob) {
  // A global row whose variants are not a JSON array of strings reads with no variants; the other
  // rows keep theirs, and the job is queued.
  add_term("Kubernetes", "global", "", 1);
  // This row gets the damaged variants in each round. The other term stays intact and shows that
  // the damage does not spread.
  add_term("Acme", "global", "", 2);
  const auto wav = make_media(dir_.path(), "wav");
  for (const char* damaged : {"not json", "{\"a\": 1}", "[1, 2]", ""}) {
    SCOPED_TRACE(damaged);
    // The sample is pasted between single quotes, so a new one that contains a single quote would
    // have to double it.
    exec(std::string("UPDATE vocabulary SET variants = '") + damaged + "' WHERE term = 'Acme'");
    const Json id = ok("enqueue_job", request(wav));
    ASSERT_TRUE(id.is_string()) << id.dump();
    EXPECT_EQ(text("SELECT status FROM jobs WHERE id = '" + id.get<std::string>() + "'"), "queued");
    auto queued = drain_queue();
    ASSERT_EQ(queued.size(), 1u);
    const auto& terms = queued[0].vocabulary.terms;
    // The damaged term itself must still be there. Only its variants are lost, so the count stays
    // at two.
    ASSERT_EQ(terms.size(), 2u);
    EXPECT_EQ(terms[0].term, "Acme");
    EXPECT_TRUE(terms[0].variants.empty());
    EXPECT_EQ(terms[1].term, "Kubernetes");
    EXPECT_EQ(terms[1].variants, std::vector<std::string>{"x"});
  }
}

TEST_F(Enqueue, RequestFieldsReachTheRowAndTheRecord) {
  // The draft is tied to the job by recording_id, which the request below passes as session_id.
  exec("INSERT INTO meeting_note_drafts (recording_id, content_md, created_at, updated_at) VALUES ('rec1', '# notes', 1, 1)");
  add_term("Global", "global", "", 1);
  // Every origin a job row ever holds, from its insert on: a recording never shows as an import,
  // not even between the row and the timecode probe.
  exec("CREATE TABLE origin_seen (id TEXT, origin TEXT);"
       "CREATE TRIGGER origin_at_insert AFTER INSERT ON jobs BEGIN INSERT INTO origin_seen VALUES (NEW.id, NEW.origin); END;"
       "CREATE TRIGGER origin_at_update AFTER UPDATE OF origin ON jobs BEGIN "
       "INSERT INTO origin_seen VALUES (NEW.id, NEW.origin); END;");
  // The path ends in a slash and names no file that the test makes; the job is queued all the
  // same.
  const std::string id = ok("enqueue_job", request("/recordings/day 1/",
                                                   {{"name", "  Standup  "},
                                                    {"origin", "meeting"},
                                                    {"session_id", "rec1"},
                                                    {"global_vocab_resolved", true},
                                                    {"max_speakers", 4},
                                                    {"enable_diarization", true},
                                                    {"performance_mode", "maxspeed"},
                                                    {"parallel", false},
                                                    {"verbatim", true},
                                                    {"multilingual_languages", {"German", "French"}},
                                                    {"model_id", "whisper-small"}}))
                             .get<std::string>();
  const std::string where = " FROM jobs WHERE id = '" + id + "'";
  // The spaces around a name are kept. Only a name that is all blanks gives way to one taken from
  // the path, as the second request shows.
  EXPECT_EQ(text("SELECT name" + where), "  Standup  ");
  EXPECT_EQ(text("SELECT origin" + where), "meeting");
  // Both triggers append to the table, so an insert as "batch" and a later correction would read
  // "batch,meeting". A single value proves that the origin was right when the row was written and
  // was not set again.
  EXPECT_EQ(text("SELECT group_concat(origin) FROM origin_seen WHERE id = '" + id + "'"), "meeting");
  EXPECT_EQ(integer("SELECT max_speakers" + where), 4);
  // A model named in the request is stored as given, although nothing is installed.
  EXPECT_EQ(text("SELECT model_id" + where), "whisper-small");
  // The draft is moved, not copied: its text is now in the job's notes and the draft table is
  // empty.
  EXPECT_EQ(text("SELECT content_md FROM meeting_notes WHERE job_id = '" + id + "'"), "# notes");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM meeting_note_drafts"), 0);

  auto queued = drain_queue();
  ASSERT_EQ(queued.size(), 1u);
  const auto& q = queued[0];
  EXPECT_TRUE(q.vocabulary.terms.empty());  // the caller already merged the global terms
  EXPECT_EQ(q.max_speakers, 4u);
  EXPECT_TRUE(q.diarization);
  EXPECT_TRUE(q.vocabulary.verbatim);
  EXPECT_EQ(q.vocabulary.multilingual_languages, (std::vector<std::string>{"German", "French"}));
  EXPECT_EQ(q.performance_mode, jobs::PerformanceMode::maxspeed);
  EXPECT_TRUE(q.whisper_threads.has_value());  // from the machine's plan, which overrides `parallel`
  // A missing language stays empty in the record, which is not the same as "auto" in the next
  // request.
  EXPECT_EQ(q.language, std::nullopt);

  // Names from the path; "auto" stays "auto" in both places; origin is case-sensitive.
  const std::string other = ok("enqueue_job", request("/", {{"name", " \t"}, {"language", "auto"}, {"origin", "Meeting"}}))
                                .get<std::string>();
  // The path "/" has no file name, so the path itself becomes the job's name.
  EXPECT_EQ(text("SELECT name FROM jobs WHERE id = '" + other + "'"), "/");
  // "Meeting" does not match "meeting". An unknown origin is not refused but stored as "batch".
  EXPECT_EQ(text("SELECT origin FROM jobs WHERE id = '" + other + "'"), "batch");
  auto second = drain_queue();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].language, "auto");
}

TEST_F(Enqueue, RefusesMalformedRequests) {
  struct Case {
    Json request;
    std::string starts;
  };
  // Null is no substitute for leaving a field out when the field is a plain flag, as verbatim
  // shows, while performance_mode below accepts it. A negative speaker count is refused, not
  // wrapped to a large unsigned number.
  const std::vector<Case> cases = {
      {Json::object(), "invalid args `request` for command `enqueue_job`: missing field `path`"},
      {{{"path", "/a.wav"}, {"performance_mode", "turbo"}}, "unknown variant `turbo`"},
      {{{"path", "/a.wav"}, {"verbatim", nullptr}}, "invalid type: null"},
      {{{"path", "/a.wav"}, {"max_speakers", -1}}, "invalid"},
  };
  for (const auto& c : cases) {
    const std::string e = error("enqueue_job", {{"request", c.request}});
    // The expected text may stand anywhere in the error, since some messages begin with the
    // command and argument names.
    EXPECT_NE(e.find(c.starts), std::string::npos) << e;
  }
  // Null means "no mode".
  EXPECT_TRUE(call("enqueue_job", {{"request", {{"path", "/a.wav"}, {"performance_mode", nullptr}}}}).has_value());
  // The one row comes from the request with the null mode, so the refused ones stored nothing.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 1);
}

TEST_F(Enqueue, AFailureAfterTheInsertLeavesARetryableErrorRowOutOfTheQueue) {
  // The notes table refuses the promotion: the job row exists but never reaches the queue.
  exec("INSERT INTO meeting_note_drafts (recording_id, content_md, created_at, updated_at) VALUES ('rec1', 'x', 1, 1)");
  // RAISE(ABORT) makes the insert fail with the given text, which should come back as the error
  // after the name of the step.
  exec("CREATE TRIGGER refuse_notes BEFORE INSERT ON meeting_notes BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  jobs::EnqueueJobRequest req;
  req.path = "/a.wav";
  req.session_id = "rec1";
  // Calling the function directly gives the plain error string, without whatever the command layer
  // adds.
  auto id = jobs::create_and_enqueue_job(ctx(), req);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "promote insert notes: disk says no");
  EXPECT_EQ(queue().waiting(), 0u);
  // The row is not deleted on failure. It keeps an error status, a code and the same text the
  // caller got, so the failure can be seen and retried. The query needs no filter because this is
  // the only job.
  EXPECT_EQ(text("SELECT status FROM jobs"), "error");
  EXPECT_EQ(text("SELECT error_code FROM jobs"), "enqueue_failed");
  EXPECT_EQ(text("SELECT error_message FROM jobs"), "promote insert notes: disk says no");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM meeting_note_drafts"), 1);  // the promotion rolled back
}

// The draft step with a recording that has no draft changes nothing; a failure after the notes are
// written (the draft cannot be deleted) takes the notes back with it, and another recording's draft
// is never touched.
TEST_F(Enqueue, TheDraftStepIsOneTransaction) {
  // This draft belongs to no request in the test. It is compared at the end to show that both
  // outcomes leave it alone.
  exec("INSERT INTO meeting_note_drafts (recording_id, content_md, created_at, updated_at) VALUES ('other', 'o', 1, 1)");
  jobs::EnqueueJobRequest req;
  req.path = "/a.wav";
  req.session_id = "no-draft";
  auto plain = jobs::create_and_enqueue_job(ctx(), req);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(queue().waiting(), 1u);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM meeting_notes"), 0);

  exec("INSERT INTO meeting_note_drafts (recording_id, content_md, created_at, updated_at) VALUES ('rec1', 'x', 1, 1)");
  // The delete comes after the notes are written, so blocking it fails the step halfway, the point
  // at which a missing transaction would leave notes and draft side by side.
  exec("CREATE TRIGGER keep_drafts BEFORE DELETE ON meeting_note_drafts BEGIN SELECT RAISE(ABORT, 'locked'); END");
  req.path = "/b.wav";
  req.session_id = "rec1";
  auto failed = jobs::create_and_enqueue_job(ctx(), req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "promote delete draft: locked");
  // The one entry is the first job. The second failed before it could be queued.
  EXPECT_EQ(queue().waiting(), 1u);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM meeting_notes"), 0);  // the notes written before went back
  // The inner query sorts by recording so that the joined text comes out in a known order. Both
  // drafts are complete: "rec1" survives because its promotion was undone.
  EXPECT_EQ(text("SELECT group_concat(recording_id || '=' || content_md, ',') FROM "
                 "(SELECT * FROM meeting_note_drafts ORDER BY recording_id)"),
            "other=o,rec1=x");
}

}  // namespace
}  // namespace jobs_test
