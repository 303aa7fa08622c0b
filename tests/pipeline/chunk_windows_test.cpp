// Recognition windows: which chunks share a decode, how their audio is laid out with the silence cut
// down, and how the engine's segments come back to each chunk on the recording's time line.
#include <gtest/gtest.h>

#include <vector>

#include "pipeline/chunk_transcribe.hpp"
#include "pipeline/chunk_windows.hpp"
#include "support/env_guard.hpp"

namespace {

using namespace talvora_offline_lib::pipeline;
using talvora_offline_lib::pipeline::stt::TranscribedChunk;
using talvora_offline_lib::pipeline::stt::Word;

AsrChunk chunk(double start, double end) { return AsrChunk{std::nullopt, start, end, 1}; }

std::vector<std::vector<std::size_t>> grouping(const std::vector<ChunkWindow>& windows) {
  std::vector<std::vector<std::size_t>> out;
  for (const auto& w : windows) {
    out.emplace_back();
    for (const auto& p : w.pieces) out.back().push_back(p.chunk);
  }
  return out;
}

TEST(ChunkWindows, NeighboursShareAWindowWhileItFits) {
  struct Case {
    const char* name;
    std::vector<AsrChunk> chunks;
    double max;
    std::vector<std::vector<std::size_t>> windows;
  };
  const std::vector<Case> cases{
      {"none", {}, 28.0, {}},
      {"short chunks far apart join", {chunk(0, 5), chunk(60, 65), chunk(100, 110)}, 28.0, {{0, 1, 2}}},
      // 10 + 1 + 10 + 1 + 6 = 28.0 exactly fits; one more second does not.
      {"exact fit", {chunk(0, 10), chunk(20, 30), chunk(40, 46), chunk(50, 51)}, 28.0, {{0, 1, 2}, {3}}},
      // A pause shorter than the gap is kept as it is: 10 + 0.5 + 17.5 = 28.
      {"short pause kept", {chunk(0, 10), chunk(10.5, 28), chunk(28, 28.5)}, 28.0, {{0, 1}, {2}}},
      {"a long chunk stands alone", {chunk(0, 2), chunk(5, 35), chunk(40, 42)}, 28.0, {{0}, {1}, {2}}},
      {"no joining", {chunk(0, 1), chunk(2, 3)}, 0.0, {{0}, {1}}},
      {"a change of speaker starts a window",
       {AsrChunk{0, 0, 2, 1}, AsrChunk{0, 3, 5, 1}, AsrChunk{1, 6, 8, 1}, AsrChunk{1, 9, 10, 1}},
       28.0,
       {{0, 1}, {2, 3}}},
  };
  for (const Case& c : cases) {
    const auto windows = plan_chunk_windows(c.chunks, c.max);
    EXPECT_EQ(grouping(windows), c.windows) << c.name;
    for (const auto& w : windows) EXPECT_LE(w.length, std::max(c.max, w.pieces.front().length)) << c.name;
  }
  const auto joined = plan_chunk_windows(std::vector<AsrChunk>{chunk(3, 5), chunk(60, 61), chunk(61, 62)}, 28.0);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].pieces[1], (WindowPiece{1, 2.0 + kWindowGapSeconds, 60.0, 1.0}));
  // Neighbours without a pause stay together as in the recording.
  EXPECT_EQ(joined[0].pieces[2], (WindowPiece{2, 3.0 + kWindowGapSeconds, 61.0, 1.0}));
  EXPECT_DOUBLE_EQ(joined[0].length, 4.0 + kWindowGapSeconds);
}

