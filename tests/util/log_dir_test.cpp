#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/env_guard.hpp"
#include "util/paths.hpp"

namespace {

namespace util = talvora_offline_lib::util;

TEST(LogDir, FollowsStateHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg_state_home;
    std::optional<std::string> home;
    std::filesystem::path expected;
  };
  const struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_TRUE(pw && pw->pw_dir);
  const std::filesystem::path account_home = pw->pw_dir;
  const Case cases[] = {
      {"/srv/state", "/home/ann", "/srv/state/com.talvora.offline/logs"},
      {std::nullopt, "/home/ann", "/home/ann/.local/state/com.talvora.offline/logs"},
      {"", "/home/ann", "/home/ann/.local/state/com.talvora.offline/logs"},  // empty counts as unset
      // Without HOME, the home of the password database.
      {std::nullopt, std::nullopt, account_home / ".local/state/com.talvora.offline/logs"},
  };
  for (const auto& c : cases) {
    talvora_test::EnvGuard state("XDG_STATE_HOME", c.xdg_state_home);
    talvora_test::EnvGuard home("HOME", c.home);
    EXPECT_EQ(util::log_dir(), c.expected) << c.xdg_state_home.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

// Without HOME the data and support folders are the account's, never a shared temporary folder
// where another user could have made them first.
TEST(AppDataDir, WithoutHomeUsesThePasswordDatabase) {
  const struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_TRUE(pw && pw->pw_dir);
  talvora_test::EnvGuard env("HOME", std::nullopt);
  env.unset("XDG_DATA_HOME");
  const auto expected = std::filesystem::path(pw->pw_dir) / ".local/share/com.talvora.offline";
  EXPECT_EQ(util::app_data_dir(), expected);
  EXPECT_EQ(util::app_support_dir(), expected);
}

}  // namespace
