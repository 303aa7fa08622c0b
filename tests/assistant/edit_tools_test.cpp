// The correction tools through the tool-call entry on transcripts as the pipeline stores them
// (timed words with confidences), and the user's decisions on the stored edits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <regex>
#include <set>

#include "app/app_state.hpp"
#include "assistant/app_tool_host.hpp"
#include "assistant/call_guard.hpp"
#include "assistant/call_tool.hpp"
#include "assistant/text_safety.hpp"
#include "assistant_fixture.hpp"
#include "bridge/mcp/catalogue.hpp"
#include "compute/gate.hpp"
#include "db/conn.hpp"
#include "db/db_state.hpp"
#include "db/segments.hpp"
#include "jobs/job.hpp"
#include "settings/settings_state.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"
#include "test_paths.h"
#include "util/runtime/thread_pool.hpp"

namespace assistant_test {
namespace {

namespace tl = talvora_offline_lib;
using Strings = std::vector<std::string>;

// A segment as the pipeline stores it: every word timed (0.3 s each), confidence 0.95 unless given.
struct Seg {
  std::string text;
  std::map<std::size_t, double> confidence;  // by word number
  std::string speaker = "SPEAKER_00";
};

// The application's host with the recording heard by a script: one text per span, or an error.
class ScriptedHost : public tl::assistant::AppToolHost {
 public:
  using AppToolHost::AppToolHost;
  std::variant<Strings, std::string> heard = Strings{};
  std::vector<tl::assistant::AudioCheckItem> asked;
  std::function<void()> after_get_job;

  tl::Result<std::vector<std::string>> recheck_edits_audio(const tl::jobs::Job&,
                                                           const std::vector<tl::assistant::AudioCheckItem>& items) override {
    asked = items;
    if (auto* e = std::get_if<std::string>(&heard)) return tl::err(*e);
    return std::get<Strings>(heard);
  }
  tl::Result<std::optional<tl::jobs::JobDetail>> get_job(const std::string& id) override {
    auto detail = AppToolHost::get_job(id);
    if (after_get_job) after_get_job();
    return detail;
  }
};

class EditToolsTest : public AssistantApp {
 protected:
  void add_pipeline_job(const std::string& id, const std::string& model, const std::vector<Seg>& segs,
                        const std::string& hotwords = "") {
    auto r = app_->state().db->with([&](tl::db::Conn& c) -> tl::Status {
      tl::jobs::NewJob row;
      row.id = id;
      row.name = "Interview " + id;
      row.original_path = "/recordings/" + id + ".wav";
      row.language = "en";
      row.model_id = model;
      row.source_kind = "audio";
      row.media_kind = "audio";
      if (!hotwords.empty()) row.hotwords_json = hotwords;
      TRY(tl::jobs::insert_job(c, row));
      TRY(c.execute("UPDATE jobs SET status = 'done', duration_seconds = 600 WHERE id = ?1", id));
      std::vector<tl::db::Segment> out;
      double t = 0;
      for (const auto& s : segs) {
        tl::db::Segment seg;
        seg.speaker_key = s.speaker;
        seg.text = s.text;
        seg.source = "mixed";
        seg.start_seconds = t;
        std::size_t i = 0;
        for (std::size_t at = 0; at < s.text.size();) {
          const auto sp = s.text.find(' ', at);
          const std::string w = s.text.substr(at, sp == std::string::npos ? std::string::npos : sp - at);
          at = sp == std::string::npos ? s.text.size() : sp + 1;
          if (w.empty()) continue;
          const auto c = s.confidence.find(i);
          seg.words.push_back({w, t, t + 0.3, c == s.confidence.end() ? 0.95 : c->second});
          t += 0.3;
          ++i;
        }
        seg.end_seconds = t;
        out.push_back(std::move(seg));
      }
      TRY(tl::db::write_segments(c, id, out));
      TRY(c.execute("INSERT OR REPLACE INTO speakers (job_id, speaker_key, display_name) VALUES (?1, 'SPEAKER_00', 'Anna')", id));
      return {};
    });
    ASSERT_TRUE(r) << r.error();
  }

  std::vector<std::int64_t> segment_ids(const std::string& job) {
    std::vector<std::int64_t> ids;
    auto r = app_->state().db->with([&](tl::db::Conn& c) -> tl::Status {
      auto st = TRY(c.prepare("SELECT id FROM segments WHERE job_id = ?1 ORDER BY position"));
      TRY(st.bind(1, job));
      while (TRY(st.step())) ids.push_back(TRY(st.get<std::int64_t>(0)));
      return {};
    });
    EXPECT_TRUE(r);
    return ids;
  }

  std::string text_of(std::int64_t segment) {
    std::string text;
    auto r = app_->state().db->with([&](tl::db::Conn& c) -> tl::Status {
      auto st = TRY(c.prepare("SELECT text FROM segments WHERE id = ?1"));
      TRY(st.bind(1, segment));
      TRY(st.step());
      text = TRY(st.get<std::string>(0));
      return {};
    });
    EXPECT_TRUE(r);
    return text;
  }

  static std::string version_in(const std::string& text) {
    std::smatch m;
    if (std::regex_search(text, m, std::regex("base_version(?: is now|:) ([0-9a-f]{16})"))) return m[1];
    return {};
  }

  std::string review_version(const std::string& job) {
    const auto a = tool("review_transcript", {{"job_id", job}});
    EXPECT_FALSE(a.is_error) << a.text;
    return version_in(a.text);
  }

