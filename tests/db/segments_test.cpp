// The shared segment and document-chunk writers, inside a caller's transaction.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "db/db_test_util.hpp"
#include "db/segments.hpp"
#include "db/tx.hpp"
#include "support/test_support.hpp"

namespace {

using namespace db_test;
using talvora_test::TempDir;
using Strings = std::vector<std::string>;

// Runs the writers that other code calls within its own transaction, db::write_segments and
// db::insert_document_chunks, along with the JSON encoder for word timings. The fixture opens a
// fresh database, holds its lock for the whole test and creates two jobs: j, whose transcript is
// replaced, and other, which must not change. The encoder tests need no database and compare its
// output byte for byte with the JSON library's. The failure tests check that an error names the
// step that broke and that leaving the transaction uncommitted restores the earlier rows.
class Writers : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.emplace(open_at(dir_.path()));
    guard_.emplace(must(state_->lock()));
    insert_job(c(), "j");
    insert_job(c(), "other");
  }
  db::Conn& c() { return guard_->conn(); }

  TempDir dir_;
  std::optional<db::DbState> state_;
  std::optional<db::DbState::Guard> guard_;
};

// Builds a segment without words that lasts 1.5 seconds, so one starting at 2.0 must be stored as
// ending at 3.5.
db::Segment segment(std::string text, double start, std::string source = "mixed") {
  return db::Segment{.speaker_key = "SPEAKER_00",
                     .text = std::move(text),
                     .words = {},
                     .source = std::move(source),
                     .start_seconds = start,
                     .end_seconds = start + 1.5};
}

TEST(WordArray, SerialisesCompactlyWithNullConfidence) {
  // These fractions are exact in binary, so their decimal text is beyond doubt; whole numbers must
  // keep their ".0".
  const std::vector<db::Word> words = {{"Hello,", 0.5, 1.0, 0.875}, {"world", 1.0, 1.25, std::nullopt}};
  EXPECT_EQ(must(db::serialize_word_array(words)),
            R"([{"word":"Hello,","start":0.5,"end":1.0,"confidence":0.875},)"
            R"({"word":"world","start":1.0,"end":1.25,"confidence":null}])");
  EXPECT_EQ(must(db::serialize_word_array({})), "[]");
}

// The words JSON is written by hand for speed; it must read and look exactly as the JSON library
// would write it, and refuse the same text.
TEST(WordArray, MatchesTheJsonLibrary) {
  // The values cover negative zero, a sum that needs 17 digits, sizes around the change to
  // exponent form, the smallest subnormal, and NaN and infinity, which the JSON library writes as
  // null.
  const double numbers[] = {0.0,    -0.0,   1.0,     0.1 + 0.2, 12.29,   3599.999, 1e-4,  1.5e-5, 0.000123,
                            1e15,   1e16,   1.25e17, 123456.5,  -2.5e-7, 5e-324,   1e300, NAN,    INFINITY,
                            86400.0, 0.9, 1.0 / 3.0};
  // The explicit length of 5 keeps the zero byte and the x after it; a bare literal would end at
  // the zero.
  const std::string texts[] = {"plain", "quote \" and \\ back", "tab\tnew\nline\r", std::string("nul\0x", 5),
                               "\x01\x1f\x7f", "Zürich café", "日本語", "emoji \xF0\x9F\x98\x80"};
  for (double d : numbers) {
    for (const auto& t : texts) {
      const std::vector<db::Word> words = {{t, d, d, d}, {t, d, d, std::nullopt}};
      // The ordered variant keeps keys as inserted. The plain json type sorts them, which would
      // put confidence first and never match.
      nlohmann::ordered_json expected = nlohmann::ordered_json::array();
      for (const auto& w : words)
        expected.push_back({{"word", w.word},
                            {"start", w.start},
                            {"end", w.end},
                            {"confidence", w.confidence ? nlohmann::ordered_json(*w.confidence) : nullptr}});
      EXPECT_EQ(must(db::serialize_word_array(words)), expected.dump()) << d << " " << t;
    }
  }
  // Each text breaks UTF-8 in its own way: bytes that cannot start a character, sequences cut
  // short, an overlong form, an encoded surrogate and a code point above U+10FFFF.
  const std::string invalid[] = {"\xff", "a\x80", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                 "\xe2\x82", "ok \xf0\x9f\x98"};
  for (const auto& t : invalid) {
    const std::vector<db::Word> words = {{t, 0, 0, std::nullopt}};
    EXPECT_FALSE(db::serialize_word_array(words).has_value()) << t;
    // The library must throw on the same text, or the two would disagree about what is valid.
    EXPECT_THROW((void)nlohmann::json(t).dump(), nlohmann::json::exception) << t;
  }
}

