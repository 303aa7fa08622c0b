// The door for new files in folders that are not ours alone: names that fit, one temporary scheme,
// and sweeps that take only what no writer holds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "util/user_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace util = talvora_offline_lib::util;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(UserFileNames, LongNamesAreShortenedWithTheirExtensionKept) {
  const std::string e_acute = "\xC3\xA9";  // two bytes
  std::string accented;
  for (int i = 0; i < 130; ++i) accented += e_acute;
  struct Case {
    std::string name;
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"talk.txt", 255, "talk.txt"},
      {std::string(300, 'a') + ".txt", 255, std::string(251, 'a') + ".txt"},
      {std::string(300, 'a'), 255, std::string(255, 'a')},
      // A cut never splits a character.
      {accented + ".md", 100, accented.substr(0, 96) + ".md"},
      {accented + ".md", 101, accented.substr(0, 98) + ".md"},
      // Something after the last dot that is no extension (too long) is cut like the rest.
      {"a." + std::string(300, 'b'), 20, "a." + std::string(18, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    EXPECT_EQ(util::fit_file_name(c.name, c.max), c.want);
  }
  // A numbered name keeps its number and extension whatever the length.
  const std::string numbered = util::numbered_file_name(std::string(260, 'x') + ".docx", 12);
  EXPECT_EQ(numbered.size(), 255u);
  EXPECT_TRUE(numbered.ends_with("x (12).docx")) << numbered;
  EXPECT_EQ(util::numbered_stem("notes", 3, 4), "notes (3)");
}

// Every name the file system takes can be written through the door, its temporary name included.
TEST(UserFileNames, NamesUpToTheFileSystemsLimitPublish) {
  talvora_test::TempDir dir;
  for (std::size_t length = 240; length <= 255; ++length) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 4, 'm') + ".wav";
    auto temp = util::TempFile::create(dir.path(), name);
    ASSERT_TRUE(temp) << temp.error();
    EXPECT_LE(temp->path().filename().string().size(), 255u);
    EXPECT_TRUE(util::is_temp_name(temp->path().filename().string()));
    ASSERT_EQ(::write(temp->fd(), "x", 1), 1);
    auto published = temp->publish(dir / name, util::TakenName::next_free);
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(published->filename().string(), name);
  }
  EXPECT_EQ(names_in(dir.path()).size(), 16u);
}

TEST(UserFileNames, TemporaryNamesCarryTheirWriter) {
  const std::string mine = "talk.txt." + std::to_string(::getpid()) + "-0123abcd.partial";
  EXPECT_EQ(util::temp_name_owner(mine), ::getpid());
  for (const std::string other : {"talk.txt.partial", "talk.talvora.0123abcd.partial", "talk.txt.12-0123ABCD.partial",
                                  ".12-0123abcd.partial", "talk.txt.x-0123abcd.partial", "talk.txt.12-0123abcd.tmp"}) {
    EXPECT_FALSE(util::is_temp_name(other)) << other;
  }
}

// A sweep takes a temporary file only when no writer holds it, and in a folder that is not ours
// alone only one of this process: another process's file in progress, or one it left, stays.
TEST(UserFileSweep, TakesOnlyWhatNoWriterHolds) {
  talvora_test::TempDir dir;
  const auto make = [&](const std::string& name) {
    talvora_test::write_file(dir / name, "bytes");
    return name;
  };
  const std::string pid = std::to_string(::getpid());
  const std::string mine_left = make("left.txt." + pid + "-0000aaaa.partial");
  const std::string other_left = make("gone.txt.1-0000bbbb.partial");
  const std::string older_scheme = make("week.talvora.0123abcd.partial");
  const std::string users_own = make("notes.partial");
  auto mine_writing = util::TempFile::create(dir.path(), "writing.txt");
  ASSERT_TRUE(mine_writing) << mine_writing.error();
  const std::string mine_writing_name = mine_writing->path().filename().string();

  // Another process writing its own temporary file, held as the door holds it.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  const std::string held_name = "big.morvane." + std::to_string(child == 0 ? ::getpid() : child) + "-0000cccc.partial";
  if (child == 0) {
    const int fd = ::open((dir / held_name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    (void)::read(done[0], &c, 1);
    ::_exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');

  EXPECT_EQ(util::remove_temp_leftovers(dir.path(), util::Leftovers::of_this_process), 1u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{other_left, older_scheme, users_own, mine_writing_name,
                                                         held_name}));
  // In a folder of our own, what a writer gone since left goes too; what is held still stays.
  EXPECT_EQ(util::remove_temp_leftovers(dir.path(), util::Leftovers::of_gone_writers), 1u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{older_scheme, users_own, mine_writing_name, held_name}));

  // Held means held: taking over for resuming passes the file of a live writer by.
  EXPECT_FALSE(util::TempFile::take_over(dir.path(), "big.morvane").has_value());

  char c = 'x';
  ASSERT_EQ(::write(done[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  // Its writer has gone: now it can be taken over.
  auto taken = util::TempFile::take_over(dir.path(), "big.morvane");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->path().filename().string(), held_name);
}

}  // namespace
