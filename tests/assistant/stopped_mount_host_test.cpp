// The assistant's transcribe step over a file on a mount that stopped answering: turning access off
// ends the call at once, and the call writes nothing afterwards.
#include <gtest/gtest.h>

#include <future>

#include "assistant/app_tool_host.hpp"
#include "assistant/call_guard.hpp"
#include "assistant_fixture.hpp"
#include "jobs/enqueue.hpp"
#include "support/stopped_mount.hpp"

namespace assistant_test {
namespace {

namespace tl = talvora_offline_lib;
namespace a = tl::assistant;
using talvora_test::StoppedMount;

class StoppedMountHost : public AssistantApp {};

TEST_F(StoppedMountHost, AccessOffNeverWaitsForTheMediaOfATranscription) {
  StoppedMount mount(dir_.path() / "mount");
  ASSERT_TRUE(mount.mounted());
  a::CallGuard guard;
  a::AppToolHost host(app_->state(), &guard);
  tl::jobs::EnqueueJobRequest request;
  request.path = mount.file().string();

  mount.stop();
  auto queued = std::async(std::launch::async, [&] { return host.enqueue_job(request); });
  std::future<void> abandoning;
  // Declared last, so it runs first: whatever failed, the mount answers again before the calls
  // above are waited for.
  struct ResumeFirst {
    StoppedMount& mount;
    ~ResumeFirst() { mount.resume(); }
  } resume_first{mount};

  ASSERT_TRUE(talvora_test::eventually([] { return StoppedMount::looks_waiting() >= 1; }));
  abandoning = std::async(std::launch::async, [&] { guard.abandon(); });
  // Access-off ends while the look at the media still hangs.
  EXPECT_EQ(abandoning.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "access-off waited for the file";
  ASSERT_EQ(queued.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto answer = queued.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), a::kAbandonedWriteText);
  mount.resume();
  abandoning.wait();
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE original_path = '" + request.path + "'"), 0);
}

}  // namespace
}  // namespace assistant_test