TEST_F(Writers, WriteSegmentsReplacesTheJobsTranscript) {
  // A previous transcript with rows hanging on it, and another job that must stay untouched.
  auto old_seg = insert_segment(c(), "j", 0, "old transcript");
  auto other_seg = insert_segment(c(), "other", 0, "other transcript");
  must(c().execute("INSERT INTO highlights (job_id, segment_id, start_char, end_char, color) VALUES ('j', ?1, 0, 1, "
                   "'red')",
                   old_seg));
  must(c().execute("INSERT INTO document_chunks (segment_id, page) VALUES (?1, 1)", old_seg));
  must(c().execute("INSERT INTO vec_segments (rowid, embedding) VALUES (?1, ?2)", old_seg, vector_blob(1024, 0.f)));
  exec(c(), "INSERT INTO word_reviews VALUES ('j', 0, 10, 1), ('other', 0, 10, 1)");
  // Non-default edit marks on the old rows make the zeros expected below proof of newly inserted
  // rows and not of updated ones.
  exec(c(), "UPDATE segments SET edited = 1, edit_version = 4");

  auto first = segment("new first", 0.0, "local");
  first.words = {{"new", 0.0, 0.5, 0.9}, {"first", 0.5, 1.0, std::nullopt}};
  const std::vector<db::Segment> segments = {first, segment("new second", 2.0, "remote"), segment("new third", 4.0)};
  {
    // write_segments works inside the transaction its caller opened, and nothing lasts until this
    // commit.
    auto tx = must(db::Tx::begin(c()));
    must(db::write_segments(c(), "j", segments));
    must(tx.commit());
  }

  // Sorting by id while printing the position shows that ids rise in transcript order. The edit
  // columns are back at 0.
  EXPECT_EQ(column(c(), "SELECT position || '|' || start_seconds || '|' || end_seconds || '|' || speaker_key || '|' || "
                        "text || '|' || edited || '|' || edit_version || '|' || source FROM segments "
                        "WHERE job_id = 'j' ORDER BY id"),
            (Strings{"0|0.0|1.5|SPEAKER_00|new first|0|0|local", "1|2.0|3.5|SPEAKER_00|new second|0|0|remote",
                     "2|4.0|5.5|SPEAKER_00|new third|0|0|mixed"}));
  EXPECT_EQ(column(c(), "SELECT words_json FROM segments WHERE job_id = 'j' ORDER BY position"),
            (Strings{R"([{"word":"new","start":0.0,"end":0.5,"confidence":0.9},)"
                     R"({"word":"first","start":0.5,"end":1.0,"confidence":null}])",
                     "[]", "[]"}));
  // Counts cannot be negative, so a sum of 0 means that each of the three tables is empty.
  EXPECT_EQ(count(c(), "highlights") + count(c(), "document_chunks") + count(c(), "vec_segments"), 0);
  EXPECT_EQ(column(c(), "SELECT job_id FROM word_reviews"), Strings{"other"});
  EXPECT_EQ(column(c(), "SELECT id FROM segments WHERE job_id = 'other'"), Strings{std::to_string(other_seg)});
  // The full-text index must follow the replacement too: the old word is gone, and new is found
  // once in each of the three segments.
  EXPECT_EQ(count(c(), "fts_segments", "fts_segments MATCH 'old'"), 0);
  EXPECT_EQ(count(c(), "fts_segments", "fts_segments MATCH 'new'"), 3);
}

