// Confirmed redactions and highlights through the requests the window sends: each keeps marking its
// own characters however many places one save changes, when a split or merge carries words typed
// just before it, and when a write changes no text at all. After every case every redaction lines
// up with its segment's text, the text left visible shows no part of what was hidden, and the
// copied text is redacted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "db/db_state.hpp"
#include "db/redactions.hpp"
#include "db/segments.hpp"
#include "support/app_harness.hpp"
#include "support/test_support.hpp"
#include "support/timed_words.hpp"
#include "transcript/word.hpp"
#include "util/unicode.hpp"

namespace editing_test {
namespace {

namespace tl = talvora_offline_lib;
namespace db = talvora_offline_lib::db;
using Json = nlohmann::ordered_json;

// The word list a request carries beside its text. It is built from that same text, so the two
// agree; the times start from 0 whichever segment is being edited.
std::string words_json(const std::string& text) {
  return tl::transcript::serialize_word_array(talvora_test::timed_words(text, 0)).value();
}

// UTF-16 offset of byte `at` of `text`.
std::int64_t units(const std::string& text, std::size_t at) { return tl::util::utf16_length(text.substr(0, at)); }

// One redaction row read back together with its segment's current text, so a case can compare the
// two. `start` and `end` are UTF-16 offsets into `text`, with `end` just past the last hidden
// character; `covered` is empty when the row stores NULL.
struct Redaction {
  std::int64_t segment_id = 0;
  std::int64_t start = 0, end = 0;
  std::optional<std::string> covered;
  std::string text;  // the segment's
};

// The harness for these cases. add_job and redact write the starting state straight to the
// database, the cases then go through the app's requests, and redactions and visible read the
// result back from the database, not from any reply.
class RedactionFollow : public talvora_test::CommandHarness {
 public:
  // The cases' edits send the window's requests through these.
  using talvora_test::CommandHarness::exec;
  using talvora_test::CommandHarness::integer;
  using talvora_test::CommandHarness::ok;
  std::filesystem::path folder() const { return dir_.path() / "exports"; }

