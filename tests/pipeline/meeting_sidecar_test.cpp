// The meeting side-car file: strict reading, its path beside the recording, the hangover knob.
#include <gtest/gtest.h>

#include "pipeline/sysvad.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"

namespace pipeline = talvora_offline_lib::pipeline;

namespace {

// Writes small side-car files into a temporary directory and compares what the reader returns,
// value by value or by error text. Reading is strict about the known members and their types, but
// passes over unknown ones and does not judge the intervals: they are neither sorted nor put
// right. Errors begin with "read sysvad" and the path when the bytes can't be had as text, and
// with "parse sysvad" when the content is wrong. The last two tests need no file: one maps a
// recording's path to its side-car, the other reads the hangover from the environment.
TEST(MeetingSidecar, ReadsIntervalsInFileOrderAndSkipsUnknownMembers) {
  talvora_test::TempDir dir;
  const auto path = dir / "recording.sysvad.json";
  talvora_test::write_file(path, R"({"notes": "x", "version": 1, "sample_rate": 48000,
    "intervals": [[5.0, 6.5], [1, 2], [3.25, 3.0]]})");
  auto file = pipeline::read_sysvad_file(path);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->version, 1u);
  EXPECT_EQ(file->sample_rate, 48000u);
  ASSERT_EQ(file->intervals.size(), 3u);
  EXPECT_DOUBLE_EQ(file->intervals[0].start, 5.0);
  EXPECT_DOUBLE_EQ(file->intervals[1].end, 2.0);
  EXPECT_DOUBLE_EQ(file->intervals[2].end, 3.0);  // kept as written, even backwards
}

TEST(MeetingSidecar, RefusesMalformedFilesWithTheReadersText) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_start;
  };
  // Each text breaks one rule and is otherwise well formed, except the last, which is cut off
  // after its brace. Only the start of the message is compared, so whatever follows it may vary;
  // for the broken JSON just the prefix is fixed.
  const Case cases[] = {
      {"version as a string", R"({"version": "1", "sample_rate": 16000, "intervals": []})",
       "parse sysvad: invalid type: string \"1\""},
      {"no sample_rate", R"({"version": 1, "intervals": []})", "parse sysvad: missing field `sample_rate`"},
      {"no intervals", R"({"version": 1, "sample_rate": 16000})", "parse sysvad: missing field `intervals`"},
      {"repeated member", R"({"version": 1, "sample_rate": 16000, "intervals": [], "intervals": []})",
       "parse sysvad: duplicate field `intervals`"},
      {"short interval", R"({"version": 1, "sample_rate": 16000, "intervals": [[1.0]]})",
       "parse sysvad: invalid length 1, expected a tuple of size 2"},
      {"long interval", R"({"version": 1, "sample_rate": 16000, "intervals": [[1.0, 2.0, 3.0]]})",
       "parse sysvad: invalid length 3, expected fewer elements in array"},
      {"text for a time", R"({"version": 1, "sample_rate": 16000, "intervals": [["1", 2]]})",
       "parse sysvad: invalid type: string \"1\""},
      {"not JSON", "{", "parse sysvad: "},
  };
  for (const auto& c : cases) {
    talvora_test::TempDir dir;
    const auto path = dir / "r.sysvad.json";
    talvora_test::write_file(path, c.text);
    auto file = pipeline::read_sysvad_file(path);
    // Must stop the test here, because the next line reads error(), which is valid only when there
    // is no value.
    ASSERT_FALSE(file.has_value()) << c.name;
    EXPECT_TRUE(file.error().starts_with(c.error_start)) << c.name << ": " << file.error();
  }
}

TEST(MeetingSidecar, UnreadableFilesFailWithThePath) {
  talvora_test::TempDir dir;
  const auto missing = dir / "gone.sysvad.json";
  auto r = pipeline::read_sysvad_file(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "read sysvad " + missing.string() + ": No such file or directory");

  const auto latin1 = dir / "latin1.sysvad.json";
  // E9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence that the closing quote can't
  // continue. It sits in an unknown member, so the encoding is checked even where the content is
  // ignored.
  talvora_test::write_file(latin1, "{\"version\": 1, \"sample_rate\": 1, \"intervals\": [], \"n\": \"caf\xE9\"}");
  r = pipeline::read_sysvad_file(latin1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "read sysvad " + latin1.string() + ": stream did not contain valid UTF-8");
}

TEST(MeetingSidecar, LiesBesideTheRecordingWithItsExtensionReplaced) {
  // Only the last extension goes, so "call.2026.m4a" keeps its ".2026"; a name without one just
  // gains the suffix.
  const std::pair<const char*, const char*> cases[] = {
      {"/m/recording.wav", "/m/recording.sysvad.json"},
      {"/m/call.2026.m4a", "/m/call.2026.sysvad.json"},
      {"/m/noext", "/m/noext.sysvad.json"},
  };
  for (auto [media, sidecar] : cases) EXPECT_EQ(pipeline::sysvad_sidecar_path(media).string(), sidecar) << media;
}

TEST(MeetingSidecar, HangoverComesFromTheEnvironmentInSeconds) {
  // The variable holds milliseconds and the result is in seconds: "100" gives 0.1. Unset or
  // unparsable text falls back to 0.25, and a leading space is enough to count as unparsable. Zero
  // and negative numbers are taken as they are, without clamping.
  const std::pair<std::optional<std::string>, double> cases[] = {
      {std::nullopt, 0.25}, {"100", 0.1}, {"0", 0.0}, {"-40", -0.04}, {"abc", 0.25}, {" 100", 0.25},
  };
  for (const auto& [value, seconds] : cases) {
    talvora_test::EnvGuard env;
    if (value) {
      env.set("TALVORA_SYSVAD_HANGOVER_MS", *value);
    } else {
      // Unset explicitly, since the shell running the tests may have the variable set.
      env.unset("TALVORA_SYSVAD_HANGOVER_MS");
    }
    EXPECT_DOUBLE_EQ(pipeline::sysvad_hangover_ms(), seconds) << value.value_or("unset");
  }
}

}  // namespace
