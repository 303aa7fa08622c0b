#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "util/paths.hpp"

namespace {

namespace util = talvora_offline_lib::util;

// Sets or unsets one variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
    ScopedEnv state("XDG_STATE_HOME", c.xdg_state_home);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(util::log_dir(), c.expected) << c.xdg_state_home.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

}  // namespace