  void SetUp() override { ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false})); }

  // A job whose segments hold `texts` (speakers alternate SPEAKER_00 and SPEAKER_01), the ids in
  // order.
  std::vector<std::int64_t> add_job(const std::string& job, const std::vector<std::string>& texts) {
    // The job id is pasted into the SQL text here and below, so it must hold no single quote.
    exec("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
         "created_at, updated_at) VALUES ('" +
         job + "', 'Call', '/media/" + job + ".wav', 'en', 1, 2, 'whisper-small', 'done', 1000, 1000)");
    std::vector<db::Segment> segments;
    // The segments lie end to end, 5 seconds each: the first runs from 0 to 5, the second from 5
    // to 10. merge relies on this when it sends 10.0 as the merged end.
    double t = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      segments.push_back(
          {i % 2 ? "SPEAKER_01" : "SPEAKER_00", texts[i], talvora_test::timed_words(texts[i], t), "mixed", t, t + 5.0});
      t += 5.0;
    }
    auto r = app_->state().db->with([&](db::Conn& c) { return db::write_segments(c, job, segments); });
    EXPECT_TRUE(r) << r.error();
    // Both speakers are added even for a job with one segment, because a case may move that
    // segment to SPEAKER_01. OR IGNORE keeps a row that is already there.
    for (const char* key : {"SPEAKER_00", "SPEAKER_01"})
      exec("INSERT OR IGNORE INTO speakers (job_id, speaker_key, display_name) VALUES ('" + job + "', '" + key +
           "', '" + key + "')");
    // The ids are looked up by position, so ids[i] belongs to texts[i]. The cases use one index
    // for both.
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < texts.size(); ++i)
      ids.push_back(
          integer("SELECT id FROM segments WHERE job_id = '" + job + "' AND position = " + std::to_string(i)));
    return ids;
  }

  // A confirmed redaction over the first `literal` in the segment's text, as detection stores it.
  void redact(std::int64_t segment_id, const std::string& text, const std::string& literal, const std::string& type) {
    // Only the first match counts, so a literal must not occur earlier in the text than the place
    // meant. In kCall the address is found at byte 9 and is 21 long, which stores 9..30.
    const std::size_t at = text.find(literal);
    // This ends the helper only. The calling test runs on without the row, and the row count in
    // run_cases then differs as well.
    ASSERT_NE(at, std::string::npos) << literal;
    auto r = app_->state().db->with([&](db::Conn& c) -> tl::Status {
      // The job id comes from the segment's own row, so the two cannot disagree. The SELECT yields
      // nothing for an unknown segment id, and then no row is inserted and no error is raised. The
      // times are fixed at 0 to 1000 ms whatever the literal's place, so these rows say nothing
      // about timing.
      TRY(c.execute("INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, "
                    "user_confirmed, covered_text) SELECT job_id, id, ?2, ?3, 0, 1000, ?4, 1, ?5 FROM segments "
                    "WHERE id = ?1",
                    segment_id, units(text, at), units(text, at + literal.size()), type, literal));
      return {};
    });
    ASSERT_TRUE(r) << r.error();
  }

  // The rows in reading order: by segment position, then by start. The inner join leaves out a row
  // whose segment no longer exists. A database error fails the test, and the rows gathered until
  // then are returned.
  std::vector<Redaction> redactions(const std::string& job) {
    std::vector<Redaction> out;
    auto r = app_->state().db->with([&](db::Conn& c) -> tl::Status {
      auto st = TRY(c.prepare("SELECT r.segment_id, r.start_char, r.end_char, r.covered_text, s.text FROM redactions r "
                              "JOIN segments s ON s.id = r.segment_id WHERE r.job_id = ?1 ORDER BY s.position, "
                              "r.start_char"));
      TRY(st.bind_all(job));
      while (TRY(st.step()))
        out.push_back({TRY(st.get<std::int64_t>(0)), TRY(st.get<std::int64_t>(1)), TRY(st.get<std::int64_t>(2)),
                       TRY(st.get<std::optional<std::string>>(3)), TRY(st.get<std::string>(4))});
      return {};
    });
    EXPECT_TRUE(r) << r.error();
    return out;
  }

  // Each segment's text with the redactions' characters each replaced by "#", joined by newlines:
  // what stays readable. The texts here are ASCII, so a byte is a UTF-16 unit.
  std::string visible(const std::string& job) {
    std::string out;
    // Fetched before the query below begins, because redactions opens a `with` of its own and
    // would otherwise run nested inside this one.
    const auto rows = redactions(job);
    auto r = app_->state().db->with([&](db::Conn& c) -> tl::Status {
      auto st = TRY(c.prepare("SELECT id, text FROM segments WHERE job_id = ?1 ORDER BY position"));
      TRY(st.bind_all(job));
      while (TRY(st.step())) {
        const auto id = TRY(st.get<std::int64_t>(0));
        std::string text = TRY(st.get<std::string>(1));
        for (const auto& red : rows) {
          if (red.segment_id != id) continue;
          // Each hidden byte becomes exactly one "#", so the text keeps its length and the offsets
          // of the segment's other redactions still fit. Runs are shortened only after every
          // segment is done. The size check keeps an end beyond the text from writing outside the
          // string.
          for (auto k = red.start; k < red.end && k < static_cast<std::int64_t>(text.size()); ++k)
            text[static_cast<std::size_t>(k)] = '#';
        }
        // The newline keeps a redaction at the end of one segment from running into one at the
        // start of the next, and lets a case pin a segment's end, as "Hi #\n" does.
        out += text + "\n";
      }
      return {};
    });
    EXPECT_TRUE(r) << r.error();
    // A run of "#" is one redaction or several side by side.
    std::string squeezed;
    // Drops a "#" that follows another, so an expected text need not know how long the hidden
    // words are: "Call ###### ######## soon" becomes "Call # # soon". Two redactions that touch
    // look like one here, which is why the cases also count rows.
    for (const char ch : out)
      if (ch != '#' || squeezed.empty() || squeezed.back() != '#') squeezed.push_back(ch);
    return squeezed;
  }
};

// What a job holds before the edit: one segment per text, and the redactions to place in them. The
// index in `redacted` picks both the text and the id that add_job returned for it.
struct Stored {
  std::vector<std::string> texts;
  // (segment index, literal, type)
  std::vector<std::tuple<std::size_t, std::string, std::string>> redacted;
};

// One edit and what must hold after it. `hidden` is searched for in the visible text, the copied
// text and the JSON export; `visible` only in the first. The search is by substring and
// case-sensitive, so a hidden "Al" does not clash with the job name "Call".
struct Case {
  const char* name;
  Stored stored;
  std::function<void(RedactionFollow& t, const std::string& job, const std::vector<std::int64_t>& ids)> edit;
  std::vector<std::string> hidden;   // no part of the visible text
  std::vector<std::string> visible;  // each in the visible text
  std::size_t redactions = 0;        // rows after the edit
};

