// Keep-awake: the recording's slot, independent activities, and the system service without a bus.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/keep_awake_activities.hpp"
#include "platform/fake/fake_keep_awake.hpp"
#include "support/forked.hpp"
#include "support/test_support.hpp"

namespace {

using namespace talvora_offline_lib;
using Reasons = std::vector<std::string>;

// Checks keep-awake handling at two levels: against a fake that records what was begun and what is
// still held, and against the system service in a forked child that has no bus to reach. The
// recording slot is switched by a flag and keeps at most one activity, while a transcription holds
// a token that its owner hands back to end it. Both draw on the same service, so the tests compare
// its held list as they start and stop.
TEST(RecordingKeepAwake, SlotHoldsOneActivityWhateverTheSwitching) {
  auto system = std::make_shared<platform::FakeKeepAwake>();
  app::RecordingKeepAwake slot(system);

  slot.set_recording_keep_awake(false);  // nothing held: nothing happens
  EXPECT_TRUE(system->begun().empty());

  slot.set_recording_keep_awake(true);
  slot.set_recording_keep_awake(true);
  // begun() is a history, so one entry after two calls shows that the second call started nothing.
  EXPECT_EQ(system->begun(), Reasons{"Talvora recording"});
  EXPECT_TRUE(slot.held());

  slot.set_recording_keep_awake(false);  // on twice, off once: nothing left
  EXPECT_TRUE(system->held().empty());
  EXPECT_FALSE(slot.held());

  slot.set_recording_keep_awake(true);  // a new activity after an off
  EXPECT_EQ(system->begun(), (Reasons{"Talvora recording", "Talvora recording"}));
  EXPECT_EQ(system->held(), Reasons{"Talvora recording"});
  slot.set_recording_keep_awake(false);
}

TEST(RecordingKeepAwake, RecordingAndTranscriptionEndOnlyTheirOwn) {
  auto system = std::make_shared<platform::FakeKeepAwake>();
  app::RecordingKeepAwake slot(system);

  slot.set_recording_keep_awake(true);
  auto job = app::begin_process_activity(system.get(), app::kTranscriptionReason);
  EXPECT_EQ(system->held(), (Reasons{"Talvora recording", "Talvora transcription"}));

  slot.set_recording_keep_awake(false);
  EXPECT_EQ(system->held(), Reasons{"Talvora transcription"});

  // Recording starts again while the job still runs, so both orders of ending are tried: recording
  // first above, transcription first here.
  slot.set_recording_keep_awake(true);
  app::end_process_activity(std::move(job));
  EXPECT_EQ(system->held(), Reasons{"Talvora recording"});
  app::end_process_activity(nullptr);  // no token: nothing to end
  slot.set_recording_keep_awake(false);
  EXPECT_TRUE(system->held().empty());

  // A run without a keep-awake service holds nothing and does not fail.
  EXPECT_EQ(app::begin_process_activity(nullptr, app::kTranscriptionReason), nullptr);
  app::RecordingKeepAwake without(nullptr);
  without.set_recording_keep_awake(true);
  without.set_recording_keep_awake(false);
}

TEST(SystemKeepAwake, WithoutASystemBusLogsOnceAndHoldsNothing) {
  talvora_test::TempDir tmp;
  // setenv changes the whole process, so it runs in a forked child and cannot leak into other
  // tests. The socket path lies in a fresh temporary directory where nothing creates it.
  const auto child = talvora_test::run_forked(
      [&] {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (tmp / "no-bus").string()).c_str(), 1);
        auto system = platform::make_keep_awake();
        auto first = system->begin("Talvora transcription");
        auto second = system->begin("Talvora recording");
        // Both tokens must be non-null even without a bus: 1 + 1 prints activities=2.
        std::printf("activities=%d\n", (first != nullptr) + (second != nullptr));
        std::fflush(stdout);
      },
      {.merge_stderr = true});
  ASSERT_EQ(child.exit_code(), 0) << child.out;
  EXPECT_NE(child.out.find("activities=2"), std::string::npos) << child.out;
  const std::string line = "keep-awake unavailable: no system bus";
  const auto at = child.out.find(line);
  ASSERT_NE(at, std::string::npos) << child.out;
  // Searching again from at + 1 finds a second copy of the line, which would mean that each begin
  // logs.
  EXPECT_EQ(child.out.find(line, at + 1), std::string::npos) << child.out;
  EXPECT_EQ(child.out.find("refused"), std::string::npos) << child.out;
}

}  // namespace