  Answer scripted(ScriptedHost& host, const std::string& name, const Json& arguments) {
    const auto access = app_->state().settings->read().assistant_access;
    const std::string client = "test-client";
    const auto args = tl::json::parse(arguments.dump());
    EXPECT_TRUE(args);
    const tl::assistant::ToolCall call{*args, host, access, client, name};
    const auto out = tl::assistant::run_assistant_tool(call);
    return {out.status != tl::assistant::ToolStatus::ok, out.text};
  }

  void use_profile(tl::settings::EditProfile profile) {
    tl::settings::AssistantAccess access;
    access.enabled = true;
    access.unfiled = true;
    access.edit_profile = profile;
    set_access(access);
  }

  void SetUp() override {
    AssistantApp::SetUp();
    use_profile(tl::settings::EditProfile::verbatim);
  }
};

TEST_F(EditToolsTest, ReviewNumbersWordsMarksUncertainOnesAndGivesTheCall) {
  add_pipeline_job("j1", "whisper-small", {{"Hello wrld, this is teh plan.", {{1, 0.5}, {4, 0.7}}}, {"Second line here."}},
                   "Acme; New York");
  const auto ids = segment_ids("j1");
  const auto a = tool("review_transcript", {{"job_id", " j1 "}});
  ASSERT_FALSE(a.is_error) << a.text;
  const std::string version = version_in(a.text);
  ASSERT_EQ(version.size(), 16u);
  EXPECT_NE(a.text.find("segments 1\u20132 of 2, 10:00 long. base_version: " + version + ". Language: en."), std::string::npos);
  EXPECT_NE(a.text.find("Vocabulary (names and terms the user expects, spelled correctly): Acme; New York"), std::string::npos);
  EXPECT_NE(a.text.find("Correct only what the recogniser got wrong"), std::string::npos);
  // 0.5 is marked in a whisper transcript, 0.7 is not.
  EXPECT_NE(a.text.find("[" + std::to_string(ids[0]) + "] 00:00 Anna: Hello \u27E61|wrld,\u27E7 this is teh plan."),
            std::string::npos)
      << a.text;
  EXPECT_NE(a.text.find("End of transcript.\nSend corrections with propose_edits(job_id=\"j1\", base_version=\"" + version +
                        "\", edits=[{segment_id, w, old, new}])."),
            std::string::npos);
  // A later page has no vocabulary and no rules; the version is the same.
  const auto page2 = tool("review_transcript", {{"job_id", "j1"}, {"from_segment", ids[1]}});
  EXPECT_EQ(page2.text.find("Vocabulary"), std::string::npos);
  EXPECT_EQ(version_in(page2.text), version);
  // A parakeet transcript marks the 0.7 word too.
  add_pipeline_job("p1", "parakeet-ultra", {{"Hello wrld, this is teh plan.", {{1, 0.5}, {4, 0.7}}}});
  EXPECT_NE(tool("review_transcript", {{"job_id", "p1"}}).text.find("\u27E64|teh\u27E7"), std::string::npos);
}

// A segment far longer than a page is shown in windows of words, each page within the budget,
// continued from the next word number until every word was shown once.
TEST_F(EditToolsTest, ReviewCutsAnOverlongSegmentIntoWindowsOfWords) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += (i ? " w" : "w") + std::to_string(i);
  add_pipeline_job("doc", "whisper-small", {{text, {{2999, 0.1}}}, {"Tail segment."}});
  const auto ids = segment_ids("doc");
  Json args = {{"job_id", "doc"}, {"max_chars", 500}};
  Json review_schema;
  for (const auto& t : tl::bridge::mcp::build_tool_definitions())
    if (t["name"] == "review_transcript") review_schema = t["inputSchema"]["properties"];
  ASSERT_TRUE(review_schema.is_object());
  std::set<int> seen;
  bool tail = false;
  std::string mark;  // how the next page names the word it starts from
  for (int page = 0; page < 200; ++page) {
    const auto a = tool("review_transcript", args);
    ASSERT_FALSE(a.is_error) << a.text;
    const auto open = a.text.find("<transcript>\n"), close = a.text.find("</transcript>");
    const std::string body = a.text.substr(open + 13, close - open - 13);
    ASSERT_LE(tl::assistant::char_count(body), 500u) << "page " << page;
    const std::regex word("\\bw(\\d+)\\b");
    for (std::sregex_iterator it(body.begin(), body.end(), word), end; it != end; ++it)
      EXPECT_TRUE(seen.insert(std::stoi((*it)[1])).second) << (*it)[0];
    tail |= body.find("Tail segment.") != std::string::npos;
    if (!mark.empty()) {
      EXPECT_NE(body.find(mark), std::string::npos) << mark;
    }
    mark.clear();
    std::smatch more;
    // The continuation names only arguments the tool's published schema has: a client that keeps
    // to the schema must be able to follow it.
    if (std::regex_search(a.text, more, std::regex("More: review_transcript\\((.*)\\)"))) {
      const std::string call = more[1];
      const std::regex name("(\\w+)=");
      for (std::sregex_iterator it(call.begin(), call.end(), name), end; it != end; ++it)
        EXPECT_TRUE(review_schema.contains((*it)[1].str())) << (*it)[1];
    }
    if (std::regex_search(a.text, more, std::regex("from_segment=(\\d+), from_word=(\\d+)\\)"))) {
      EXPECT_EQ(std::stoll(more[1]), ids[0]);
      args = {{"job_id", "doc"}, {"max_chars", 500}, {"from_segment", std::stoll(more[1])}, {"from_word", std::stoll(more[2])}};
      mark = "(from word " + std::string(more[2]) + ")";
    } else if (std::regex_search(a.text, more, std::regex("from_segment=(\\d+)\\)"))) {
      args = {{"job_id", "doc"}, {"max_chars", 500}, {"from_segment", std::stoll(more[1])}};
    } else {
      EXPECT_NE(a.text.find("End of transcript."), std::string::npos);
      break;
    }
  }
  EXPECT_EQ(seen.size(), 3000u);
  EXPECT_TRUE(tail);
  EXPECT_TRUE(tool("review_transcript", {{"job_id", "doc"}, {"from_segment", ids[0]}, {"from_word", 2999}})
                  .text.find("\u27E62999|w2999\u27E7") != std::string::npos);
}

TEST_F(EditToolsTest, VerbatimHoldsEveryEditRefusesCapitalsAndARetryStoresNothingTwice) {
  add_pipeline_job("j1", "whisper-small", {{"Hello wrld, this is teh plan."}});
  const auto id = segment_ids("j1")[0];
  const std::string v = review_version("j1");
  const Json call = {{"job_id", "j1"},
                     {"base_version", v},
                     {"edits", Json::array({{{"segment_id", id}, {"w", 4}, {"old", "teh"}, {"new", "the"}},
                                            {{"segment_id", id}, {"w", 0}, {"old", "Hello"}, {"new", "hello"}}})}};
  const auto first = tool("propose_edits", call);
  ASSERT_FALSE(first.is_error) << first.text;
  EXPECT_NE(first.text.find("profile Verbatim (every change is reviewed by the user): 0 applied, 1 waiting for the user's "
                            "review in Morvane's editor, 1 not used."),
            std::string::npos)
      << first.text;
  EXPECT_NE(first.text.find("- #1 [" + std::to_string(id) +
                            "] \"teh\" \u2192 \"the\": for review (word replaced; the Verbatim profile reviews every change)"),
            std::string::npos);
  EXPECT_NE(first.text.find("- #2: not used (only punctuation or capitals, which Verbatim keeps as transcribed)"),
            std::string::npos);
  EXPECT_EQ(version_in(first.text), v);
  EXPECT_EQ(text_of(id), "Hello wrld, this is teh plan.");

  // The relay gave up and the assistant sends the same batch again.
  const auto retry = tool("propose_edits", call);
  EXPECT_NE(retry.text.find("already waiting for the user from an earlier call, not stored again"), std::string::npos)
      << retry.text;
  EXPECT_EQ(integer("SELECT COUNT(*) FROM assistant_edits WHERE job_id = 'j1'"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM assistant_edits WHERE status = 'pending' AND reason = 'verbatim' AND "
                    "class = 'sub_high' AND word_start = 4 AND client = 'test-client'"),
            1);
}

TEST_F(EditToolsTest, CleanAppliesWhatTheRecordingConfirmsAndHoldsTheRest) {
  use_profile(tl::settings::EditProfile::clean);
  add_pipeline_job("j1", "whisper-small", {{"We saw teh cat sat on the mats today."}});
  const auto id = segment_ids("j1")[0];
  ScriptedHost host(app_->state());
  const std::string v = review_version("j1");
  const Json edits = Json::array({{{"segment_id", id}, {"w", 2}, {"old", "teh"}, {"new", "the"}},
                                  {{"segment_id", id}, {"w", 7}, {"old", "mats"}, {"new", "bats"}},
                                  {{"segment_id", id}, {"w", 3}, {"old", "cat"}, {"new", "black cat"}}});
  host.heard = Strings{"we saw the cat sat", "on the mats today"};
  const auto a = scripted(host, "propose_edits", {{"job_id", "j1"}, {"base_version", v}, {"edits", edits}});
  ASSERT_FALSE(a.is_error) << a.text;
  ASSERT_EQ(host.asked.size(), 2u);
  EXPECT_EQ(host.asked[0].terms, (Strings{"the", "The"}));
  EXPECT_NE(a.text.find("1 applied, 2 waiting"), std::string::npos) << a.text;
  EXPECT_NE(a.text.find("\"teh\" \u2192 \"the\": applied (word replaced; the audio agrees)"), std::string::npos);
  EXPECT_NE(a.text.find("\"mats\" \u2192 \"bats\": for review (word replaced; the audio check heard the original words)"),
            std::string::npos);
  EXPECT_EQ(text_of(id), "We saw the cat sat on the mats today.");
  EXPECT_EQ(version_in(a.text), review_version("j1"));
  EXPECT_NE(version_in(a.text), v);
  EXPECT_EQ(integer("SELECT edit_version FROM segments WHERE job_id = 'j1'"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM assistant_edits WHERE status = 'applied' AND audio_check = 'new'"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM assistant_edits WHERE status = 'pending' AND audio_check = 'old' AND "
                    "reason = 'audio_old'"),
            1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM assistant_edits WHERE status = 'pending' AND reason = 'insertion'"), 1);
  // A one-for-one edit before it moves no word: the insertion keeps its number.
  EXPECT_EQ(integer("SELECT word_start FROM assistant_edits WHERE reason = 'insertion'"), 3);

  // The check cannot run: the edit waits, and says why.
  host.heard = std::string("the job's media file is missing");
  const auto b = scripted(host, "propose_edits",
                          {{"job_id", "j1"},
                           {"base_version", version_in(a.text)},
                           {"edits", Json::array({{{"segment_id", id}, {"w", 1}, {"old", "saw"}, {"new", "sow"}}})}});
  EXPECT_NE(b.text.find("for review (word replaced; the audio check could not run)"), std::string::npos) << b.text;
  EXPECT_EQ(integer("SELECT COUNT(*) FROM assistant_edits WHERE audio_check = 'unavailable' AND reason = 'audio_unavailable'"), 1);
}

TEST_F(EditToolsTest, ReplaceAllSendsTheFirst300Occurrences) {
  std::vector<Seg> segs;
  for (int s = 0; s < 45; ++s) segs.push_back({"acme, Acme acme and ACME! acme acme acme acme acme acme."});
  add_pipeline_job("j1", "whisper-small", segs);
  const auto a = tool("replace_all", {{"job_id", "j1"}, {"base_version", review_version("j1")}, {"find", "acme"}, {"replace", "Akme"}});
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(a.text.rfind("Found 450 occurrence(s) of \"acme\" to replace with \"Akme\". Only the first 300 were sent; call "
                         "replace_all again for the rest.\nMorvane took 300 edit(s)",
                         0),
            0u)
      << a.text.substr(0, 300);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM assistant_edits WHERE status = 'pending'"), 300);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM assistant_edits WHERE old_text = 'acme,' AND new_text = 'Akme,'"), 30);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM assistant_edits WHERE old_text = 'ACME!' AND new_text = 'Akme!'"), 30);
}