TEST(ChunkWindows, AChunkThatDoesNotFitIsCutInAPauseToFillTheWindow) {
  // Chunk 1 is 24 s of speech in three spans; after chunk 0 (20 s) and the gap, 8 s less the gap are left.
  const std::vector<AsrChunk> chunks{chunk(0, 20), chunk(21, 45), chunk(46, 48)};
  const std::vector<VadSpan> speech{{0, 20}, {21, 26}, {26.6, 33}, {33.4, 45}, {46, 48}};
  const auto windows = plan_chunk_windows(chunks, 28.0, speech);
  ASSERT_EQ(grouping(windows), (std::vector<std::vector<std::size_t>>{{0, 1}, {1, 2}}));
  // The latest pause whose middle leaves a first part within the room: 26.3, not 33.2.
  const auto expect_piece = [](const WindowPiece& p, double window_start, double source_start, double length,
                               bool opens, bool closes) {
    EXPECT_EQ(p.chunk, 1u);
    EXPECT_NEAR(p.window_start, window_start, 1e-9);
    EXPECT_NEAR(p.source_start, source_start, 1e-9);
    EXPECT_NEAR(p.length, length, 1e-9);
    EXPECT_EQ(p.opens, opens);
    EXPECT_EQ(p.closes, closes);
  };
  expect_piece(windows[0].pieces[1], 20.0 + kWindowGapSeconds, 21.0, 5.3, true, false);
  EXPECT_NEAR(windows[0].length, 25.3 + kWindowGapSeconds, 1e-9);
  expect_piece(windows[1].pieces[0], 0.0, 26.3, 18.7, false, true);
  // The next chunk joins the second part: 18.7, the gap, 2.
  EXPECT_NEAR(windows[1].length, 20.7 + kWindowGapSeconds, 1e-9);
  // Every second of every chunk is in exactly one piece.
  double covered = 0;
  for (const auto& w : windows)
    for (const auto& p : w.pieces) covered += p.length;
  EXPECT_NEAR(covered, 20.0 + 24.0 + 2.0, 1e-9);

  struct Case {
    const char* name;
    std::vector<AsrChunk> chunks;
    std::vector<VadSpan> speech;
  };
  const std::vector<Case> whole{
      // The only pause would leave a first part under kMinWindowPartSeconds.
      {"first part too short", {chunk(0, 20), chunk(21, 45)}, {{0, 20}, {21, 22.5}, {23, 45}}},
      // Every pause lies past the room left.
      {"no pause within the room", {chunk(0, 20), chunk(21, 45)}, {{0, 20}, {21, 30}, {30.4, 45}}},
      {"one span, no pause", {chunk(0, 20), chunk(21, 45)}, {{0, 20}, {21, 45}}},
      {"a change of speaker", {AsrChunk{0, 0, 20, 1}, AsrChunk{1, 21, 45, 3}}, {{0, 20}, {21, 26}, {26.6, 33}, {33.4, 45}}},
  };
  for (const Case& c : whole) {
    const auto got = plan_chunk_windows(c.chunks, 28.0, c.speech);
    EXPECT_EQ(grouping(got), (std::vector<std::vector<std::size_t>>{{0}, {1}})) << c.name;
    for (const auto& w : got)
      for (const auto& p : w.pieces) EXPECT_TRUE(p.opens && p.closes) << c.name;
  }
}

