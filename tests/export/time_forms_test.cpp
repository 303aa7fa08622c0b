// Time labels, the fixed time forms of the formats, job timecode and speaker labels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "export/time_forms.hpp"

namespace {

namespace ex = talvora_offline_lib::export_;
using talvora_offline_lib::jobs::Job;
using talvora_offline_lib::jobs::SpeakerRow;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Without a clock the label is whole minutes and seconds, cut and not rounded, and minutes run
// past 59: 7325.7 gives 122:05. With a clock, time becomes the nearest frame number: 10.5 s at 25
// is 262.5, so 263, which is 10 s and 13 frames. Negative and non-finite times give zero, and an
// unusable rate counts as 25.
TEST(FormatTimecode, MinuteAndFrameModes) {
  using TC = std::optional<ex::TimecodeSettings>;
  const TC minutes;
  const TC fps25 = ex::TimecodeSettings{25.0, false};
  // Drop frame skips labels, not frames: ;00 and ;01 at each minute except every tenth. At 60.06 s
  // the frame is 1800, labelled 00:01:00;02; at 600 s it is 17982, and the 18 skipped labels bring
  // it to exactly 00:10:00;00.
  const TC df2997 = ex::TimecodeSettings{29.97, true};
  const struct {
    double t;
    TC clock;
    const char* expected;
  } cases[] = {
      {0, minutes, "0:00"},
      {59.9, minutes, "0:59"},
      {3599.5, minutes, "59:59"},
      {3600, minutes, "60:00"},
      {7325.7, minutes, "122:05"},
      {-3, minutes, "0:00"},
      {kNaN, minutes, "0:00"},
      {3661.52, fps25, "01:01:01:13"},
      {10.5, fps25, "00:00:10:13"},  // 262.5 frames round up
      {360000, fps25, "100:00:00:00"},
      {-1, fps25, "00:00:00:00"},
      {kInf, fps25, "00:00:00:00"},
      {10.5, ex::TimecodeSettings{0.0, false}, "00:00:10:13"},
      {10.5, ex::TimecodeSettings{-5.0, false}, "00:00:10:13"},
      {10.5, ex::TimecodeSettings{kNaN, false}, "00:00:10:13"},
      {10.5, ex::TimecodeSettings{25.0, true}, "00:00:10:13"},  // drop frame ignored at 25
      {59.99, df2997, "00:00:59;28"},
      {60.06, df2997, "00:01:00;02"},
      {600, df2997, "00:10:00;00"},
      {60, ex::TimecodeSettings{30.0, true}, "00:01:00;02"},
      {60, ex::TimecodeSettings{29.97, false}, "00:00:59:28"},
      {60, ex::TimecodeSettings{59.94, true}, "00:00:59;56"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ex::format_timecode(c.t, c.clock), c.expected)
        << c.t << " at " << (c.clock ? c.clock->frame_rate : 0.0);
  }
}

TEST(TimecodeLabel, AddsOffsetClampsAndShowsEndOnRequest) {
  ex::ExportOptions o;
  o.include_end_timecode = true;
  EXPECT_EQ(ex::timecode_label(o, 5.0, 12.34), "[0:05 - 0:12]");
  o.offset_seconds = 3;
  // The offset is added before clamping: -10 + 3 is below zero and shows 0:00, and -2 + 3 shows
  // 0:01. Clamping first would show 0:03 for both.
  EXPECT_EQ(ex::timecode_label(o, -10, -2), "[0:00 - 0:01]");
  o.include_end_timecode = false;
  o.offset_seconds = 3600;
  o.timecode = ex::TimecodeSettings{25.0, false};
  // The end is NaN to show that it plays no part when only the start is asked for.
  EXPECT_EQ(ex::timecode_label(o, 5.0, kNaN), "[01:00:05:00]");
}

// The job's offset is added to the request's 2.0, so 3600 gives 3602. Zero and negative zero are
// valid and still switch to frames. A negative or non-finite offset is left out altogether: no
// clock, and the request's 2.0 stays. A missing or bad rate doesn't reject the offset, it only
// falls back to 25.
TEST(ApplyJobTimecode, OnlyAnEnabledValidOffsetSwitchesToFrames) {
  ex::ExportOptions request;
  request.offset_seconds = 2.0;
  const struct {
    const char* name;
    bool enabled;
    std::optional<double> offset;
    std::optional<double> rate;
    bool drop;
    std::optional<ex::TimecodeSettings> clock;
    double total_offset;
  } cases[] = {
      {"enabled at job rate", true, 3600.0, 29.97, true, ex::TimecodeSettings{29.97, true}, 3602.0},
      {"zero offset, no rate", true, 0.0, std::nullopt, false, ex::TimecodeSettings{25.0, false}, 2.0},
      {"negative zero", true, -0.0, 24.0, false, ex::TimecodeSettings{24.0, false}, 2.0},
      {"bad rate", true, 1.0, -3.0, false, ex::TimecodeSettings{25.0, false}, 3.0},
      {"negative offset", true, -1.0, 25.0, false, std::nullopt, 2.0},
      {"infinite offset", true, kInf, 25.0, false, std::nullopt, 2.0},
      {"NaN offset", true, kNaN, 25.0, false, std::nullopt, 2.0},
      {"disabled", false, 10.0, 25.0, false, std::nullopt, 2.0},
      {"absent", true, std::nullopt, 25.0, false, std::nullopt, 2.0},
  };
  for (const auto& c : cases) {
    Job job;
    job.timecode_offset_enabled = c.enabled;
    job.timecode_offset_seconds = c.offset;
    job.timecode_frame_rate = c.rate;
    job.timecode_drop_frame = c.drop;
    const auto got = ex::apply_job_timecode(request, job);
    EXPECT_EQ(got.timecode, c.clock) << c.name;
    // Exact comparison works because these sums of small whole numbers are exact in a double.
    EXPECT_EQ(got.offset_seconds, c.total_offset) << c.name;
  }
}

// The offset is added first and a negative or NaN result becomes zero. The minute and whole-second
// forms cut the fraction, while the millisecond and tenth forms round and carry: 59.9996 is 00:59
// and 00:00:59 in the first two, but 00:01:00,000 and #00:01:00-0# in the others. Hours and
// minutes grow past two digits when needed, as 360000 s shows.
TEST(FixedTimeForms, EachFormatsItsWay) {
  const struct {
    double t, offset;
    const char *minutes, *comma, *point, *whole, *tenths;
  } cases[] = {
      {0, 0, "00:00", "00:00:00,000", "00:00:00.000", "00:00:00", "#00:00:00-0#"},
      {3725.4567, 0, "62:05", "01:02:05,457", "01:02:05.457", "01:02:05", "#01:02:05-5#"},
      {4, -10, "00:00", "00:00:00,000", "00:00:00.000", "00:00:00", "#00:00:00-0#"},
      {kNaN, 0, "00:00", "00:00:00,000", "00:00:00.000", "00:00:00", "#00:00:00-0#"},
      {360000, 0, "6000:00", "100:00:00,000", "100:00:00.000", "100:00:00", "#100:00:00-0#"},
      {59.9996, 0, "00:59", "00:01:00,000", "00:01:00.000", "00:00:59", "#00:01:00-0#"},
      {1.25, 0.5, "00:01", "00:00:01,750", "00:00:01.750", "00:00:01", "#00:00:01-8#"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ex::time_minutes(c.t, c.offset), c.minutes) << c.t;
    EXPECT_EQ(ex::time_hours_comma(c.t, c.offset), c.comma) << c.t;
    EXPECT_EQ(ex::time_hours_point(c.t, c.offset), c.point) << c.t;
    EXPECT_EQ(ex::time_hours_whole(c.t, c.offset), c.whole) << c.t;
    EXPECT_EQ(ex::time_tenths(c.t, c.offset), c.tenths) << c.t;
  }
}

TEST(SpeakerLabel, NameOfTheMatchingEntryEvenWhenEmptyElseTheKey) {
  const std::vector<SpeakerRow> speakers = {{"j", "SPEAKER_00", "Anna", std::nullopt},
                                            {"j", "SPEAKER_01", "", std::nullopt}};
  EXPECT_EQ(ex::speaker_label(speakers, "SPEAKER_00"), "Anna");
  // An empty name is an answer, not a gap to fill with the key; only a key with no entry, as
  // below, stands for itself.
  EXPECT_EQ(ex::speaker_label(speakers, "SPEAKER_01"), "");
  EXPECT_EQ(ex::speaker_label(speakers, "SPEAKER_02"), "SPEAKER_02");
}

}  // namespace
