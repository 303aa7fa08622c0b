// Terms from a dropped document, terms the Parakeet tokenizer cannot write, and the vocabulary a
// job carries when it is queued.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "jobs/queue.hpp"
#include "support/document_fixtures.hpp"
#include "support/env_guard.hpp"
#include "support/test_models.hpp"
#include "vocab_test_util.hpp"

namespace vocab_test {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One second of silence as 16 kHz mono 16-bit WAV.
void write_wav(const fs::path& path) {
  // Two bytes a sample: 16,000 samples make 32,000 bytes of data.
  const std::uint32_t samples = 16000, data = samples * 2;
  std::string b = "RIFF";
  // WAV numbers are little-endian, so the lowest byte goes first whatever the host's byte order:
  // 16000 (0x3E80) is written as 80 3E 00 00.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>(v >> 8);
  };
  // The RIFF size leaves out its own eight-byte header: 4 bytes for WAVE, 24 for the format chunk
  // and 8 for the data header make 36, so 32,036 here in a file of 32,044 bytes.
  u32(36 + data);
  b += "WAVEfmt ";
  // The format chunk has 16 bytes, in fixed order: PCM (1), one channel, the sample rate, bytes
  // per second (16,000 x 2), bytes per frame and bits per sample. The rate fields must change
  // together if the format does.
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  b += "data";
  u32(data);
  b.append(data, '\0');
  write_file(path, b);
}

class DocumentTerms : public VocabApp {
 protected:
  // A null language means no hint, so the language has to come from the text.
  Json extract(const fs::path& path, Json language = nullptr) {
    return ok("extract_vocabulary_candidates", {{"path", path.string()}, {"language", language}});
  }
  std::string extract_error(const fs::path& path) {
    return error("extract_vocabulary_candidates", {{"path", path.string()}, {"language", nullptr}});
  }
};

TEST_F(DocumentTerms, DocumentsGiveCandidates) {
  const fs::path txt = dir_ / "verslag.txt";
  fs::copy_file(talvora_test::fixture("vocabulary/vergadering_nl.txt"), txt);
  const Json found = extract(txt);
  EXPECT_EQ(found["language"], "nl");
  ASSERT_FALSE(found["candidates"].empty());
  EXPECT_EQ(found["candidates"][0].dump(), R"({"term":"Nijeveen","kind":"name","count":3})");

  const fs::path srt = dir_ / "call.srt";
  // The cue numbers and times must not turn up as terms, which is why the whole list is compared
  // below and not just its first entry.
  write_file(srt,
             "1\n00:00:01,000 --> 00:00:03,000\nWe spoke with Margaret Okonkwo about the FAA.\n\n"
             "2\n00:00:04,000 --> 00:00:06,000\nThe gyroscope firmware is late.\n");
  const Json cues = extract(srt, "en");
  std::vector<std::string> terms;
  for (const auto& c : cues["candidates"]) terms.push_back(c["term"]);
  EXPECT_EQ(terms, (std::vector<std::string>{"Margaret Okonkwo", "FAA", "gyroscope", "firmware"}));

  const fs::path pdf = dir_ / "report.pdf";
  write_file(pdf, talvora_test::make_text_pdf({"The spectrometer was calibrated by Tomasz Okonkwo."}));
  const Json from_pdf = extract(pdf, "en");
  ASSERT_FALSE(from_pdf["candidates"].empty());
  EXPECT_EQ(from_pdf["candidates"][0]["term"], "Tomasz Okonkwo");

  const fs::path empty = dir_ / "empty.md";
  write_file(empty, "");
  // With no text to detect from, the hint is what gets reported, but only for a language with a
  // word list: nl is returned, es becomes null.
  EXPECT_EQ(extract(empty, "nl").dump(), R"({"language":"nl","candidates":[]})");
  EXPECT_EQ(extract(empty, "es").dump(), R"({"language":null,"candidates":[]})");
}

