// Post-processing of Parakeet chunks (language, fillers, time ranges, confidence) and the notice for
// a recording in a language the model does not know.
#include <gtest/gtest.h>

#include "app/event_sink.hpp"
#include "pipeline/postprocess.hpp"
#include "vocabulary/language.hpp"

namespace {

using namespace talvora_offline_lib::pipeline;
using talvora_offline_lib::app::RecordingEventSink;
using talvora_offline_lib::pipeline::stt::TranscribedChunk;
using talvora_offline_lib::pipeline::stt::Word;

// Needs at least one word, since front() and back() on an empty vector are undefined. The segment
// takes its times from the words, while the outer chunk takes the given start and end, which
// leaves room for the tests to see the chunk being narrowed.
ChunkTranscript chunk_with(std::vector<Word> words, double start, double end) {
  ChunkTranscript c;
  TranscribedChunk seg;
  for (const auto& w : words) {
    if (!seg.text.empty()) seg.text += ' ';
    seg.text += w.word;
  }
  seg.words = words;
  seg.start = words.front().start;
  seg.end = words.back().end;
  c.text = seg.text;
  c.words = words;
  c.segments = {seg};
  c.asr_chunk = AsrChunk{std::nullopt, start, end, 1};
  return c;
}

// One sample covers several cases: a leading filler, a word without confidence ("is"), and a chunk
// of 0 to 12 s around speech that runs only from 1.0 to 3.5.
std::vector<ChunkTranscript> english() {
  return {chunk_with({{"Um", 1.0, 1.2, 0.5}, {"the", 1.3, 1.5, 0.9}, {"weather", 1.6, 2.0, 1.0}, {"is", 2.1, 2.2, {}},
                      {"lovely", 2.3, 2.8, 0.6}, {"today,", 2.9, 3.3, 1.0}, {"and", 3.4, 3.5, 1.0}},
                     0.0, 12.0)};
}

// With the first argument false nothing is touched: "Um" stays, the language stays empty, and no
// mean confidence comes back.
TEST(PostprocessChunks, WhisperChunksPassUntouched) {
  auto chunks = english();
  const auto before = chunks[0].text;
  EXPECT_EQ(postprocess_chunks(false, chunks, false, std::nullopt), std::nullopt);
  EXPECT_EQ(chunks[0].text, before);
  EXPECT_EQ(chunks[0].language, "");
}

TEST(PostprocessChunks, ParakeetChunksGetLanguageFillersAndTimes) {
  auto chunks = english();
  const auto mean = postprocess_chunks(true, chunks, false, "en");
  ASSERT_TRUE(mean);
  // The sum is 5.0 over six words, about 0.833. The 0.5 of "Um" is part of it although the word is
  // dropped from the text; without it the mean would be 4.5 / 5 = 0.9.
  EXPECT_NEAR(*mean, (0.5 + 0.9 + 1.0 + 0.6 + 1.0 + 1.0) / 6.0, 1e-12);  // words without confidence left out
  EXPECT_EQ(chunks[0].language, "en");
  // With "Um" gone, "the" becomes the first word and gets its capital. Seven words become six, and
  // the chunk now starts at 1.3, where "the" does.
  EXPECT_EQ(chunks[0].text, "The weather is lovely today, and");
  EXPECT_EQ(chunks[0].words.size(), 6u);
  EXPECT_DOUBLE_EQ(chunks[0].asr_chunk.start, 1.3);
  EXPECT_DOUBLE_EQ(chunks[0].asr_chunk.end, 3.5);

  // Verbatim keeps the filler and still narrows the chunk.
  chunks = english();
  // The previous call changed the chunks in place, so the sample is built again first.
  postprocess_chunks(true, chunks, true, "en");
  EXPECT_EQ(chunks[0].words.size(), 7u);
  EXPECT_DOUBLE_EQ(chunks[0].asr_chunk.start, 1.0);

  // No language option, or "auto": the text decides.
  for (const std::optional<std::string>& option : {std::optional<std::string>(), std::optional<std::string>("auto")}) {
    chunks = english();
    // A full sentence gives the detection more text to go on. Only the chunk's text is replaced;
    // its words keep the short sample.
    chunks[0].text = "The weather is lovely today and we are going for a long walk along the river this afternoon.";
    postprocess_chunks(true, chunks, true, option);
    EXPECT_EQ(chunks[0].language, "en");
  }
}

// The limit is strict: 0.75 sends nothing and 0.7499 does, while a missing mean counts as no
// reason to warn. The quiet calls come first on the same sink, so exactly one event may follow.
TEST(UnsupportedLanguage, NoticeBelowThreeQuarters) {
  RecordingEventSink events;
  warn_unsupported_language(events, 0.75, "job-1");
  warn_unsupported_language(events, std::nullopt, "job-1");
  EXPECT_TRUE(events.events().empty());
  warn_unsupported_language(events, 0.7499, "job-1");
  const auto sent = events.events();
  ASSERT_EQ(sent.size(), 1u);
  // The payload is searched as raw JSON, so the quotation marks inside the message appear there
  // with a backslash in front.
  EXPECT_NE(sent[0].payload_json.find("\"level\":\"notice\""), std::string::npos) << sent[0].payload_json;
  EXPECT_NE(sent[0].payload_json.find("Choose \\\"Transcribe again with Whisper\\\" from its menu in the Library."),
            std::string::npos)
      << sent[0].payload_json;
}

// Text in a language off the list, text without letters, empty text and bytes that are not valid
// UTF-8 all give no language, and none of them may throw.
TEST(DetectTextLanguage, ListedLanguagesOnly) {
  using talvora_offline_lib::vocabulary::detect_text_language;
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"The weather is lovely today and we are going for a long walk along the river.", "en"},
           {"Het weer is vandaag prachtig en we gaan een lange wandeling maken langs de rivier.", "nl"},
           {"Il fait beau aujourd'hui et nous allons faire une longue promenade le long de la rivière.", "fr"},
           {"Das Wetter ist heute herrlich und wir machen einen langen Spaziergang am Fluss entlang.", "de"},
           {"Il-ħin għaddej u ż-żmien qed jiġri, ċertament għandna bżonn naħdmu flimkien.", "mt"},
           {"今日はとても良い天気なので、川沿いを長く散歩する予定です。", std::nullopt},
           {"12345 67890 !!!", std::nullopt},
           {"", std::nullopt},
           {"\xff\xfe", std::nullopt},
       }) {
    EXPECT_EQ(detect_text_language(c.text), c.expected) << c.text;
  }
}

}  // namespace
