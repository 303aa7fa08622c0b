// `translate_job` and the translation commands through the command table with a scripted provider:
// one request per non-blank segment, reply cleaning, the all-or-nothing replacement per language, a
// segment deleted mid-run, and listing, editing and deleting the stored rows.
#include "analysis/translation.hpp"

#include <gtest/gtest.h>

#include "analysis/analysis_library.hpp"
#include "app/event_sink.hpp"

namespace analysis_test {
namespace {

using Json = nlohmann::ordered_json;
namespace an = talvora_offline_lib::analysis;
namespace llm = talvora_offline_lib::llm;

TEST(TranslationReply, Cleaning) {
  // The steps run once and in order: trim, drop the label, then drop one pair of quotes. So a
  // label inside the quotes survives in the second case, while two labels in a row both go in the
  // fourth. The label match is case-sensitive, and a bare pair of quotes stays because nothing
  // would be left inside it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Translation: \u201CBonjour\u201D  ", "Bonjour"},
      {"\u201CTranslation: Bonjour\u201D", "Translation: Bonjour"},
      {"TRANSLATION: Bonjour", "TRANSLATION: Bonjour"},
      {"Translation: Here is the translation: Salut", "Salut"},
      {"\"\"", "\"\""},
      {"\"a\"", "a"},
      {"\u00ABoui\u00BB", "oui"},
      {" \n ", ""},
  };
  for (const auto& [reply, stored] : cases) EXPECT_EQ(an::clean_translation_reply(reply), stored) << reply;
}

class Translation : public AnalysisLibrary {
 protected:
  void SetUp() override {
    AnalysisLibrary::SetUp();
    add_job("j1", "auto");
    // Inserted out of position order on purpose: `ids_` follows insertion, so `ids_[1]` is the
    // first segment by position, `ids_[2]` the blank one and `ids_[3]` the last. A test that
    // sorted by id instead of position would see different rows.
    ids_.push_back(add_segment("j1", 3, "SPEAKER_00", " Use `make` now "));
    ids_.push_back(add_segment("j1", 1, "SPEAKER_00", "Hello."));
    ids_.push_back(add_segment("j1", 2, "SPEAKER_00", "   "));
    ids_.push_back(add_segment("j1", 4, "SPEAKER_00", "Bye."));
  }
  // Hands back the raw result, so a test can look at a refusal as well as a success.
  talvora_offline_lib::app::CommandResult translate(const std::string& lang = "fr") {
    return call("translate_job", Json{{"request", {{"job_id", "j1"}, {"target_lang", lang}}}});
  }
  Json list(const std::string& lang = "fr") {
    return ok("list_translations", Json{{"request", {{"job_id", "j1"}, {"target_lang", lang}}}});
  }
  std::vector<std::int64_t> ids_;
};

TEST_F(Translation, TranslatesEachSegmentAndStoresRowsInPositionOrder) {
  auto provider = install();
  // Echoes the user message behind a label and in quotes, so the stored text shows both what was
  // sent and that the reply was cleaned.
  provider->respond([](const ScriptedLlm::Call& c) -> llm::LlmResult<std::string> {
    return "Translation: \"fr(" + c.messages[1].content + ")\"";
  });
  auto r = translate();
  ASSERT_TRUE(r) << talvora_test::error_text(r.error());
  EXPECT_EQ((*r)["target_lang"], "fr");
  // Counts the blank segment too, although only three requests went out.
  EXPECT_EQ((*r)["segments_translated"], 4);

  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 3u) << "blank segments cost no request";
  EXPECT_EQ(calls[0].messages[0].content,
            "You are a professional translator. Translate the user's text from the target language to French. Output "
            "ONLY the translation. No preamble, no quotes, no commentary, no markdown. Preserve speaker names, "
            "numbers, and proper nouns verbatim. If the input is empty or already in French, return it unchanged.");
  EXPECT_EQ(calls[0].messages[1].content, "`Hello.`");
  // Backticks inside the text become single quotes, so the only backticks left are the pair that
  // encloses it. The outer spaces are sent as they are.
  EXPECT_EQ(calls[1].messages[1].content, "` Use 'make' now `");
  EXPECT_EQ(calls[0].options.seed, 1u);
  EXPECT_EQ(calls[0].options.max_tokens, 512u);

  Json rows = list();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["segment_id"], ids_[1]);
  EXPECT_EQ(rows[0]["text"], "fr(`Hello.`)");
  // The blank segment still gets a row, with empty text, so the listing has one row per segment.
  EXPECT_EQ(rows[1]["text"], "");
  EXPECT_EQ(rows[0]["edited"], false);
  EXPECT_EQ(rows[0]["created_at"], rows[0]["updated_at"]);
  // The language code is matched case-sensitively: rows stored under "fr" are not found as "FR".
  EXPECT_EQ(list("FR"), Json::array());

  std::vector<double> percents;
  for (const auto& e : app_->events().take()) {
    if (e.name != "transcription-event") continue;
    Json j = Json::parse(e.payload_json);
    if (j.value("stage", "") == "translate") percents.push_back(j["percent"].get<double>());
  }
  // Progress moves per segment, not per request: four segments give steps of 25, the blank one
  // included.
  EXPECT_EQ(percents, (std::vector<double>{25, 50, 75, 100}));
  EXPECT_TRUE(permit_free());
}

