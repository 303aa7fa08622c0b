#pragma once
// Libraries for the segment-edit tests: a template library made once per build of the test program
// (kept in the build folder, so the separate processes of ctest share it), holding
// - job "jfk": the real jfk.wav transcribed and stored by the pipeline (whisper base.en, Silero VAD);
// - job "talk": a synthetic two-speaker meeting inserted directly, with a non-BMP character;
// and a fresh copy of that file for every test.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "db/db_state.hpp"
#include "support/test_support.hpp"

namespace editing_test {

namespace tl = talvora_offline_lib;
namespace db = talvora_offline_lib::db;

inline constexpr const char* kJfkJob = "jfk";
inline constexpr const char* kTalkJob = "talk";

// One row of `segments`.
struct SegmentRow {
  std::int64_t id = 0;
  std::int64_t position = 0;
  std::string speaker_key;
  std::string text;
  std::string words_json;
  std::string source;
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  std::int64_t edited = 0;
  std::int64_t edit_version = 0;
  bool operator==(const SegmentRow&) const = default;
};

// One row of `highlights`.
struct HighlightRow {
  std::int64_t id = 0;
  std::int64_t segment_id = 0;
  std::int64_t start_char = 0;
  std::int64_t end_char = 0;
  std::string color;
  std::optional<std::string> note;
  std::int64_t created_at = 0;
  bool operator==(const HighlightRow&) const = default;
};

// Readable failure messages.
void PrintTo(const SegmentRow& s, std::ostream* os);
void PrintTo(const HighlightRow& h, std::ostream* os);

// The synthetic meeting's texts, in position order; speakers alternate SPEAKER_00 (source
// "local") and SPEAKER_01 ("remote").
const std::vector<std::string>& talk_texts();

// The template library's folder (built on first use; a failure to build it fails the calling test).
const std::filesystem::path* template_dir();

class EditingDb : public ::testing::Test {
 protected:
  void SetUp() override;

  std::vector<SegmentRow> segments(const std::string& job_id);
  SegmentRow segment(std::int64_t id);
  std::vector<HighlightRow> highlights(std::int64_t segment_id);
  std::vector<HighlightRow> job_highlights(const std::string& job_id);
  // A highlight stored directly, with a fixed colour, note and creation time; gives its id.
  std::int64_t add_highlight(const std::string& job_id, std::int64_t segment_id, std::int64_t start, std::int64_t end,
                             const std::string& color = "#fef08a", std::optional<std::string> note = "n");
  // Ids of the segments whose text the full-text index matches for `query`.
  std::vector<std::int64_t> fts_match(const std::string& query);
  // The full-text index agrees with the text of every segment row (an empty text when it does; the
  // check's error otherwise).
  std::string fts_disagreement();
  void exec(const std::string& sql);

  // Everything the edits may touch, for checks that a refused edit changed nothing.
  struct Snapshot {
    std::vector<SegmentRow> jfk, talk;
    std::vector<HighlightRow> highlights;
    std::vector<std::vector<std::int64_t>> fts;  // fts_match of a fixed list of words
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot();

  talvora_test::TempDir dir_;
  std::optional<db::DbState> db_;
};

}  // namespace editing_test