TEST_F(EditToolsTest, HighlightCountsUtf16AndRenameSpeakerRenames) {
  add_pipeline_job("j1", "whisper-small", {{"\U0001F600 Caf\u00e9 au lait, five people"}});
  const auto id = segment_ids("j1")[0];
  const auto a = tool("highlight", {{"job_id", "j1"},
                                    {"base_version", review_version("j1")},
                                    {"color", " Blue "},
                                    {"spans", Json::array({{{"segment_id", id}, {"w", 2}, {"words", "au lait,"}},
                                                           {{"segment_id", id}, {"w", 0}, {"words", "5 people"}},
                                                           {{"segment_id", id}, {"w", 0}, {"words", " "}}})}});
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_NE(a.text.find("Highlighted 2 of 3 span(s) in blue"), std::string::npos) << a.text;
  EXPECT_NE(a.text.find("\"five people\": highlighted"), std::string::npos);
  EXPECT_NE(a.text.find("- #3: not placed (`words` is empty)"), std::string::npos);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM highlights WHERE start_char = 8 AND end_char = 16 AND color = '#bae6fd'"), 1);

  const auto r = tool("rename_speaker", {{"job_id", "j1"}, {"speaker", "anna"}, {"name", "Anna Berg"}});
  EXPECT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, "Renamed \"Anna\" to \"Anna Berg\" in job j1 (1 lines). The user can rename it back in Morvane's editor.");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM speakers WHERE display_name = 'Anna Berg'"), 1);
}

