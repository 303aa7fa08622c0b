#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/env_guard.hpp"
#include "util/paths.hpp"

namespace {

namespace util = talvora_offline_lib::util;

TEST(LogDir, FollowsStateHomeThenHomeThenTheTemporaryFolder) {
  struct Case {
    std::optional<std::string> xdg_state_home;
    std::optional<std::string> home;
    std::filesystem::path expected;
  };
  const auto tmp = std::filesystem::temp_directory_path();
  const Case cases[] = {
      {"/srv/state", "/home/ann", "/srv/state/com.talvora.offline/logs"},
      {std::nullopt, "/home/ann", "/home/ann/.local/state/com.talvora.offline/logs"},
      {"", "/home/ann", "/home/ann/.local/state/com.talvora.offline/logs"},  // empty counts as unset
      {std::nullopt, std::nullopt, tmp / "com.talvora.offline" / "logs"},
  };
  for (const auto& c : cases) {
    talvora_test::EnvGuard state("XDG_STATE_HOME", c.xdg_state_home);
    talvora_test::EnvGuard home("HOME", c.home);
    EXPECT_EQ(util::log_dir(), c.expected) << c.xdg_state_home.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

}  // namespace