// Sentences a breath apart are one span to the voice detector; the window is still filled by cutting
// the chunk where the recording falls silent, but never in a stop inside a word nor in soft speech.
TEST(ChunkWindows, AChunkHeardAsOneSpanIsCutWhereTheRecordingFallsSilent) {
  // Chunk 0 is 0-24 s; chunk 1 is 24.5-46 s, one span of speech. The room left is 3.6 s, and a first
  // part needs 2 s: a cut may fall from 26.5 s to 28.1 s.
  struct Case {
    const char* name;
    double quiet_from;  // a stretch of chunk 1 at `level`, speech being 0.5
    double quiet_to;
    float level;
    bool cut;
  };
  const Case cases[] = {
      {"a silent breath", 27.0, 27.25, 0.0f, true},
      {"a faint room, 50 dB down", 27.0, 27.25, 0.0016f, true},
      {"a stop inside a word", 27.0, 27.06, 0.0f, false},
      {"soft speech, 26 dB down", 27.0, 27.25, 0.025f, false},
      {"a breath past the room", 28.3, 28.55, 0.0f, false},
      {"a breath too early for a first part", 25.6, 25.85, 0.0f, false},
  };
  for (const Case& c : cases) [&] {
    SCOPED_TRACE(c.name);
    std::vector<float> samples(16000 * 47, 0.0f);
    auto fill = [&](double from, double to, float level) {
      for (auto i = static_cast<std::size_t>(from * 16000); i < static_cast<std::size_t>(to * 16000); ++i)
        samples[i] = (i % 2 ? level : -level);
    };
    fill(0.0, 24.0, 0.5f);
    fill(24.5, 46.0, 0.5f);
    fill(c.quiet_from, c.quiet_to, c.level);
    const std::vector<AsrChunk> chunks{chunk(0, 24), chunk(24.5, 46)};
    const std::vector<VadSpan> speech{{0, 24}, {24.5, 46}};
    const auto windows = plan_chunk_windows(chunks, 28.0, speech, samples);
    if (c.cut) {
      ASSERT_EQ(grouping(windows), (std::vector<std::vector<std::size_t>>{{0, 1}, {1}}));
      const WindowPiece& head = windows[0].pieces[1];
      const WindowPiece& tail = windows[1].pieces[0];
      EXPECT_NEAR(head.source_start, 24.5, 1e-9);
      const double middle = (c.quiet_from + c.quiet_to) * 0.5;
      EXPECT_NEAR(head.source_start + head.length, middle, 0.02);
      EXPECT_FALSE(head.closes);
      EXPECT_FALSE(tail.opens);
      EXPECT_DOUBLE_EQ(tail.source_start, head.source_start + head.length);
      EXPECT_DOUBLE_EQ(tail.source_start + tail.length, 46.0);
      EXPECT_LE(windows[0].length, 28.0);
    } else {
      EXPECT_EQ(grouping(windows), (std::vector<std::vector<std::size_t>>{{0}, {1}}));
    }
  }();

  // A breath later than the detector's own pause fills more of the window.
  std::vector<float> samples(16000 * 47, 0.5f);
  for (auto i = static_cast<std::size_t>(27.6 * 16000); i < static_cast<std::size_t>(27.85 * 16000); ++i) samples[i] = 0;
  const std::vector<AsrChunk> chunks{chunk(0, 24), chunk(24.5, 46)};
  const std::vector<VadSpan> speech{{0, 24}, {24.5, 26.6}, {26.9, 46}};
  const auto windows = plan_chunk_windows(chunks, 28.0, speech, samples);
  ASSERT_EQ(grouping(windows), (std::vector<std::vector<std::size_t>>{{0, 1}, {1}}));
  EXPECT_NEAR(windows[1].pieces[0].source_start, 27.725, 0.02);
}

TEST(ChunkWindows, AudioIsTheChunksWithShortSilencesBetween) {
  // Sample i carries the value i, so every copied sample shows where it came from.
  std::vector<float> samples(16000 * 10);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  const auto windows = plan_chunk_windows(std::vector<AsrChunk>{chunk(1, 2), chunk(8, 8.5)}, 28.0);
  ASSERT_EQ(windows.size(), 1u);
  const std::vector<float> audio = window_samples(samples, windows[0]);
  const std::size_t gap_start = 16000, second = 16000 + static_cast<std::size_t>(kWindowGapSeconds * 16000);
  ASSERT_EQ(audio.size(), second + 8000);
  EXPECT_EQ(audio[0], 16000.0f);
  EXPECT_EQ(audio[gap_start - 1], 31999.0f);
  for (std::size_t i = gap_start; i < second; ++i) ASSERT_EQ(audio[i], 0.0f) << i;
  EXPECT_EQ(audio[second], 128000.0f);
  EXPECT_EQ(audio.back(), 135999.0f);

  // Chunks wholly past the end of the samples give nothing to decode.
  const auto past = plan_chunk_windows(std::vector<AsrChunk>{chunk(20, 21), chunk(30, 31)}, 28.0);
  EXPECT_TRUE(window_samples(samples, past[0]).empty());
}

