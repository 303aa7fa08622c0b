// Every test executable keeps its libraries' runtime files in a folder of its own
// (tests/support/startup/runtime_folder.cpp): run here as a helper without one, inside a temporary
// folder and a home of the test's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/forked.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kHelperEnv = "TALVORA_RUNTIME_FOLDER_HELPER";

// The value after `key=` on its line of `out`, or empty.
std::string field(const std::string& out, const std::string& key) {
  const auto at = out.find(key + "=");
  if (at == std::string::npos) return {};
  const auto from = at + key.size() + 1;
  return out.substr(from, out.find('\n', from) - from);
}

std::string runtime_now() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  return dir ? dir : "";
}

}  // namespace

// The helper starts the executable again (as a death test in a fresh process does), which leaves
// through _Exit: it shares the helper's folder, and the helper's exit removes it.
TEST(TestRuntimeFolder, AProcessWithoutOneMakesItsOwnAndRemovesItAtExit) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string filter = "--gtest_filter=TestRuntimeFolder.AProcessWithoutOneMakesItsOwnAndRemovesItAtExit";
  if (const char* mode = std::getenv(kHelperEnv)) {
    if (std::string(mode) == "inner") {
      std::printf("inner=%s\n", runtime_now().c_str());
      std::fflush(stdout);
      std::_Exit(0);
    }
    const auto inner = talvora_test::run_program(self.string(), {self.string(), filter}, {{kHelperEnv, "inner"}});
    std::printf("outer=%s\ninner-said=%s\n", runtime_now().c_str(), field(inner.out, "inner").c_str());
    return;
  }

  talvora_test::TempDir temp;
  talvora_test::TempDir home;
  const auto r = talvora_test::run_program(self.string(), {self.string(), filter},
                                           {{kHelperEnv, "outer"},
                                            {"XDG_RUNTIME_DIR", std::nullopt},
                                            {"TALVORA_TEST_RUNTIME_DIR", std::nullopt},
                                            {"TMPDIR", temp.path().string()},
                                            {"HOME", home.path().string()}});
  ASSERT_EQ(r.exit_code(), 0) << r.out;
  const fs::path outer = field(r.out, "outer");
  ASSERT_FALSE(outer.empty()) << "the helper had no runtime folder:\n" << r.out;
  EXPECT_EQ(outer.parent_path(), temp.path()) << r.out;
  EXPECT_EQ(field(r.out, "inner-said"), outer.string()) << r.out;
  // Nothing is left: not the folder, not one of the inner process, nothing under the home.
  EXPECT_TRUE(fs::is_empty(temp.path())) << fs::directory_iterator(temp.path())->path();
  EXPECT_TRUE(fs::is_empty(home.path()));
}