// The user edits the transcript (or renames the speaker) after the assistant read it: every tool
// answers that it changed and writes nothing.
TEST_F(EditToolsTest, AUserEditAfterTheReviewMakesEveryToolStale) {
  add_pipeline_job("j1", "whisper-small", {{"We saw teh cat."}});
  const auto id = segment_ids("j1")[0];
  const std::string v = review_version("j1");
  exec("UPDATE segments SET text = 'We saw the cat.', edited = 1 WHERE job_id = 'j1'");
  const Json edit = Json::array({{{"segment_id", id}, {"w", 2}, {"old", "teh"}, {"new", "the"}}});
  const std::vector<std::pair<std::string, Json>> calls = {
      {"propose_edits", {{"job_id", "j1"}, {"base_version", v}, {"edits", edit}}},
      {"replace_all", {{"job_id", "j1"}, {"base_version", v}, {"find", "cat"}, {"replace", "dog"}}},
      {"highlight", {{"job_id", "j1"}, {"base_version", v}, {"spans", Json::array({{{"segment_id", id}, {"w", 0}, {"words", "We"}}})}}},
  };
  for (const auto& [name, args] : calls) {
    const auto a = tool(name, args);
    EXPECT_TRUE(a.is_error) << name;
    EXPECT_EQ(a.text.rfind("The transcript changed since base_version " + v + " (the user may have edited it; it is now ", 0), 0u)
        << name << ": " << a.text;
  }
  // Between the planning and the store.
  ScriptedHost host(app_->state());
  const std::string now = review_version("j1");
  host.after_get_job = [&] { exec("UPDATE segments SET text = 'We saw a cat.' WHERE job_id = 'j1'"); };
  const auto late = scripted(host, "propose_edits",
                             {{"job_id", "j1"},
                              {"base_version", now},
                              {"edits", Json::array({{{"segment_id", id}, {"w", 2}, {"old", "the"}, {"new", "a"}}})}});
  EXPECT_NE(late.text.find("Nothing was applied."), std::string::npos) << late.text;
  // A speaker renamed in the editor meanwhile.
  host.after_get_job = [&] { exec("UPDATE speakers SET display_name = 'Anne' WHERE job_id = 'j1'"); };
  const auto renamed = scripted(host, "rename_speaker", {{"job_id", "j1"}, {"speaker", "Anna"}, {"name", "Bob"}});
  EXPECT_EQ(renamed.text, "The speakers of job j1 changed meanwhile. Read the transcript again with get_transcript and use "
                          "the names it shows.");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM assistant_edits"), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM highlights"), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM speakers WHERE display_name = 'Bob'"), 0);
}

