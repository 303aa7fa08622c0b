// Confirmed redactions through every command that changes a segment's text, then every export: the
// text the redactions hid never shows, the words beside them stay readable, the highlights keep
// marking their words, and an export refuses a redaction that an edit left behind.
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
#include "export/judges.hpp"
#include "support/app_harness.hpp"
#include "support/test_support.hpp"
#include "support/timed_words.hpp"
#include "transcript/word.hpp"
#include "util/text.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace db = talvora_offline_lib::db;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The sentence every case edits: a person, an e-mail address and a phone number (UTF-16 offsets
// 0-12, 24-40 and 44-52; "ë" is one unit and two bytes), then "today" (53-58), highlighted.
const std::string kSentence = "Zo\u00eb Thompson wrote from anna@example.com or 555 0132 today.";
const std::vector<std::string> kHidden = {"Zo\u00eb", "Thompson", "anna", "example", "555", "0132"};

// The words of an edited text as the editor sends them: each word keeps the time of the same word
// where it stood before (`before`, searched in order); a new word takes the moment it follows.
std::string rewords(const std::string& text, const std::vector<tl::transcript::Word>& before) {
  std::vector<tl::transcript::Word> words = talvora_test::timed_words(text, 0);
  std::size_t next = 0;
  double at = before.empty() ? 0 : before.front().start;
  for (auto& w : words) {
    std::size_t k = next;
    while (k < before.size() && before[k].word != w.word) ++k;
    if (k < before.size()) {
      w.start = before[k].start;
      w.end = before[k].end;
      next = k + 1;
    } else {
      w.start = w.end = at;
    }
    at = w.end;
  }
  return tl::transcript::serialize_word_array(words).value();
}

// The file as python-docx reads it: its paragraphs' texts, one a line.
constexpr const char* kDocxText = R"(
import docx, sys
print('\n'.join(p.text for p in docx.Document(sys.argv[1]).paragraphs))
)";

class EditedRedactions : public talvora_test::CommandHarness {
 protected:
  void SetUp() override { ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false})); }

  // A job whose segments hold `texts`, the last of them ending with kSentence; the sentence's
  // personal data carries confirmed redactions found at its segment's present version, and
  // "today" a highlight. Gives the segments' ids.
  std::vector<std::int64_t> add_job(const std::string& job, const std::vector<std::string>& texts) {
    exec(
        "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
        "created_at, updated_at) VALUES ('" +
        job + "', 'Call with Z', '/media/" + job + ".wav', 'en', 1, 2, 'whisper-small', 'done', 1000, 1000)");
    std::vector<db::Segment> segments;
    words_.clear();
    double t = 0;
    for (const auto& text : texts) {
      db::Segment s{"SPEAKER_00", text, talvora_test::timed_words(text, t), "mixed", t, t + 5.0};
      words_.insert(words_.end(), s.words.begin(), s.words.end());
      segments.push_back(std::move(s));
      t += 5.0;
    }
    auto r = app_->state().db->with([&](db::Conn& c) { return db::write_segments(c, job, segments); });
    EXPECT_TRUE(r) << r.error();
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < texts.size(); ++i)
      ids.push_back(
          integer("SELECT id FROM segments WHERE job_id = '" + job + "' AND position = " + std::to_string(i)));
    const std::string last = std::to_string(ids.back());
    // What stands before the sentence is ASCII: its bytes are its UTF-16 units.
    const auto before = static_cast<std::int64_t>(texts.back().size() - kSentence.size());
    // Each redaction's time is that of its words, counted back from the end of the job's words.
    // What the sentence holds between UTF-16 offsets (only "ë" before offset 3 takes two bytes).
    const auto covered = [](int start, int end) {
      const auto byte = [](int unit) { return static_cast<std::size_t>(unit > 2 ? unit + 1 : unit); };
      return kSentence.substr(byte(start), byte(end) - byte(start));
    };
    const auto span = [&](int start, int end, std::size_t first_word, std::size_t last_word, const char* type) {
      const std::size_t sentence = words_.size() - 9;
      const auto ms = [](double s) { return std::to_string(static_cast<std::int64_t>(s * 1000)); };
      exec(
          "INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, "
          "user_confirmed, covered_text) SELECT '" +
          job + "', id, " + std::to_string(before + start) + ", " + std::to_string(before + end) + ", " +
          ms(words_[sentence + first_word].start) + ", " + ms(words_[sentence + last_word].end) + ", '" + type +
          "', 1, '" + covered(start, end) + "' FROM segments WHERE id = " + last);
    };
    span(0, 12, 0, 1, "person");
    span(24, 40, 4, 4, "email");
    span(44, 52, 6, 7, "phone");
    exec("INSERT INTO highlights (job_id, segment_id, start_char, end_char, color) VALUES ('" + job + "', " + last +
         ", " + std::to_string(before + 53) + ", " + std::to_string(before + 58) + ", '#fef08a')");
    return ids;
  }

  std::string rewords(const std::string& text) const { return ::rewords(text, words_); }

  std::vector<tl::transcript::Word> words_;  // the job's words as first stored

  std::vector<std::string> texts(const std::string& sql) {
    std::vector<std::string> out;
    auto r = app_->state().db->with([&](db::Conn& c) -> tl::Status {
      auto st = TRY(c.prepare(sql));
      while (TRY(st.step())) out.push_back(TRY(st.get<std::string>(0)));
      return {};
    });
    EXPECT_TRUE(r) << r.error();
    return out;
  }

  // The copied text and the txt, SRT and DOCX files of the job, by name.
  std::vector<std::pair<std::string, std::string>> exports(const std::string& job) {
    std::vector<std::pair<std::string, std::string>> out;
    const Json copied = ok("export_job_text", {{"request", {{"job_id", job}}}});
    if (copied.is_string()) out.emplace_back("copied text", copied.get<std::string>());
    for (const char* format : {"txt", "srt", "docx"}) {
      const fs::path dest = dir_.path() / job / format;
      const Json result =
          ok("export_job", {{"request", {{"job_id", job}, {"format", format}, {"dest_dir", dest.string()}}}});
      if (!result.is_object()) continue;
      const std::string path = result["path"].get<std::string>();
      if (std::string(format) != "docx") {
        out.emplace_back(format, talvora_test::read_file(path));
        continue;
      }
      const auto judged = export_test::run_judge("/usr/bin/python3", {"-c", kDocxText, path});
      EXPECT_TRUE(judged.ok) << judged.err;
      out.emplace_back(format, judged.out);
    }
    return out;
  }
};

