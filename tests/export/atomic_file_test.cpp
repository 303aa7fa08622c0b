// Export files reach the disk whole, readable by the user's other programs, or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "export/writers.hpp"
#include "support/test_support.hpp"
#include "util/fs.hpp"

namespace {

namespace ex = talvora_offline_lib::export_;
namespace fs_testing = talvora_offline_lib::util::fs_testing;
using talvora_test::read_file;
using talvora_test::TempDir;

// Writes small files into a temporary folder and checks three promises of the export writer: how a
// taken name is resolved, which permissions a new file gets, and what remains after a failed step.
// Failures are provoked by arming an error for one step just before the write. After both
// successful and failed writes the folder is searched for names containing ".tmp", so a leftover
// is noticed only if its name carries that text.
bool has_temp_files(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".tmp") != std::string::npos) return true;
  }
  return false;
}

// The mask drops the file type bits that stat reports with the permissions, so the result compares
// directly with values such as 0644.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Sets the umask for the scope of one check.
struct UmaskGuard {
  // The umask belongs to the whole process, and setting it is also how the old value is obtained,
  // so the guard keeps that value to put back.
  explicit UmaskGuard(mode_t mask) : previous(::umask(mask)) {}
  ~UmaskGuard() { ::umask(previous); }
  mode_t previous;
};

constexpr auto kNextFree = talvora_offline_lib::util::TakenName::next_free;
constexpr auto kReplace = talvora_offline_lib::util::TakenName::replace_confirmed;

// A taken name gets the next free " (n)"; only a confirmed replacement writes over the file.
TEST(WriteFileAtomic, KeepsWhatIsThereUnlessReplacingWasConfirmed) {
  TempDir dir;
  const auto target = dir / "talk.txt";
  EXPECT_EQ(ex::write_export_file(target, "old content", kNextFree), target);
  EXPECT_EQ(ex::write_export_file(target, "new", kNextFree), dir / "talk (2).txt");
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(read_file(dir / "talk (2).txt"), "new");
  // Empty content is a valid export: the confirmed replacement leaves a file of zero bytes.
  EXPECT_EQ(ex::write_export_file(target, "", kReplace), target);
  EXPECT_EQ(read_file(target), "");
  EXPECT_FALSE(has_temp_files(dir.path()));
}

TEST(WriteFileAtomic, NewFilesFollowTheUmaskLikeAnyFileTheUserCreates) {
  TempDir dir;
  // Each expected mode is 0666 without the bits of the mask: 0666 less 022 gives 0644, and 0666
  // less 077 gives 0600.
  const std::pair<mode_t, unsigned> cases[] = {{022, 0644}, {002, 0664}, {077, 0600}};
  for (const auto& [mask, expected] : cases) {
    // The mask is printed in decimal, so 022 gives m18.csv. A separate name for each mask means
    // each file is newly created.
    const auto target = dir / ("m" + std::to_string(mask) + ".csv");
    {
      UmaskGuard guard(mask);
      ASSERT_TRUE(ex::write_export_file(target, "x", kNextFree));
    }
    EXPECT_EQ(mode_of(target), expected) << std::oct << mask;
  }
}

TEST(WriteFileAtomic, FailuresNameTheirStepAndKeepTheOldFile) {
  TempDir dir;
  // A bare file name has no folder part, and it is refused instead of landing in the working
  // folder.
  auto bare = ex::write_export_file("talk.txt", "x", kNextFree);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "no parent directory for talk.txt");
  EXPECT_FALSE(std::filesystem::exists("talk.txt"));

  const auto missing = dir / "nope" / "talk.txt";
  auto no_folder = ex::write_export_file(missing, "x", kNextFree);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "create temp file in " + (dir / "nope").string() + ": No such file or directory");

  const auto target = dir / "kept.txt";
  ASSERT_TRUE(ex::write_export_file(target, "old", kNextFree));
  // A failed sync is reported with the same words as a failed write; only the rename has its own,
  // "finalize".
  const std::pair<fs_testing::WriteStep, std::string> steps[] = {
      {fs_testing::WriteStep::write, "write " + target.string() + ": No space left on device"},
      {fs_testing::WriteStep::sync, "write " + target.string() + ": No space left on device"},
      {fs_testing::WriteStep::rename, "finalize " + target.string() + ": No space left on device"},
  };
  for (const auto& [step, expected] : steps) {
    fs_testing::fail_next_write(step, ENOSPC);
    // Replacing is what puts the old file at stake: with kNextFree the write would aim at "kept
    // (2).txt".
    auto failed = ex::write_export_file(target, "new", kReplace);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), expected);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_FALSE(has_temp_files(dir.path()));
  }
}

}  // namespace