// The user's decisions on stored edits, through the commands the editor calls.
class EditCommandsTest : public EditToolsTest {
 protected:
  void SetUp() override {
    EditToolsTest::SetUp();
    use_profile(tl::settings::EditProfile::clean);
  }
  // Proposes the edits on a Parakeet transcript (applied without a second hearing); the answer.
  Answer propose(const std::string& job, const Json& edits) {
    return tool("propose_edits", {{"job_id", job}, {"base_version", review_version(job)}, {"edits", edits}});
  }
  std::int64_t edit_id(const std::string& where) { return integer("SELECT id FROM assistant_edits WHERE " + where); }
  std::string resolve(std::int64_t id, const std::string& action) {
    const auto r = ok("resolve_assistant_edit", {{"id", id}, {"action", action}});
    return r.is_string() ? r.get<std::string>() : r.dump();
  }
};

// A deletion has no words of its own to find again: its undo puts the old words back where it
// made them, as long as the words it left on either side still stand there.
TEST_F(EditCommandsTest, AnAppliedDeletionIsUndoneWhereItsNeighboursStillStand) {
  for (const std::string job : {"p1", "p2"}) {
    add_pipeline_job(job, "parakeet-ultra", {{"We flew to New Yorkk York today."}}, "New York");
    const auto a = propose(job, Json::array({{{"segment_id", segment_ids(job)[0]}, {"w", 3}, {"old", "New Yorkk York"}, {"new", "New York"}}}));
    ASSERT_NE(a.text.find("applied (vocabulary term)"), std::string::npos) << a.text;
    EXPECT_EQ(text_of(segment_ids(job)[0]), "We flew to New York today.");
  }
  const auto listed = ok("list_assistant_edits", {{"jobId", "p1"}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].dump().substr(0, 60), R"({"id":1,"job_id":"p1","segment_id":1,"word_start":4,"old_tex)");
  EXPECT_EQ(listed[0]["new_text"], "");
  EXPECT_EQ(listed[0].size(), 14u);

  EXPECT_EQ(resolve(edit_id("job_id = 'p1'"), "undo"), "done");
  EXPECT_EQ(text_of(segment_ids("p1")[0]), "We flew to New Yorkk York today.");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM assistant_edits WHERE job_id = 'p1' AND status = 'undone' AND resolved_at > 0"), 1);

  // The user changed a word next to the place: the undo cannot know where the words belong.
  exec("UPDATE segments SET text = 'We flew to Newark York today.', words_json = '[]' WHERE job_id = 'p2'");
  EXPECT_EQ(resolve(edit_id("job_id = 'p2'"), "undo"), "stale");
  EXPECT_EQ(text_of(segment_ids("p2")[0]), "We flew to Newark York today.");
}