// Runs each case on a job of its own in the one database: store, redact, edit, then check the
// rows, the visible text and both exports. Most failures let the later checks and cases go on.
void run_cases(RedactionFollow& t, const std::vector<Case>& cases) {
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The number gives every case a fresh id (j1, j2 and so on), so rows left by an earlier case
    // are not counted for a later one.
    const std::string job = "j" + std::to_string(++n);
    const auto ids = t.add_job(job, c.stored.texts);
    for (const auto& [i, literal, type] : c.stored.redacted) t.redact(ids[i], c.stored.texts[i], literal, type);
    c.edit(t, job, ids);

    const auto rows = t.redactions(job);
    // The count catches what the visible text cannot show, such as a row stored twice over the
    // same characters. A cut through a name gives two rows from one, and a name deleted whole
    // gives none.
    EXPECT_EQ(rows.size(), c.redactions);
    for (const auto& r : rows)
      EXPECT_TRUE(db::redaction_lines_up(r.start, r.end, r.covered, r.text))
          << r.start << ".." << r.end << " of \"" << r.text << "\" covers \"" << r.covered.value_or("(none)") << "\"";
    const std::string shown = t.visible(job);
    for (const auto& h : c.hidden) EXPECT_EQ(shown.find(h), std::string::npos) << h << " shows in:\n" << shown;
    for (const auto& v : c.visible) EXPECT_NE(shown.find(v), std::string::npos) << v << " is gone from:\n" << shown;

    const Json copied = t.ok("export_job_text", {{"request", {{"job_id", job}}}});
    // A result that is not a string would make the get below throw and end the whole test, so the
    // failure is recorded and the next case runs.
    if (!copied.is_string()) {
      ADD_FAILURE() << "the copied text was refused";
      continue;
    }
    for (const auto& h : c.hidden)
      EXPECT_EQ(copied.get<std::string>().find(h), std::string::npos) << h << " in:\n" << copied.get<std::string>();
    // The JSON export's texts and word lists too.
    const auto dest = t.folder() / job;
    // The destination is a folder per job, so the exports of two cases cannot meet.
    const Json written = t.ok("export_job", {{"request", {{"job_id", job}, {"format", "json"}, {"dest_dir", dest.string()}}}});
    if (!written.is_object()) continue;
    // Its texts, not its numbers: the export's own time in milliseconds may hold the digits of a
    // hidden phone number.
    const Json exported = Json::parse(talvora_test::read_file(written["path"].get<std::string>()), nullptr, false);
    // Parsing is told not to throw, so bad JSON arrives here as a discarded value. This check
    // leaves run_cases altogether, and the remaining cases do not run.
    ASSERT_FALSE(exported.is_discarded());
    std::string texts;
    // Collects every string value at any depth; object keys and numbers are passed over. The
    // newline after each keeps two neighbouring values, say "4" and "15", from reading as a hidden
    // "415". It is a std::function because it calls itself.
    const std::function<void(const Json&)> gather = [&](const Json& v) {
      if (v.is_string()) texts += v.get<std::string>() + "\n";
      if (v.is_structured())
        for (const auto& item : v) gather(item);
    };
    gather(exported);
    for (const auto& h : c.hidden) EXPECT_EQ(texts.find(h), std::string::npos) << h << " in the JSON export";
  }
}

// The address lies at 9..30 and the phone number at 40..55, with plain words before, between and
// after them, so an edit can fall on any side of either.
const std::string kCall = "Write to anna.berg@example.com and call +1 415 555 0132 on Friday. And so my fellow Americans";
// Copies kCall while globals are being initialised, which runs in order of definition, so it has
// to stay below kCall.
const Stored kCallStored{{kCall}, {{0, "anna.berg@example.com", "email"}, {0, "+1 415 555 0132", "phone"}}};
// Pieces, not the whole address and number, so that a redaction shifted by a few characters fails
// even though the full text is still broken up.
const std::vector<std::string> kCallHidden = {"anna", "berg", "example", "415", "555", "0132"};

