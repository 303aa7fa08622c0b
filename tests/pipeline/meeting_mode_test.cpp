// Which treatment a meeting recording gets: in-person, per-clip or continuous.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pipeline/meeting_path.hpp"
#include "support/env_guard.hpp"

namespace pipeline = talvora_offline_lib::pipeline;
using pipeline::MeetingMode;

namespace {

// Keeps an unset variable apart from an empty one, which the continuous switch needs: unset means
// off, an empty string means on.
void set_or_unset(talvora_test::EnvGuard& env, const char* name, const std::optional<std::string>& value) {
  if (value) {
    env.set(name, *value);
  } else {
    env.unset(name);
  }
}

TEST(MeetingMode, AFarSideThatSpokeAtAllMakesACall) {
  struct Case {
    const char* name;
    std::vector<pipeline::SysVadInterval> intervals;
    std::optional<std::string> minimum;
    MeetingMode mode;
  };
  // The summed speech is compared with the minimum, and reaching it is enough: 4.0 + 3.9 s stays
  // below 8, 4.0 + 4.0 s makes a call. Without a minimum, anything above zero does. A backwards
  // interval counts as 0, not as -10. "NaN" is not treated like an unset minimum, which would make
  // the empty list in-person.
  const Case cases[] = {
      {"7.7 s of far-side speech", {{0.0, 4.0}, {10.0, 13.7}}, std::nullopt, MeetingMode::per_clip},
      {"half a second", {{3.0, 3.5}}, std::nullopt, MeetingMode::per_clip},
      {"no far-side speech", {}, std::nullopt, MeetingMode::in_person},
      {"backwards intervals add nothing", {{20.0, 10.0}}, std::nullopt, MeetingMode::in_person},
      {"a minimum that is no number counts as none", {{0.0, 0.4}}, "eight", MeetingMode::per_clip},
      {"a minimum set above the far side's speech", {{0.0, 4.0}, {10.0, 13.9}}, "8", MeetingMode::in_person},
      {"exactly the minimum", {{0.0, 4.0}, {10.0, 14.0}}, "8", MeetingMode::per_clip},
      {"a minimum of 0 takes even silence as a call", {}, "0", MeetingMode::per_clip},
      {"a negative minimum too", {}, "-1", MeetingMode::per_clip},
      {"a lower minimum", {{0.0, 2.0}}, "1.5", MeetingMode::per_clip},
      {"a minimum that is not a number at all", {}, "NaN", MeetingMode::per_clip},
  };
  for (const auto& c : cases) {
    talvora_test::EnvGuard env;
    set_or_unset(env, "TALVORA_MEETING_MIN_REMOTE_SECONDS", c.minimum);
    // A switch left on in the environment would turn the expected per-clip modes into continuous
    // ones.
    env.unset("TALVORA_MEETING_CONTINUOUS");
    const double total = pipeline::remote_speech_total(c.intervals);
    EXPECT_EQ(pipeline::choose_meeting_mode(total, pipeline::meeting_min_remote_seconds(), pipeline::meeting_continuous()),
              c.mode)
        << c.name;
  }
}

TEST(MeetingMode, TheContinuousSwitch) {
  // Unset, "0" and "false" in any letter case mean off; other values turn it on, even "no" and
  // "off".
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"false", false}, {"FaLsE", false}, {"0", false},
      {"no", true},          {"off", true},    {"1", true},      {"", true},
  };
  for (const auto& [value, on] : cases) {
    talvora_test::EnvGuard env;
    set_or_unset(env, "TALVORA_MEETING_CONTINUOUS", value);
    EXPECT_EQ(pipeline::meeting_continuous(), on) << value.value_or("unset");
    // 10 s against a minimum of 8 s rules out in-person, so the switch alone decides.
    EXPECT_EQ(pipeline::choose_meeting_mode(10.0, 8.0, pipeline::meeting_continuous()),
              on ? MeetingMode::continuous : MeetingMode::per_clip);
  }
}

}  // namespace