// A user's save over an applied deletion: the deletion still stands while the words it left on
// either side still meet where it made it, and its undo then puts the words back; once the save
// puts a word between them, the deletion is stale at once and its undo changes nothing.
TEST_F(EditCommandsTest, AnAppliedDeletionFollowsAUserSaveWhileItsNeighboursMeet) {
  const struct {
    const char* job;
    const char* saved;
    const char* status;  // after the save
    const char* undo;    // the undo's answer
    const char* after;   // the text after the undo
  } cases[] = {
      {"p1", "We flew to New York today, I think.", "applied", "done", "We flew to New Yorkk York today, I think."},
      {"p2", "We flew to New big York today.", "stale", "", "We flew to New big York today."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    add_pipeline_job(c.job, "parakeet-ultra", {{"We flew to New Yorkk York today."}}, "New York");
    const auto seg = segment_ids(c.job)[0];
    const auto a =
        propose(c.job, Json::array({{{"segment_id", seg}, {"w", 3}, {"old", "New Yorkk York"}, {"new", "New York"}}}));
    ASSERT_NE(a.text.find("applied"), std::string::npos) << a.text;
    ok("update_segment",
       {{"request", {{"job_id", c.job}, {"segment_id", seg}, {"text", c.saved}, {"words_json", "[]"}}}});
    const auto id = edit_id(std::string("job_id = '") + c.job + "'");
    EXPECT_EQ(integer("SELECT status = '" + std::string(c.status) +
                      "' FROM assistant_edits WHERE id = " + std::to_string(id)),
              1);
    if (*c.undo) {
      EXPECT_EQ(resolve(id, "undo"), c.undo);
    } else {
      EXPECT_NE(error("resolve_assistant_edit", {{"id", id}, {"action", "undo"}}), "");
    }
    EXPECT_EQ(text_of(seg), c.after);
  }
}

// Accepting a suggested correction changes the text as a save does: an applied edit further on in
// the segment keeps its place among the words.
TEST_F(EditCommandsTest, AnAcceptedCorrectionMovesTheAppliedEditsAfterIt) {
  add_pipeline_job("p1", "parakeet-ultra", {{"We flew to New Yorkk today."}}, "New York");
  const auto seg = segment_ids("p1")[0];
  const auto a = propose("p1", Json::array({{{"segment_id", seg}, {"w", 4}, {"old", "Yorkk"}, {"new", "York"}}}));
  ASSERT_NE(a.text.find("applied"), std::string::npos) << a.text;
  ok("accept_correction", {{"request", {{"job_id", "p1"}, {"original", "flew"}, {"correction", "flew off"}}}});
  EXPECT_EQ(text_of(seg), "We flew off to New York today.");
  EXPECT_EQ(integer("SELECT word_start FROM assistant_edits WHERE status = 'applied'"), 5);
  EXPECT_EQ(resolve(edit_id("job_id = 'p1'"), "undo"), "done");
  EXPECT_EQ(text_of(seg), "We flew off to New Yorkk today.");
}

// What an assistant wants written is cleaned like the speaker names it gives: no control
// character, no invisible character and no reordering mark reaches the transcript, the stored edit
// or the speaker's name.
TEST_F(EditCommandsTest, AnAssistantsWordsAreCleanedBeforeTheyReachTheTranscript) {
  add_pipeline_job("p1", "parakeet-ultra", {{"We flew to New Yorkk today."}}, "New York");
  const auto seg = segment_ids("p1")[0];
  const std::string sent = std::string("Y\u202Eo\u200Fr\u061Ck\u200B\U000E0041") + '\0' + "\a\x1b";
  const auto a = propose("p1", Json::array({{{"segment_id", seg}, {"w", 4}, {"old", "Yorkk"}, {"new", sent}}}));
  ASSERT_NE(a.text.find("applied"), std::string::npos) << a.text;
  EXPECT_EQ(text_of(seg), "We flew to New York today.");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM assistant_edits WHERE new_text = 'York'"), 1);

  const auto r =
      tool("rename_speaker", {{"job_id", "p1"}, {"speaker", "anna"}, {"name", "\u200FAnna\u2066 B\u200Berg\u2069"}});
  EXPECT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(integer("SELECT COUNT(*) FROM speakers WHERE display_name = 'Anna Berg'"), 1);
}

// A save of the whole segment without a version (a copy the editor held from before the edit) may
// overwrite an applied edit: its record then says what the segment holds, and its undo never puts
// the old words over the user's text.
TEST_F(EditCommandsTest, AnAppliedEditsRecordFollowsAUserSaveOverItsSegment) {
  add_pipeline_job("p1", "parakeet-ultra", {{"We flew to New Yorkk today."}}, "New York");
  const auto seg = segment_ids("p1")[0];
  const auto a = propose("p1", Json::array({{{"segment_id", seg}, {"w", 4}, {"old", "Yorkk"}, {"new", "York"}}}));
  ASSERT_NE(a.text.find("applied"), std::string::npos) << a.text;
  const auto id = edit_id("job_id = 'p1'");
  const auto save = [&](const std::string& text) {
    ok("update_segment", {{"request", {{"job_id", "p1"}, {"segment_id", seg}, {"text", text}, {"words_json", "[]"}}}});
  };
  const auto row = [&] {
    return integer("SELECT word_start FROM assistant_edits WHERE id = " + std::to_string(id)) * 10 +
           integer("SELECT status = 'applied' FROM assistant_edits WHERE id = " + std::to_string(id));
  };
  // The user's save keeps the assistant's word, one word further on: still applied, at its new place.
  save("Then we flew to New York today.");
  EXPECT_EQ(row(), 51);
  // A save from before the edit brings the old word back: the edit no longer stands there.
  save("Then we flew to New Yorkk today, I think.");
  EXPECT_EQ(row(), 50);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM assistant_edits WHERE status = 'stale' AND resolved_at > 0"), 1);
  EXPECT_NE(error("resolve_assistant_edit", {{"id", id}, {"action", "undo"}}), "");
  EXPECT_EQ(text_of(seg), "Then we flew to New Yorkk today, I think.");
}

// An edit that changes a segment's length moves the highlights after it, and one over the
// changed words covers the new ones, whether applied at once or accepted later.
TEST_F(EditCommandsTest, HighlightsKeepMarkingTheirWordsThroughEdits) {
  add_pipeline_job("h", "parakeet-ultra", {{"the quick cat saw the quick dog near the office"}});
  const auto seg = std::to_string(segment_ids("h")[0]);
  const auto mark = [&](int start, int end) {
    exec("INSERT INTO highlights (job_id, segment_id, start_char, end_char, color, created_at) VALUES ('h', " + seg +
         ", " + std::to_string(start) + ", " + std::to_string(end) + ", 'yellow', 1)");
  };
  mark(0, 13);   // "the quick cat"
  mark(28, 31);  // "dog"
  mark(41, 47);  // "office"
  mark(22, 27);  // "quick" (the second), replaced below
  const auto marked = [&] {
    std::vector<std::string> out;
    auto r = app_->state().db->with([&](tl::db::Conn& c) -> tl::Status {
      auto st = TRY(c.prepare("SELECT substr(s.text, h.start_char + 1, h.end_char - h.start_char) FROM highlights h "
                              "JOIN segments s ON s.id = h.segment_id ORDER BY h.id"));
      while (TRY(st.step())) out.push_back(TRY(st.get<std::string>(0)));
      return {};
    });
    EXPECT_TRUE(r);
    return out;
  };
  const auto a = propose("h", Json::array({{{"segment_id", segment_ids("h")[0]}, {"w", 5}, {"old", "quick"}, {"new", "slow"}},
                                            {{"segment_id", segment_ids("h")[0]}, {"w", 2}, {"old", "cat"}, {"new", "fat cat"}}}));
  ASSERT_NE(a.text.find("1 applied, 1 waiting"), std::string::npos) << a.text;
  EXPECT_EQ(text_of(segment_ids("h")[0]), "the quick cat saw the slow dog near the office");
  EXPECT_EQ(marked(), (std::vector<std::string>{"the quick cat", "dog", "office", "slow"}));
  EXPECT_EQ(resolve(edit_id("new_text = 'fat cat'"), "accept"), "done");
  EXPECT_EQ(text_of(segment_ids("h")[0]), "the quick fat cat saw the slow dog near the office");
  EXPECT_EQ(marked(), (std::vector<std::string>{"the quick fat cat", "dog", "office", "slow"}));
}

TEST_F(EditCommandsTest, DecisionsFindTheirWordsAgainAndMoveTheOthers) {
  add_pipeline_job("p3", "parakeet-ultra", {{"a quack doctor saw the quick cat and the quick dog"}});
  const auto seg = segment_ids("p3")[0];
  const auto a = propose("p3", Json::array({{{"segment_id", seg}, {"w", 9}, {"old", "quick"}, {"new", "quack"}},
                                             {{"segment_id", seg}, {"w", 6}, {"old", "cat"}, {"new", "fat cat"}},
                                             {{"segment_id", seg}, {"w", 10}, {"old", "dog"}, {"new", "big dog"}}}));
  ASSERT_NE(a.text.find("1 applied, 2 waiting"), std::string::npos) << a.text;
  // The user puts two words in front; every stored number is now two short.
  exec("UPDATE segments SET text = 'so well ' || text, words_json = '[]', edit_version = edit_version + 1 WHERE id = " +
       std::to_string(seg));
  // Undo finds the "quack" nearest its number (11, not the user's own at 3).
  EXPECT_EQ(resolve(edit_id("new_text = 'quack'"), "undo"), "done");
  EXPECT_EQ(text_of(seg), "so well a quack doctor saw the quick cat and the quick dog");
  EXPECT_EQ(integer("SELECT word_start FROM assistant_edits WHERE new_text = 'quack'"), 11);

  // One word becomes two: the later waiting edit moves one further on.
  EXPECT_EQ(resolve(edit_id("new_text = 'fat cat'"), "accept"), "done");
  EXPECT_EQ(integer("SELECT word_start FROM assistant_edits WHERE new_text = 'fat cat'"), 8);
  EXPECT_EQ(integer("SELECT word_start FROM assistant_edits WHERE new_text = 'big dog'"), 11);
  EXPECT_EQ(ok("resolve_all_assistant_edits", {{"jobId", "p3"}, {"action", "accept"}}), Json({{"done", 1}, {"stale", 0}}));
  EXPECT_EQ(text_of(seg), "so well a quack doctor saw the quick fat cat and the quick big dog");
  EXPECT_EQ(integer("SELECT word_start FROM assistant_edits WHERE new_text = 'big dog'"), 13);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM fts_segments WHERE fts_segments MATCH 'fat AND big'"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM segments WHERE id = " + std::to_string(seg) + " AND edit_version = 5"), 1);

  EXPECT_EQ(error("resolve_assistant_edit", {{"id", edit_id("new_text = 'fat cat'")}, {"action", "accept"}}),
            "edit " + std::to_string(edit_id("new_text = 'fat cat'")) + " is accepted, not pending");
  EXPECT_EQ(error("resolve_assistant_edit", {{"id", 1}, {"action", "Accept"}}), "unknown action Accept");
  EXPECT_EQ(error("resolve_all_assistant_edits", {{"jobId", "p3"}, {"action", "undo"}}), "unknown action undo");
  EXPECT_EQ(error("resolve_assistant_edit", {{"id", 99}, {"action", "keep"}}), "edit 99 not found");
  EXPECT_EQ(ok("resolve_all_assistant_edits", {{"jobId", "p3"}, {"action", "reject"}}), Json({{"done", 0}, {"stale", 0}}));
  EXPECT_EQ(ok("list_assistant_edits", {{"jobId", "none"}}), Json::array());

  // A waiting edit whose words the user changed goes stale and leaves the segment alone.
  const auto b = propose("p3", Json::array({{{"segment_id", seg}, {"w", 12}, {"old", "big dog"}, {"new", "big dog!"}}}));
  ASSERT_NE(b.text.find("1 waiting"), std::string::npos) << b.text;
  exec("UPDATE segments SET text = 'nothing left' WHERE id = " + std::to_string(seg));
  EXPECT_EQ(resolve(edit_id("new_text = 'dog!'"), "accept"), "stale");
  EXPECT_EQ(text_of(seg), "nothing left");
}