// An edit that saves `text` as the job's first segment. The request names no redactions or
// highlights, so their new places have to be worked out from the change in the text. The text is
// captured by value because the case runs it after this function has returned.
auto save(const std::string& text) {
  return [text](RedactionFollow& t, const std::string& job, const std::vector<std::int64_t>& ids) {
    t.ok("update_segment",
         {{"request", {{"job_id", job}, {"segment_id", ids[0]}, {"text", text}, {"words_json", words_json(text)}}}});
  };
}

// One save that changes the text in several places, far apart or inside a redaction.
TEST_F(RedactionFollow, OneSaveWithSeveralChangesMovesEachRedactionWithItsOwnCharacters) {
  // In the first case "then " moves the phone from 40..55 to 45..60, while the address stays at
  // 9..30 and "dear " moves neither. Treating everything between the two insertions as one change
  // would swallow the number. In the Alice case, deleting 4..7 or 6..9 gives the same text, but
  // the second reading takes "Al" from the name at 7..12 and would leave those letters showing;
  // the right result is 4..9. In the Bert case 5..9 grows to 5..10, since "t," became "ny" across
  // its edge.
  const std::vector<Case> cases = {
      {"two insertions, one save",
       kCallStored,
       save("Write to anna.berg@example.com and then call +1 415 555 0132 on Friday. And so my dear fellow Americans"),
       kCallHidden,
       {"and then call", "on Friday.", "so my dear fellow"},
       2},
      {"a comma near the start and a mark at the end",
       kCallStored,
       save("Write, to anna.berg@example.com and call +1 415 555 0132 on Friday. And so my fellow Americans!"),
       kCallHidden,
       {"Write, to", "and call", "Americans!"},
       2},
      {"Replace all of words on both sides",
       {{"Mr. Lee wrote to anna.berg@example.com and Mr. Park to +1 415 555 0132 today"},
        {{0, "anna.berg@example.com", "email"}, {0, "+1 415 555 0132", "phone"}}},
       save("Mr Lee wrote unto anna.berg@example.com and Mr Park unto +1 415 555 0132 today"),
       kCallHidden,
       {"Mr Lee wrote unto # and Mr Park unto # today"},
       2},
      {"a name's spelling mended inside it stays hidden",
       {{"Then Jon Smith called twice"}, {{0, "Jon Smith", "person"}}},
       save("Then John Smyth called twice"),
       {"Jo", "John", "Smyth", "Sm"},
       {"Then # called"},
       1},
      {"words typed at its edges stay outside",
       {{"Then Jon Smith called"}, {{0, "Jon Smith", "person"}}},
       save("Then Dr Jon Smith's friend called"),
       {"Jon", "Smith"},
       {"Then Dr #'s friend called"},
       1},
      {"a deletion before it that could as well take its first letters",
       {{"Ask Al Alice today"}, {{0, "Alice", "person"}}},
       save("Ask Alice today"),
       {"Al", "ice"},
       {"Ask # today"},
       1},
      {"characters replaced across its edge are hidden with it",
       {{"Then Bert, hi"}, {{0, "Bert", "person"}}},
       save("Then Berny hi"),
       {"Ber", "ny"},
       {"Then # hi"},
       1},
      {"words typed before it whose letters its own could be lined up with stay outside",
       {{"Send it anna.berg@example.com by Friday or ring +1 415 555 0132 at night."},
        {{0, "anna.berg@example.com", "email"}, {0, "+1 415 555 0132", "phone"}}},
       save("Send it again really anna.berg@example.com by so Friday or ring +1 415 555 0132 at night."),
       kCallHidden,
       {"Send it again really # by so Friday or ring # at night."},
       2},
      {"all its characters deleted: it goes",
       {{"Ask Bob today, Anna said"}, {{0, "Bob", "person"}, {0, "Anna", "person"}}},
       save("Ask them today, Anna said"),
       {"Anna", "Bob"},
       {"Ask them today, # said"},
       1},
  };
  run_cases(*this, cases);
}