TEST_F(DocumentTerms, FilesThatAreNoDocuments) {
  // The content is the same single byte each time, so it is the name that gets these refused,
  // including one with no extension.
  for (const char* name : {"talk.mp3", "talk.wav", "bundle.zip", "old.doc", "README"}) {
    write_file(dir_ / name, "x");
    EXPECT_EQ(extract_error(dir_ / name), "Drop a PDF, Word, text or Markdown file to read terms from.") << name;
  }
  // A PDF is an accepted type, so this one gets past the name check and fails later, for having no
  // text, with a message of its own.
  const fs::path scanned = dir_ / "scan.pdf";
  write_file(scanned, talvora_test::make_image_pdf(1));
  EXPECT_EQ(extract_error(scanned), "this PDF appears to be scanned — text extraction failed. OCR is not supported.");
  EXPECT_TRUE(extract_error(dir_ / "missing.txt").starts_with("io: "));
}

TEST_F(DocumentTerms, TermsTheTokenizerCannotWrite) {
  const fs::path models = dir_ / "models";
  fs::create_directories(models);
  talvora_test::EnvGuard env("TALVORA_MODELS_DIR", models.string());
  const Json terms = {{"terms", {"hello world", "Zürich", "", "Talvora", "Zürich", "Acme"}}};
  // Before the model is downloaded nothing is reported.
  EXPECT_EQ(ok("unwritable_vocabulary_terms", terms), Json::array());

  const fs::path file = models / "parakeet-ultra-tokenizer.json";
  fs::copy_file(talvora_test::test_models_dir() / "parakeet" / "parakeet-ultra-tokenizer.json", file);
  // The answer keeps the order and the repeats of the request: Zürich was sent twice and comes
  // back twice, and the empty term counts as unwritable.
  EXPECT_EQ(ok("unwritable_vocabulary_terms", terms), Json({"Zürich", "", "Zürich", "Acme"}));

  // Cut-off JSON at the same path, after a call that succeeded: the error shows the changed file
  // is read again and not answered from the earlier load.
  write_file(file, "{\"model\": ");
  const std::string e = error("unwritable_vocabulary_terms", terms);
  EXPECT_TRUE(e.starts_with("tokenizer " + file.string() + ": ")) << e;
}

TEST_F(DocumentTerms, QueuedJobsCarryTheCurrentVocabulary) {
  const fs::path wav = dir_ / "call.wav";
  write_wav(wav);
  // Queues one job, then empties the queue and gathers the terms of what it took. Each job is
  // finished before the next is taken, and since nothing is left behind, a later call sees only
  // the job it queued itself.
  auto enqueue_terms = [&] {
    ok("enqueue_job", req({{"path", wav.string()}}));
    auto& queue = *app_->state().queue;
    std::vector<std::string> terms;
    while (auto job = queue.take_next()) {
      queue.finish_current();
      for (const auto& t : job->vocabulary.terms) terms.push_back(t.term);
    }
    return terms;
  };
  ok("import_vocabulary_csv", req({{"csv", "term,kind,scope_kind,variants\nOkonkwo,proper_noun,global,okonko\n"}}));
  EXPECT_EQ(enqueue_terms(), std::vector<std::string>{"Okonkwo"});

  // The id is looked up under the old spelling, before the rename, and serves for both the update
  // and the delete.
  const auto id = integer("SELECT id FROM vocabulary WHERE term = 'Okonkwo'");
  ok("update_vocabulary_term", req({{"id", id}, {"term", "Okonkwo-Reyes"}}));
  ok("import_vocabulary", req({{"rows", Json::array({Json{{"term", "FAA"}, {"kind", "acronym"}, {"scope_kind", "global"}}})}}));
  // FAA was added last but comes first, so the terms are not in order of insertion.
  EXPECT_EQ(enqueue_terms(), (std::vector<std::string>{"FAA", "Okonkwo-Reyes"}));

  ok("delete_vocabulary_term", {{"id", id}});
  EXPECT_EQ(enqueue_terms(), std::vector<std::string>{"FAA"});
}

}  // namespace
}  // namespace vocab_test