// The audio re-check through the application's own host: its wait for the compute permit (a
// running job holds it) is made on the caller's thread, never on a blocking-pool thread, and ends
// at shutdown or when the bridge abandons the call; an ended call stores nothing.
class RecheckWaitTest : public EditToolsTest {
 protected:
  void SetUp() override {
    EditToolsTest::SetUp();
    use_profile(tl::settings::EditProfile::clean);
    add_pipeline_job("j1", "whisper-small", {{"We saw teh cat sat on the mats today."}});
    const auto media = dir_.path() / "jfk.wav";
    std::filesystem::copy_file(talvora_test::deps_dir() / "samples" / "jfk.wav", media);
    exec("UPDATE jobs SET original_path = '" + media.string() + "'");
    segment_ = segment_ids("j1")[0];
    params_ = Json{{"name", "propose_edits"},
                   {"arguments",
                    {{"job_id", "j1"},
                     {"base_version", review_version("j1")},
                     {"edits", Json::array({{{"segment_id", segment_}, {"w", 2}, {"old", "teh"}, {"new", "the"}}})}}}}
                  .dump();
  }

  template <typename T>
  static bool answers(std::future<T>& f) {
    return f.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  }

  Answer call_with(const tl::assistant::BridgeContext& ctx) {
    auto result = tl::assistant::assistant_call_tool(ctx, tl::assistant::kCallToolMethod, std::string_view(params_));
    const auto& j = std::get<Json>(result);
    return {j["is_error"].get<bool>(), j["text"].get<std::string>()};
  }