// A highlight the editor did not send moves with the text, like the redactions; one it sent is
// stored where it says.
TEST_F(RedactionFollow, AHighlightTheEditorDidNotSendFollowsItsWord) {
  const std::string text = "We agreed the budget and the plan";
  const auto ids = add_job("h", {text});
  // Run on the spot, so that MAX(id) is read before the next insert and gives this row's id.
  const auto budget = [&] {
    exec("INSERT INTO highlights (job_id, segment_id, start_char, end_char, color) VALUES ('h', " +
         std::to_string(ids[0]) + ", 14, 20, '#fef08a')");
    return integer("SELECT MAX(id) FROM highlights");
  }();
  exec("INSERT INTO highlights (job_id, segment_id, start_char, end_char, color) VALUES ('h', " +
       std::to_string(ids[0]) + ", 29, 33, '#fef08a')");
  const auto plan = integer("SELECT MAX(id) FROM highlights");
  const std::string edited = "Yesterday we agreed the new budget and the plan";
  // Only the highlight on "plan" is sent, with its place in the new text, 43..47. The one on
  // "budget" is left out and has to move by itself from 14..20 to 28..34: "Yesterday " adds 10 and
  // "new " adds 4.
  ok("update_segment", {{"request",
                         {{"job_id", "h"},
                          {"segment_id", ids[0]},
                          {"text", edited},
                          {"words_json", words_json(edited)},
                          {"highlights", Json::array({{{"id", plan}, {"start_char", 43}, {"end_char", 47}}})}}}});
  // Cuts the marked characters out of the edited text using the stored offsets. The text is ASCII,
  // so UTF-16 offsets serve as byte offsets.
  const auto marked = [&](std::int64_t id) {
    const auto start = integer("SELECT start_char FROM highlights WHERE id = " + std::to_string(id));
    const auto end = integer("SELECT end_char FROM highlights WHERE id = " + std::to_string(id));
    return edited.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  };
  EXPECT_EQ(marked(budget), "budget");
  EXPECT_EQ(marked(plan), "plan");
}

// An edit that cuts the job's first segment in two at 2 seconds of its 5. Both halves are sent as
// typed, so together they may differ from the stored text, and the right half keeps the first
// segment's speaker.
auto split(std::string left, std::string right) {
  return [left, right](RedactionFollow& t, const std::string& job, const std::vector<std::int64_t>& ids) {
    t.ok("split_segment", {{"request",
                            {{"job_id", job},
                             {"left_id", ids[0]},
                             {"left_text", left},
                             {"left_words_json", words_json(left)},
                             {"left_end_seconds", 2.0},
                             {"right_text", right},
                             {"right_words_json", words_json(right)},
                             {"right_start_seconds", 2.0},
                             {"right_end_seconds", 5.0},
                             {"right_speaker_key", "SPEAKER_00"}}}});
  };
}

// An edit that joins two segments with one space between them. `left_len` is the length of the
// stored left text, not of what was typed since: "Hi Anna" counts 7 even when the merged text
// begins "Hi there Anna". `left` and `right` are indexes into the ids, not ids.
auto merge(std::string merged, std::int64_t left_len, std::size_t left = 0, std::size_t right = 1) {
  return [=](RedactionFollow& t, const std::string& job, const std::vector<std::int64_t>& ids) {
    t.ok("merge_segments", {{"request",
                             {{"job_id", job},
                              {"left_id", ids[left]},
                              {"right_id", ids[right]},
                              {"merged_text", merged},
                              {"merged_words_json", words_json(merged)},
                              {"merged_end_seconds", 10.0},
                              {"left_text_len", left_len},
                              {"joiner_len", 1}}}});
  };
}

// Split and merge with the texts the window sends: words typed just before ride along, and a cut
// may fall inside a redaction.
TEST_F(RedactionFollow, SplitAndMergeDiffWhatTheWindowSendsAgainstWhatIsStored) {
  const Stored name{{"Hi Anna Berg called today"}, {{0, "Anna Berg", "person"}}};
  // In the second case the stored name is at 3..12 and the left half sent is "Hi.", 3 long with
  // its typed mark. Cutting the stored text at 3 would put the name at 0..9 of " Anna Berg now"
  // and leave "g now" readable, hence that entry among the hidden; the right place is 1..10. In
  // the last case the right segment's 0..8 moves by 11 plus the joiner to 12..20, and the two rows
  // stay apart.
  const std::vector<Case> cases = {
      {"split after a word typed before the name",
       name,
       split("Oh hi Anna Berg", " called today"),
       {"Anna", "Berg"},
       {"Oh hi #", " called today"},
       1},
      {"split after a mark typed before the cut",
       {{"Hi Anna Berg now"}, {{0, "Anna Berg", "person"}}},
       split("Hi.", " Anna Berg now"),
       {"Anna", "Berg", "g now"},
       {"Hi.\n", " # now"},
       1},
      {"split through the middle of the name",
       name,
       split("Hi Anna", " Berg called today"),
       {"Anna", "Berg"},
       {"Hi #\n", "# called today"},
       2},
      {"split inside the address",
       kCallStored,
       split("Write to anna.berg@exam", "ple.com and call +1 415 555 0132 on Friday. And so my fellow Americans"),
       {"anna", "berg", "exam", "ple.com", "example.com", "415", "555", "0132"},
       {"Write to #", "# and call #"},
       3},
      {"merge with a word typed in the merged text",
       {{"Hi Anna", "Berg called"}, {{0, "Anna", "person"}, {1, "Berg", "person"}}},
       merge("Hi there Anna Berg called", 7),
       {"Anna", "Berg"},
       {"Hi there # # called"},
       2},
      {"merge of segments whose redactions meet the joint",
       {{"Call +1 415", "555 0132 soon"}, {{0, "+1 415", "phone"}, {1, "555 0132", "phone"}}},
       merge("Call +1 415 555 0132 soon", 11),
       {"415", "555", "0132"},
       {"Call # # soon"},
       2},
  };
  run_cases(*this, cases);
}