// A pause that carries sound (quiet words the voice detector missed) reaches the engine as it is:
// the chunk after it begins where the chunk before ended. Silence, a faint room and a pause too
// long to be a missed word are cut as before.
TEST(ChunkWindows, APauseThatCarriesSoundIsKeptWhole) {
  struct Case {
    const char* name;
    float pause_level;  // the pause's amplitude, speech being 0.5
    double pause_end;   // chunk 1 starts here; chunk 0 is 1-2 s
    bool kept;
  };
  const Case cases[] = {
      {"quiet words, 26 dB down", 0.025f, 3.5, true},
      {"digital silence", 0.0f, 3.5, false},
      {"a faint room, 50 dB down", 0.0016f, 3.5, false},
      {"a pause too long for a missed word", 0.025f, 2.0 + kMaxKeptPauseSeconds + 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples(16000 * 10, 0.0f);
    auto fill = [&](double from, double to, float level) {
      for (auto i = static_cast<std::size_t>(from * 16000); i < static_cast<std::size_t>(to * 16000); ++i)
        samples[i] = (i % 2 ? level : -level);
    };
    fill(1.0, 2.0, 0.5f);
    fill(2.0, c.pause_end, c.pause_level);
    fill(c.pause_end, c.pause_end + 1.0, 0.5f);
    const std::vector<AsrChunk> chunks{chunk(1.0, 2.0), chunk(c.pause_end, c.pause_end + 1.0)};
    const auto windows = plan_chunk_windows(chunks, 28.0, {}, samples);
    ASSERT_EQ(windows.size(), 1u);
    const WindowPiece& second = windows[0].pieces[1];
    if (c.kept) {
      EXPECT_EQ(second, (WindowPiece{1, 1.0, 2.0, c.pause_end + 1.0 - 2.0}));
      const std::vector<float> audio = window_samples(samples, windows[0]);
      ASSERT_EQ(audio.size(), static_cast<std::size_t>((c.pause_end + 1.0 - 1.0) * 16000));
      EXPECT_EQ(audio[static_cast<std::size_t>(1.5 * 16000)], samples[static_cast<std::size_t>(2.5 * 16000)]);
    } else {
      EXPECT_EQ(second, (WindowPiece{1, 1.0 + kWindowGapSeconds, c.pause_end, 1.0}));
    }
  }
  // Chunks of two known speakers keep the cut: the pause's words would have no side.
  std::vector<float> loud(16000 * 5, 0.3f);
  const auto split = plan_chunk_windows(std::vector<AsrChunk>{AsrChunk{0, 1, 2, 1}, AsrChunk{1, 3, 4, 1}}, 28.0, {}, loud);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[1].pieces[0].source_start, 3.0);
}

TEST(ChunkWindows, SegmentsReturnToTheirChunksOnTheRecordingsTimeLine) {
  // Chunk 0 is 10–12 s of the recording (window 0–2 s), chunk 1 is 50–53 s (window from `c1`, after
  // the gap).
  const auto windows = plan_chunk_windows(std::vector<AsrChunk>{chunk(10, 12), chunk(50, 53)}, 28.0);
  ASSERT_EQ(windows.size(), 1u);
  const double g = kWindowGapSeconds, c1 = 2.0 + g;
  std::vector<TranscribedChunk> segments{
      // Wholly in chunk 1: kept whole, moved onto 50 s.
      {" Second part.", {{"Second", c1 + 0.1, c1 + 0.5, 0.9}, {"part.", c1 + 0.6, c1 + 1.1, 0.8}}, c1 + 0.1, c1 + 1.2},
      // Across the cut: one word in chunk 0, one in the gap (nearer chunk 1), one in chunk 1.
      {" Over the gap.",
       {{"Over", 1.5, 1.9, 0.7}, {"the", 2.0 + 0.7 * g, 2.0 + 0.8 * g, 0.6}, {"gap.", c1 + 0.1, c1 + 0.5, 0.5}},
       1.4,
       c1 + 0.6},
      // No words: goes by its middle, times held within the chunk.
      {" Hmm.", {}, 0.0, 1.0},
  };
  const auto parts = split_window_segments(segments, windows[0]);
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_EQ(parts[0].size(), 2u);
  ASSERT_EQ(parts[1].size(), 2u);

  // Each chunk's list is in time order.
  EXPECT_EQ(parts[0][0].text, " Hmm.");
  EXPECT_NEAR(parts[0][0].start, 10.0, 1e-9);
  EXPECT_NEAR(parts[0][0].end, 11.0, 1e-9);
  EXPECT_EQ(parts[0][1].text, "Over");
  EXPECT_NEAR(parts[0][1].start, 11.5, 1e-9);
  EXPECT_NEAR(parts[0][1].end, 11.9, 1e-9);

  EXPECT_EQ(parts[1][0].text, "the gap.");
  // The word heard in the cut-out gap is held at the start of its chunk.
  EXPECT_NEAR(parts[1][0].words[0].start, 50.0, 1e-9);
  EXPECT_NEAR(parts[1][0].words[0].end, 50.0, 1e-9);
  EXPECT_NEAR(parts[1][0].words[1].start, 50.1, 1e-9);
  EXPECT_EQ(parts[1][0].words[1].confidence, std::optional(0.5));
  EXPECT_EQ(parts[1][1].text, " Second part.");
  EXPECT_NEAR(parts[1][1].start, 50.1, 1e-9);
  EXPECT_NEAR(parts[1][1].words[1].end, 51.1, 1e-9);
}