TEST_F(Translation, AFailedRequestLeavesEarlierTranslationsAndANewRunReplacesThem) {
  auto provider = install();
  provider->reply_rest("un");
  ASSERT_TRUE(translate());
  ASSERT_TRUE(translate("de"));
  // The edit marks the row, so the check after the failed run can tell an untouched row from a
  // rewritten one.
  ok("update_segment_translation",
     Json{{"request", {{"segment_id", ids_[1]}, {"target_lang", "fr"}, {"text", "edited"}}}});

  // The first segment is answered and the second request fails. Had rows been written as answers
  // arrived, the first row would now read "deux".
  provider->reply("deux");
  provider->fail(llm::LlmError::network("down"));
  EXPECT_EQ(translate().error(), "network error: down");
  EXPECT_EQ(list()[0]["text"], "edited");

  provider->reply_rest("trois");
  ASSERT_TRUE(translate());
  EXPECT_EQ(list()[0]["text"], "trois");
  // A successful run replaces even a hand-edited row, and its edit count starts again from zero.
  EXPECT_EQ(list()[0]["edit_version"], 0);
  EXPECT_EQ(list("de")[0]["text"], "un") << "other languages stay";
  EXPECT_TRUE(permit_free());
}

TEST_F(Translation, ASegmentDeletedDuringTheRunGetsNoRow) {
  auto provider = install();
  provider->reply_rest("ok");
  // The delete happens during the first request, while the last segment is still waiting for its
  // turn.
  provider->on_call([&](std::size_t n) {
    if (n == 0) exec(fmt::format("DELETE FROM segments WHERE id = {}", ids_[3]));
  });
  auto r = translate();
  ASSERT_TRUE(r) << talvora_test::error_text(r.error());
  // Counts the rows stored, not the segments the run began with: 4 - 1 = 3.
  EXPECT_EQ((*r)["segments_translated"], 3);
  EXPECT_EQ(list().size(), 3u);
}

TEST_F(Translation, RefusalsAndRemoteConsent) {
  add_job("empty");
  install();
  EXPECT_EQ(error("translate_job", Json{{"request", {{"job_id", "empty"}, {"target_lang", "fr"}}}}),
            "nothing to translate: this job has no transcript text");
  EXPECT_EQ(error("translate_job", Json{{"request", {{"job_id", "nope"}, {"target_lang", "fr"}}}}), "job not found: nope");
  auto remote = install("gemini", false, 0);
  EXPECT_EQ(translate().error(), "sending transcripts to gemini needs your consent: allow it in the analysis settings");
  // Consent is checked before any request, so no transcript text has left by the time of the
  // refusal.
  EXPECT_EQ(remote->call_count(), 0u);
}

TEST_F(Translation, EditAndDeleteCommands) {
  install()->reply_rest("x");
  ASSERT_TRUE(translate());
  // Empty text is a valid edit, not a deletion.
  const Json request = {{"segment_id", ids_[1]}, {"target_lang", "fr"}, {"text", ""}};
  EXPECT_EQ(ok("update_segment_translation", Json{{"request", request}}), (Json{{"edit_version", 1}}));
  // Saving the same text again still raises the version, from 1 to 2.
  EXPECT_EQ(ok("update_segment_translation", Json{{"request", request}}), (Json{{"edit_version", 2}}));
  EXPECT_EQ(list()[0]["edited"], true);
  EXPECT_EQ(list()[0]["text"], "");
  // An edit needs an existing row: it does not create one for a language that was never
  // translated.
  EXPECT_EQ(error("update_segment_translation",
                  Json{{"request", {{"segment_id", ids_[1]}, {"target_lang", "de"}, {"text", "y"}}}}),
            fmt::format("translation not found: segment_id={} target_lang=de", ids_[1]));
  EXPECT_FALSE(call("update_segment_translation",
                    Json{{"request", {{"segment_id", 1.5}, {"target_lang", "fr"}, {"text", "y"}}}}));

  // Deleting a language without rows succeeds with null and leaves the four French rows alone.
  EXPECT_EQ(ok("delete_translation", Json{{"request", {{"job_id", "j1"}, {"target_lang", "de"}}}}), Json(nullptr));
  EXPECT_EQ(list().size(), 4u);
  ok("delete_translation", Json{{"request", {{"job_id", "j1"}, {"target_lang", "fr"}}}});
  EXPECT_EQ(list(), Json::array());
}

}  // namespace
}  // namespace analysis_test