TEST_F(Writers, WriteSegmentsWithNoSegmentsOnlyClears) {
  insert_segment(c(), "j", 0, "old");
  exec(c(), "INSERT INTO word_reviews VALUES ('j', 0, 10, 1)");
  // An empty list is a valid transcript: the old segments and the job's word reviews go and
  // nothing is inserted.
  must(db::write_segments(c(), "j", {}));
  EXPECT_EQ(count(c(), "segments", "job_id = 'j'") + count(c(), "word_reviews"), 0);
}

TEST_F(Writers, FailuresNameTheirStepAndTheCallerRollsBack) {
  insert_segment(c(), "j", 0, "previous transcript");
  struct Case {
    std::string job;
    std::vector<db::Segment> segments;
    std::string error_prefix;
  };
  auto bad_words = segment("bad", 1.0);
  bad_words.words = {{"\xc3", 0, 0, std::nullopt}};
  // In the first case a good segment precedes the one whose word is a cut-off UTF-8 sequence, so
  // the failure does not come at the first element. In the second the text is fine but the job is
  // missing, and the message carries the segment's index, 0.
  const Case cases[] = {
      {"j", {segment("fine", 0.0), bad_words}, "serialize words: "},
      {"no such job", {segment("orphan", 0.0)}, "insert segment 0: FOREIGN KEY constraint failed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error_prefix);
    {
      // The block ends without a commit, so the transaction is undone when tx is destroyed. The
      // check after the block therefore sees the earlier transcript again.
      auto tx = must(db::Tx::begin(c()));
      auto written = db::write_segments(c(), k.job, k.segments);
      ASSERT_FALSE(written.has_value());
      EXPECT_TRUE(written.error().starts_with(k.error_prefix)) << written.error();
    }
    EXPECT_EQ(column(c(), "SELECT text FROM segments WHERE job_id = 'j'"), Strings{"previous transcript"});
  }
}

TEST_F(Writers, DocumentChunksAreStoredWithTheirAbsentValuesAsNull) {
  auto a = insert_segment(c(), "j", 0, "a");
  auto b = insert_segment(c(), "j", 1, "b");
  const std::vector<db::DocumentChunkRow> rows = {
      {.segment_id = a, .page = 3, .byte_start = 0, .byte_end = 120, .heading = "Intro"},
      {.segment_id = b, .page = std::nullopt, .byte_start = 120, .byte_end = 300, .heading = std::nullopt},
  };
  EXPECT_EQ(must(db::insert_document_chunks(c(), rows)), 2u);
  // IFNULL is needed because one NULL operand would turn the whole joined string into NULL.
  EXPECT_EQ(column(c(), "SELECT segment_id || '|' || IFNULL(page, 'NULL') || '|' || byte_start || '|' || byte_end || "
                        "'|' || IFNULL(heading, 'NULL') FROM document_chunks ORDER BY segment_id"),
            (Strings{std::to_string(a) + "|3|0|120|Intro", std::to_string(b) + "|NULL|120|300|NULL"}));

  // A segment can have one chunk row only, and b already has its own. The error names the segment,
  // so a caller can tell which row of a batch failed.
  const std::vector<db::DocumentChunkRow> again = {{.segment_id = b}};
  EXPECT_EQ(db::insert_document_chunks(c(), again).error(),
            "insert document_chunk for seg " + std::to_string(b) +
                ": UNIQUE constraint failed: document_chunks.segment_id");
  const std::vector<db::DocumentChunkRow> missing = {{.segment_id = 999999}};
  EXPECT_EQ(db::insert_document_chunks(c(), missing).error(),
            "insert document_chunk for seg 999999: FOREIGN KEY constraint failed");
}

TEST(DocumentChunks, EmptyListTouchesNothing) {
  TempDir dir;
  // Without the schema, even preparing the insert fails, so success with an empty list shows that
  // the writer returns before it prepares anything. The single row afterwards confirms that the
  // table is really absent.
  auto c = must(db::Conn::open(dir / "bare.sqlite3"));  // no document_chunks table at all
  EXPECT_EQ(must(db::insert_document_chunks(c, {})), 0u);
  const std::vector<db::DocumentChunkRow> one = {{.segment_id = 1}};
  EXPECT_EQ(db::insert_document_chunks(c, one).error(),
            "prepare insert document_chunks: no such table: document_chunks");
}

}  // namespace