  std::int64_t segment_ = 0;
  std::string params_;
  talvora_test::EnvGuard models_{"TALVORA_MODELS_DIR", (std::filesystem::path(TALVORA_TEST_MODELS_DIR) / "parakeet").string()};
};

TEST_F(RecheckWaitTest, SeventyWaitingChecksLeaveThePoolsFreeAndShutdownEndsThemWithTheJobStillRunning) {
  auto& state = app_->state();
  auto job_permit = state.compute_gate->acquire();  // the running job
  ASSERT_TRUE(job_permit);
  constexpr std::size_t kCalls = 70;
  const tl::assistant::BridgeContext ctx{state, state.assistant_activity, "test-client"};
  std::vector<std::future<Answer>> calls;
  for (std::size_t i = 0; i < kCalls; ++i) calls.push_back(std::async(std::launch::async, [&] { return call_with(ctx); }));
  const bool all_waiting = talvora_test::eventually([&] { return state.compute_gate->waiting() == kCalls; });
  if (!all_waiting) job_permit->release();  // lets the calls end so the test can
  ASSERT_TRUE(all_waiting) << state.compute_gate->waiting() << " calls wait for the permit";

  // The job's next blocking step and a quick command both run meanwhile.
  auto step = std::async(std::launch::async, [] { return tl::util::runtime::run_blocking("job step", [] { return 7; }); });
  auto listed = std::async(std::launch::async, [&] { return call("list_jobs"); });
  const bool step_ran = answers(step), list_answered = answers(listed);
  if (!step_ran || !list_answered) job_permit->release();
  ASSERT_TRUE(step_ran) << "the job's blocking step found no thread";
  ASSERT_TRUE(list_answered) << "list_jobs did not answer";
  EXPECT_EQ(step.get(), tl::Result<int>(7));
  EXPECT_TRUE(listed.get().has_value());

  // Quitting ends every wait; the job still holds its permit.
  auto quit = std::async(std::launch::async, [&] { app_->shutdown(); });
  const bool quit_returned = answers(quit);
  if (!quit_returned) job_permit->release();
  ASSERT_TRUE(quit_returned) << "shutdown waited for the audio checks";
  for (auto& c : calls) {
    ASSERT_TRUE(answers(c));
    const auto a = c.get();
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(a.text, "Morvane did not save the edits: Morvane is shutting down.");
  }
  EXPECT_TRUE(job_permit->holds());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM assistant_edits"), 0);
  EXPECT_EQ(text_of(segment_), "We saw teh cat sat on the mats today.");
}

// Access turned off (or quit) while a call waits: abandoning returns while the call still waits,
// the call ends, and neither its edits nor its activity line are stored, not even once the job has
// given the permit back. A write that comes after is refused.
TEST_F(RecheckWaitTest, AnAbandonedCallWritesNothingAfterwards) {
  auto& state = app_->state();
  auto job_permit = state.compute_gate->acquire();
  ASSERT_TRUE(job_permit);
  auto guard = std::make_shared<tl::assistant::CallGuard>();
  const tl::assistant::BridgeContext ctx{state, state.assistant_activity, "test-client", guard};
  const auto lines_before = activity_lines().size();
  auto pending = std::async(std::launch::async, [&] { return call_with(ctx); });
  const bool waiting = talvora_test::eventually([&] { return state.compute_gate->waiting() == 1; });
  if (!waiting) job_permit->release();
  ASSERT_TRUE(waiting);

  auto abandoning = std::async(std::launch::async, [&] { guard->abandon(); });
  const bool abandoned = answers(abandoning);
  job_permit->release();  // the job ends: nothing may follow
  ASSERT_TRUE(abandoned) << "abandoning waited for the call";
  ASSERT_TRUE(answers(pending));
  const auto a = pending.get();
  EXPECT_TRUE(a.is_error);
  EXPECT_EQ(a.text, "Morvane did not save the edits: the assistant's access ended.");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM assistant_edits"), 0);
  EXPECT_EQ(text_of(segment_), "We saw teh cat sat on the mats today.");
  EXPECT_EQ(activity_lines().size(), lines_before);

  tl::assistant::AppToolHost host(state, guard.get());
  const auto marked = host.mark_made_by_assistant("j1", "test-client");
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error(), tl::assistant::kAbandonedWriteText);
}

}  // namespace
}  // namespace assistant_test