TEST(ChunkWindows, PiecesThatSayTheSameWordsAreMarkedForADecodeOfTheirOwn) {
  const auto said = [](std::vector<const char*> texts) {
    std::vector<TranscribedChunk> out;
    for (const char* t : texts) out.push_back(TranscribedChunk{t, {}, 0.0, 1.0});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<TranscribedChunk>> per_piece;
    std::vector<bool> alone;
  };
  const std::vector<Case> cases{
      {"different texts", {said({"Ask not what your country can do."}), said({"Ask what you can do."})}, {false, false}},
      // Case, punctuation and the cut between segments do not matter.
      {"same words", {said({"Ask not, what your", "country can do."}), said({"ask not what your country can do"})},
       {true, true}},
      {"first and third of three",
       {said({"the budget for the next quarter"}), said({"something else was said"}),
        said({"And the budget for the next quarter."})},
       {true, false, true}},
      // What whisper wrote for the sample twice in one view, the second time cut by a pause.
      {"a repeat over two pieces",
       {said({"And so my fellow Americans asked not what your country can do for you,"}), said({"And so my fellow"}),
        said({"Americans, what your country can do for you,"})},
       {true, true, true}},
      {"four words in common", {said({"we spent a little more on travel"}), said({"we spent a little less on food"})},
       {false, false}},
      {"a loop inside one piece", {said({"we will rock you we will rock you"}), said({"something else"})},
       {false, false}},
      {"empty pieces", {said({}), said({})}, {false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces_reading_alike(c.per_piece), c.alone) << c.name;
}

}  // namespace

namespace {

TEST(WindowShare, WindowsSideBySideShareTheThreadsBySizeOfModel) {
  talvora_test::EnvGuard env;
  env.unset("TALVORA_SIDE_BY_SIDE_WINDOWS");
  constexpr std::uintmax_t kBase = 147'000'000;
  struct Case {
    int threads;
    std::uintmax_t model_bytes;
    bool background;
    std::uint64_t available_mib;  // 0: not known
    WindowShare expected;
  };
  const std::vector<Case> cases = {
      {1, kBase, false, 0, {1, 1, 16}},   {2, kBase, false, 0, {2, 1, 16}},  {3, kBase, false, 0, {3, 1, 16}},
      {4, kBase, false, 0, {4, 1, 16}},   {8, kBase, false, 0, {8, 1, 16}},  {9, kBase, false, 0, {8, 1, 16}},
      {16, kBase, false, 0, {8, 2, 16}},  {0, kBase, false, 0, {1, 1, 16}},  {8, kBase, true, 0, {1, 8, 1}},
      {8, kTwoWindowModelBytes, false, 0, {2, 4, 2}}, {8, kOneWindowModelBytes, false, 0, {1, 8, 1}},
      // Each window's decoding state needs memory of its own.
      {8, kBase, false, 16'000, {8, 1, 16}}, {8, kBase, false, 10 * kWindowStateMemoryMib, {8, 1, 10}},
      {8, kBase, false, 3 * kWindowStateMemoryMib, {3, 2, 3}}, {8, kBase, false, kWindowStateMemoryMib - 1, {1, 8, 1}},
      {8, kTwoWindowModelBytes, false, 16'000, {2, 4, 2}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(window_share(c.threads, c.model_bytes, c.background, c.available_mib), c.expected)
        << c.threads << " threads, " << c.model_bytes << " bytes, background " << c.background << ", "
        << c.available_mib << " MiB";
  env.set("TALVORA_SIDE_BY_SIDE_WINDOWS", "0");
  EXPECT_EQ(window_share(8, kBase, false), (WindowShare{1, 8, 1}));
}

// Past the threads, windows are spread evenly over whole rounds, so that no last round is left with
// fewer windows than threads; the memory's and the model's limit holds.
TEST(WindowShare, WindowsBeyondTheThreadsSpareALastRoundOfFew) {
  struct Case {
    std::size_t expected;
    int ways;
    int most;
    int at_once;
  };
  const std::vector<Case> cases = {
      {0, 8, 16, 1},  {1, 8, 16, 1},   {5, 8, 16, 5},  {8, 8, 16, 8},  {9, 8, 16, 9},   {12, 8, 16, 12},
      {15, 8, 16, 15}, {16, 8, 16, 8}, {18, 8, 16, 9}, {23, 8, 16, 12}, {12, 8, 10, 10}, {12, 1, 16, 1},
      {3, 2, 16, 3},  {5, 2, 16, 3},   {2, 2, 2, 2},   {3, 2, 2, 2},   {12, 4, 16, 4},   {7, 4, 16, 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windows_at_once(c.expected, c.ways, c.most), c.at_once)
        << c.expected << " windows, " << c.ways << " ways, at most " << c.most;

  // While the scan runs, the windows settled so far set the pace for the rest of the recording.
  const auto window_through = [](double start, double end) {
    return ChunkWindow{{WindowPiece{0, 0.0, start, end - start}}, end - start};
  };
  const std::vector<ChunkWindow> planned{window_through(0, 25), window_through(25, 50), window_through(50, 60)};
  EXPECT_EQ(expected_window_count(planned, 2, 60.0, 300.0), 3u + 10u);  // 240 s at 25 s a window
  EXPECT_EQ(expected_window_count(planned, 1, 60.0, 110.0), 3u + 2u);
  // Before any is settled, one window per longest window.
  EXPECT_EQ(expected_window_count(planned, 0, 60.0, 300.0), 3u + 9u);
  // All of the recording heard: the windows planned.
  EXPECT_EQ(expected_window_count(planned, 2, 60.0, 60.0), 3u);
  EXPECT_EQ(expected_window_count(planned, 3, 70.0, 60.0), 3u);
}

// The threads of windows that finished go to the ones still heard, the spare ones to the latest;
// a cap (while the voice scan runs) holds each at its share.
TEST(WindowShare, ThreadsAreSplitAmongTheWindowsStillHeard) {
  struct Case {
    int threads;
    std::size_t windows;
    int most;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {8, 4, 8, {2, 2, 2, 2}}, {8, 3, 8, {2, 3, 3}}, {8, 2, 8, {4, 4}}, {8, 1, 8, {8}},
      {7, 3, 2, {2, 2, 2}},    {7, 1, 2, {2}},       {3, 4, 3, {1, 1, 1, 1}}, {8, 0, 8, {}},
      {8, 7, 8, {1, 1, 1, 1, 1, 1, 2}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(window_thread_shares(c.threads, c.windows, c.most), c.expected)
        << c.threads << " threads, " << c.windows << " windows, at most " << c.most;
}

// At the end of a recording, with more windows running than left to start, a window waits for two
// threads rather than begin its encoder pass on one; while the scan runs, with more windows to come
// than threads, or with no more running than to come, its share will do.
TEST(WindowShare, TheLastWindowsStartOnTwoThreads) {
  struct Case {
    int share;
    int threads;
    std::size_t unstarted;
    std::size_t running;
    int expected;
  };
  const std::vector<Case> cases = {
      {1, 8, 0, 7, 1}, {1, 8, 12, 7, 1}, {1, 8, 5, 7, 1}, {1, 8, 4, 7, 2}, {1, 8, 1, 7, 2},
      {1, 8, 4, 4, 1}, {1, 3, 1, 1, 1},  {1, 3, 1, 2, 2}, {4, 8, 2, 3, 4}, {1, 3, 2, 3, 1},
      {1, 4, 2, 3, 2}, {1, 1, 1, 2, 1},  {0, 8, 0, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(window_start_threads(c.share, c.threads, c.unstarted, c.running), c.expected)
        << "share " << c.share << ", " << c.threads << " threads, " << c.unstarted << " to start, " << c.running
        << " running";
}

}  // namespace