// A split whose halves drop the space at the cut, merged back: no digit of the number shows.
TEST_F(RedactionFollow, ASplitThatDropsTheSpaceMergedBackHidesTheWholeNumber) {
  const std::string text = "Call +1 415 555 0132 soon";
  const auto ids = add_job("n", {text});
  redact(ids[0], text, "+1 415 555 0132", "phone");
  split("Call +1 415", "555 0132 soon")(*this, "n", ids);
  // The right half is a new segment whose id is not in `ids`, so it is found by its position
  // before the merge can name it.
  const auto right = integer("SELECT id FROM segments WHERE job_id = 'n' AND position = 1");
  merge("Call +1 415 555 0132 soon", 11, 0, 1)(*this, "n", {ids[0], right});
  const std::string shown = visible("n");
  // Looks for each digit by itself, since the space put back at the joint could shift a redaction
  // by one and bare a single digit. The rest of the sentence holds no digits.
  for (const char* digit : {"1", "4", "5", "0", "3", "2"}) EXPECT_EQ(shown.find(digit), std::string::npos) << shown;
  for (const auto& r : redactions("n")) EXPECT_TRUE(db::redaction_lines_up(r.start, r.end, r.covered, r.text));
  const Json copied = ok("export_job_text", {{"request", {{"job_id", "n"}}}});
  EXPECT_EQ(copied.get<std::string>().find('5'), std::string::npos) << copied.dump();
}

// A write that changes no text leaves every redaction lined up: the outputs go on redacting, and a
// later edit still moves them.
TEST_F(RedactionFollow, ASpeakerChangeLeavesEveryRedactionInStep) {
  const std::vector<Case> cases = {
      {"update_segment_speaker, then an edit",
       kCallStored,
       [](RedactionFollow& t, const std::string& job, const std::vector<std::int64_t>& ids) {
         // SPEAKER_01 has no segment in this one-segment job; its speaker row comes from add_job.
         t.ok("update_segment_speaker",
              {{"request", {{"job_id", job}, {"segment_id", ids[0]}, {"speaker_key", "SPEAKER_01"}}}});
         // The save that follows shows the redactions can still be moved: "Yesterday " takes the
         // address from 9..30 to 19..40 and the phone from 40..55 to 50..65.
         save("Yesterday write to anna.berg@example.com and call +1 415 555 0132 on Friday. And so my fellow "
              "Americans")(t, job, ids);
       },
       kCallHidden,
       {"Yesterday write to # and call # on Friday."},
       2},
      {"merge_speakers",
       {{"Hello there", kCall}, {{1, "anna.berg@example.com", "email"}, {1, "+1 415 555 0132", "phone"}}},
       [](RedactionFollow& t, const std::string& job, const std::vector<std::int64_t>&) {
         // kCall is the second text here, so add_job gave it to SPEAKER_01, the speaker merged
         // away. The segment with the redactions is thus the one whose speaker changes.
         t.ok("merge_speakers",
              {{"request", {{"job_id", job}, {"src_speaker_key", "SPEAKER_01"}, {"dst_speaker_key", "SPEAKER_00"}}}});
       },
       kCallHidden,
       {"Write to # and call #"},
       2},
  };
  run_cases(*this, cases);
}

}  // namespace
}  // namespace editing_test
