// Crash-safe whole-file writes and reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "support/test_support.hpp"
#include "util/fs.hpp"

namespace util = talvora_offline_lib::util;
namespace fs = std::filesystem;
using util::fs_testing::WriteStep;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(AtomicWrite, ReplacesTheFileWithExactModeAndNoLeftovers) {
  talvora_test::TempDir dir;
  auto target = dir / "data.json";
  ASSERT_TRUE(util::atomic_write(target, "first").has_value());
  ASSERT_TRUE(util::atomic_write(target, "second", 0640).has_value());
  EXPECT_EQ(talvora_test::read_file(target), "second");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.json"});
}

TEST(AtomicWrite, AFailureAtAnyStepLeavesTheOldFileAndNoTemporary) {
  const std::pair<WriteStep, const char*> steps[] = {
      {WriteStep::open, "write "}, {WriteStep::write, "write "}, {WriteStep::sync, "write "}, {WriteStep::rename, "rename "}};
  for (auto [step, prefix] : steps) {
    talvora_test::TempDir dir;
    auto target = dir / "data.json";
    talvora_test::write_file(target, "old");
    util::fs_testing::fail_next_write(step, ENOSPC);
    auto r = util::atomic_write(target, "new");
    ASSERT_FALSE(r.has_value()) << prefix;
    EXPECT_TRUE(r.error().starts_with(prefix + (dir / "data.json.tmp.").string())) << r.error();
    EXPECT_TRUE(r.error().ends_with(": No space left on device")) << r.error();
    EXPECT_EQ(talvora_test::read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.json"});
    // The injection is used up: the next write goes through.
    EXPECT_TRUE(util::atomic_write(target, "new").has_value());
    EXPECT_EQ(talvora_test::read_file(target), "new");
  }
}

TEST(AtomicWrite, FixedTemporaryIsTruncatedAndReused) {
  talvora_test::TempDir dir;
  auto target = dir / "settings.json";
  auto temp = dir / "settings.json.tmp";
  talvora_test::write_file(temp, std::string(1000, 'x'));
  ::chmod(temp.c_str(), 0666);
  ASSERT_TRUE(util::atomic_write_via(target, temp, "{}").has_value());
  EXPECT_EQ(talvora_test::read_file(target), "{}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(temp));

  util::fs_testing::fail_next_write(WriteStep::write, EIO);
  EXPECT_EQ(util::atomic_write_via(target, temp, "[]").error(), "write " + temp.string() + ": Input/output error");
  EXPECT_EQ(talvora_test::read_file(target), "{}");
}

TEST(AtomicWrite, RealFailuresReportTheSystemError) {
  talvora_test::TempDir dir;
  // A folder where the file should be: the rename cannot replace it.
  fs::create_directory(dir / "settings.json");
  auto r = util::atomic_write_via(dir / "settings.json", dir / "settings.json.tmp", "{}");
  EXPECT_EQ(r.error(), "rename " + (dir / "settings.json.tmp").string() + " -> " + (dir / "settings.json").string() +
                           ": Is a directory");
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  // A folder that does not exist.
  EXPECT_TRUE(util::atomic_write(dir / "missing" / "f", "x").error().ends_with(": No such file or directory"));
  // A symbolic link planted at the temporary name is not followed.
  talvora_test::write_file(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "f.tmp");
  EXPECT_FALSE(util::atomic_write_via(dir / "f", dir / "f.tmp", "x").has_value());
  EXPECT_EQ(talvora_test::read_file(dir / "victim"), "keep");
}

TEST(ReadFile, ContentOrErrorText) {
  talvora_test::TempDir dir;
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  talvora_test::write_file(dir / "big", big);
  EXPECT_EQ(util::read_file(dir / "big").value(), big);
  EXPECT_EQ(util::read_file(dir / "none").error(), "read " + (dir / "none").string() + ": No such file or directory");
  std::error_code ec;
  EXPECT_FALSE(util::read_file(dir.path(), ec).has_value());
  EXPECT_EQ(ec, std::errc::is_a_directory);
}

}  // namespace