// An edit before the redactions, made by each command that changes a segment's text.
TEST_F(EditedRedactions, AnEditBeforeConfirmedRedactionsKeepsThemOverTheirWordsInEveryExport) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // the job's segments, the last ending with kSentence
    std::function<void(const std::string& job, const std::vector<std::int64_t>& ids)> edit;
    bool highlight_stays = true;  // deleting across segments drops the highlights it touches
  };
  const std::string longer = "Yesterday " + kSentence;
  const std::vector<Case> cases = {
      {"update_segment",
       {kSentence},
       [&](const std::string& job, const std::vector<std::int64_t>& ids) {
         const auto h = integer("SELECT id FROM highlights WHERE job_id = '" + job + "'");
         ok("update_segment", {{"request",
                                {{"job_id", job},
                                 {"segment_id", ids[0]},
                                 {"text", longer},
                                 {"words_json", rewords(longer)},
                                 {"highlights", Json::array({{{"id", h}, {"start_char", 63}, {"end_char", 68}}})}}}});
       }},
      {"accept_correction",
       {kSentence},
       [&](const std::string& job, const std::vector<std::int64_t>&) {
         ok("accept_correction",
            {{"request", {{"job_id", job}, {"original", "wrote"}, {"correction", "has written"}}}});
       }},
      {"split_segment",
       {kSentence},
       [&](const std::string& job, const std::vector<std::int64_t>& ids) {
         ok("split_segment", {{"request",
                               {{"job_id", job},
                                {"left_id", ids[0]},
                                {"left_text", "Zo\u00eb Thompson wrote"},
                                {"left_words_json", rewords("Zo\u00eb Thompson wrote")},
                                {"left_end_seconds", 1.5},
                                {"right_text", " from anna@example.com or 555 0132 today."},
                                {"right_words_json", rewords("from anna@example.com or 555 0132 today.")},
                                {"right_start_seconds", 1.5},
                                {"right_end_seconds", 5.0},
                                {"right_speaker_key", "SPEAKER_00"}}}});
       }},
      {"merge_segments",
       {"Hello there.", kSentence},
       [&](const std::string& job, const std::vector<std::int64_t>& ids) {
         const std::string merged = "Hello there. " + kSentence;
         ok("merge_segments", {{"request",
                                {{"job_id", job},
                                 {"left_id", ids[0]},
                                 {"right_id", ids[1]},
                                 {"merged_text", merged},
                                 {"merged_words_json", rewords(merged)},
                                 {"merged_end_seconds", 10.0},
                                 {"left_text_len", 12},
                                 {"joiner_len", 1}}}});
       }},
      {"delete_across_segments",
       {"Hello there. Cut from here", "and here. " + kSentence},
       [&](const std::string& job, const std::vector<std::int64_t>& ids) {
         const std::string merged = "Hello there. " + kSentence;
         ok("delete_across_segments", {{"request",
                                        {{"job_id", job},
                                         {"head_id", ids[0]},
                                         {"removed_ids", Json::array({ids[1]})},
                                         {"merged_text", merged},
                                         {"merged_words_json", rewords(merged)},
                                         {"merged_end_seconds", 10.0}}}});
       },
       false},
      {"assistant edit",
       {kSentence},
       [&](const std::string& job, const std::vector<std::int64_t>& ids) {
         exec(
             "INSERT INTO assistant_edits (job_id, segment_id, word_start, old_text, new_text, class, status, client, "
             "batch_id, created_at) VALUES ('" +
             job + "', " + std::to_string(ids[0]) +
             ", 2, 'wrote', 'has written', 'wording', 'pending', 'test', 'b1', 1)");
         const auto id = integer("SELECT id FROM assistant_edits WHERE job_id = '" + job + "'");
         EXPECT_EQ(ok("resolve_assistant_edit", {{"id", id}, {"action", "accept"}}), "done");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = "j" + std::to_string(++n);
    const auto ids = add_job(job, c.texts);
    c.edit(job, ids);

    // The stored rows still fit the text: each covers the characters it hid.
    std::vector<std::string> covered;
    auto lined_up = app_->state().db->with([&](db::Conn& conn) -> tl::Status {
      auto st = TRY(conn.prepare("SELECT r.start_char, r.end_char, r.covered_text, s.text FROM redactions r JOIN "
                                 "segments s ON s.id = r.segment_id WHERE r.job_id = ?1 ORDER BY r.start_char"));
      TRY(st.bind_all(job));
      while (TRY(st.step())) {
        const auto text = TRY(st.get<std::optional<std::string>>(2));
        if (db::redaction_lines_up(TRY(st.get<std::int64_t>(0)), TRY(st.get<std::int64_t>(1)), text,
                                   TRY(st.get<std::string>(3))))
          covered.push_back(*text);
      }
      return {};
    });
    ASSERT_TRUE(lined_up) << lined_up.error();
    EXPECT_EQ(covered, (std::vector<std::string>{"Zo\u00eb Thompson", "anna@example.com", "555 0132"}));
    EXPECT_EQ(texts("SELECT substr(s.text, h.start_char + 1, h.end_char - h.start_char) FROM highlights h JOIN "
                    "segments s ON s.id = h.segment_id WHERE h.job_id = '" +
                    job + "'"),
              c.highlight_stays ? std::vector<std::string>{"today"} : std::vector<std::string>{});
    // The words say what the text says.
    for (const auto& [text, words] : [&] {
           std::vector<std::pair<std::string, std::string>> rows;
           auto r = app_->state().db->with([&](db::Conn& conn) -> tl::Status {
             auto st = TRY(conn.prepare("SELECT text, words_json FROM segments WHERE job_id = ?1"));
             TRY(st.bind_all(job));
             while (TRY(st.step())) rows.emplace_back(TRY(st.get<std::string>(0)), TRY(st.get<std::string>(1)));
             return {};
           });
           EXPECT_TRUE(r) << r.error();
           return rows;
         }()) {
      std::string joined;
      for (const auto& w : tl::transcript::parse_word_array(words)) joined += (joined.empty() ? "" : " ") + w.word;
      EXPECT_EQ(joined, std::string(tl::util::text::trim(text)));
    }

    for (const auto& [format, out] : exports(job)) {
      SCOPED_TRACE(format);
      for (const auto& hidden : kHidden) EXPECT_EQ(out.find(hidden), std::string::npos) << hidden << " in:\n" << out;
      EXPECT_NE(out.find("[REDACTED person]"), std::string::npos) << out;
      EXPECT_NE(out.find("[REDACTED email]"), std::string::npos) << out;
      EXPECT_NE(out.find("[REDACTED phone]"), std::string::npos) << out;
      // The words around them are the ones that were there: nothing else is blacked out.
      if (format != std::string("srt")) {
        EXPECT_NE(out.find("from [REDACTED email] or [REDACTED phone] today."), std::string::npos) << out;
      }
    }
  }
}

// A redaction whose offsets no longer address what it hid (a write that did not move it) would black
// out other words: the exports refuse, naming the job; once its offsets address its characters again
// it is applied.
TEST_F(EditedRedactions, ExportsRefuseARedactionThatAnEditLeftBehind) {
  const auto ids = add_job("old", {kSentence});
  exec("UPDATE segments SET text = 'Yesterday ' || text, edit_version = edit_version + 1 WHERE job_id = 'old'");
  const std::string refusal =
      "Couldn't export \"Call with Z\": a confirmed redaction no longer lines up with the text of its segment. Run "
      "the redaction pass again and confirm what it finds, then reject the redaction that no longer lines up; until "
      "then the job is not exported, so nothing it hides is shown.";
  EXPECT_EQ(error("export_job_text", {{"request", {{"job_id", "old"}}}}), refusal);
  for (const char* format : {"txt", "srt", "docx", "pdf"}) {
    const fs::path dest = dir_.path() / "old" / format;
    EXPECT_EQ(error("export_job", {{"request", {{"job_id", "old"}, {"format", format}, {"dest_dir", dest.string()}}}}),
              refusal)
        << format;
    EXPECT_FALSE(fs::exists(dest) && !fs::is_empty(dest)) << format;
  }

  exec(
      "UPDATE redactions SET start_char = start_char + 10, end_char = end_char + 10 WHERE job_id = 'old'");
  EXPECT_EQ(ok("export_job_text", {{"request", {{"job_id", "old"}}}}),
            "[00:00] SPEAKER_00: Yesterday [REDACTED person] wrote from [REDACTED email] or [REDACTED phone] today.\n");
  (void)ids;
}

}  // namespace
