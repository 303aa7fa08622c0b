#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/diarization/sortformer/postprocess.hpp"

namespace sf = talvora_offline_lib::pipeline::diarization::sortformer;
using talvora_offline_lib::pipeline::diarization::SampleRun;

namespace {

struct Cell {
  std::size_t row;
  std::size_t speaker;
  float p;
};

struct PostCase {
  std::string name;
  std::size_t rows;
  std::vector<Cell> cells;  // everything else is 0
  std::uint64_t n_samples;
  std::vector<SampleRun> expected;
  sf::PostprocessParams params = {};
};

std::vector<float> matrix(std::size_t rows, const std::vector<Cell>& cells) {
  std::vector<float> m(rows * 8, 0.0f);
  for (const Cell& c : cells) m[c.row * 8 + c.speaker] = c.p;
  return m;
}

TEST(SortformerPostprocess, TurnsActivityIntoSortedClampedSampleRuns) {
  const PostCase cases[] = {
      {"exactly_half_neither_opens_nor_closes", 6,
       {{0, 0, 0.6f}, {1, 0, 0.5f}, {2, 0, 0.4f}, {3, 1, 0.5f}, {4, 1, 0.51f}, {5, 1, 0.5f}},
       100000,
       {{0, 320, 0}, {640, 960, 1}}},
      {"open_on_the_last_row_ends_at_the_sample_count", 3, {{2, 3, 0.9f}}, 400, {{320, 400, 3}}},
      {"single_row", 20, {{10, 2, 0.9f}}, 100000, {{1600, 1760, 2}}},
      {"same_start_in_speaker_order_and_overlaps_kept", 5,
       {{1, 5, 0.9f}, {2, 5, 0.9f}, {1, 1, 0.9f}, {0, 7, 0.9f}, {1, 7, 0.9f}, {2, 7, 0.9f}, {3, 7, 0.9f}},
       100000,
       {{0, 640, 7}, {160, 320, 1}, {160, 480, 5}}},
      {"no_samples_no_runs", 1, {{0, 0, 0.9f}}, 0, {}},
      {"a_short_recording_keeps_what_it_has", 1, {{0, 4, 0.9f}}, 100, {{0, 100, 4}}},
      // Gaps of 9 rows (1440 samples) merge under a 0.1 s minimum gap; 10 rows (1600) do not.
      {"close_runs_of_one_speaker_merge",
       40,
       {{0, 0, 0.9f}, {10, 0, 0.9f}, {21, 0, 0.9f}, {5, 1, 0.9f}},
       100000,
       {{0, 1760, 0}, {800, 960, 1}, {3360, 3520, 0}},
       {.min_duration_off = 0.1f}},
      // A three-row median removes a lone spike and fills a lone dip.
      {"median_smoothing", 12,
       {{2, 0, 0.9f}, {4, 1, 0.9f}, {5, 1, 0.9f}, {6, 1, 0.2f}, {7, 1, 0.9f}, {8, 1, 0.9f}},
       100000,
       {{640, 1440, 1}},
       {.median_window = 3}},
      // Pads widen each run (the start saturating at 0); min_duration_on drops what stays short.
      {"pads_and_minimum_length", 30,
       {{1, 0, 0.9f}, {20, 2, 0.9f}, {21, 2, 0.9f}},
       100000,
       {{0, 1120, 0}, {2400, 4320, 2}},
       {.pad_onset = 0.05f, .pad_offset = 0.05f}},
      {"min_duration_on_drops_short_runs", 30,
       {{1, 0, 0.9f}, {20, 2, 0.9f}, {21, 2, 0.9f}},
       100000,
       {{3200, 3520, 2}},
       {.min_duration_on = 0.02f}},
  };
  for (const auto& c : cases) {
    const auto runs = sf::sortformer_postprocess(matrix(c.rows, c.cells), c.params, c.n_samples);
    EXPECT_EQ(runs, c.expected) << c.name;
  }
}

TEST(SortformerPostprocess, FarRowsConvertInSinglePrecision) {
  // Row 100000 starts at 1000 s; its end in single precision falls one sample short of 160 more.
  const std::size_t rows = 100002;
  const auto runs = sf::sortformer_postprocess(matrix(rows, {{100000, 6, 0.9f}}), {}, 20'000'000);
  EXPECT_EQ(runs, (std::vector<SampleRun>{{16000000, 16000159, 6}}));
}

}  // namespace
