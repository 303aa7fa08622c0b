// Crash-safe whole-file writes and reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "support/test_support.hpp"
#include "util/fs.hpp"
#include "util/user_file.hpp"

namespace util = talvora_offline_lib::util;
namespace fs = std::filesystem;
using util::fs_testing::WriteStep;

namespace {

// Exercises whole-file writes, reads and the publishing of user files in real temporary folders,
// checking after a call both its result or error and what is left on disk. Failures are forced
// through util::fs_testing: fail_next_write arms one failure for the next write, and
// publish_without limits the ways a name may be taken until it is set back, so both have to be set
// before the call under test. A table of occupants feeds the tests of names already in use. Folder
// listings are sorted because directory iteration has no fixed order, and they are what shows up
// leftovers.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Drops the file type bits of st_mode and keeps the permission, set-id and sticky bits, so a
// regular file's mode can be compared directly with a number such as 0640.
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
  // Open, write and sync failures share the wording "write <temporary>"; only a failed rename says
  // "rename", so each step is paired with the prefix it must produce.
  const std::pair<WriteStep, const char*> steps[] = {
      {WriteStep::open, "write "}, {WriteStep::write, "write "}, {WriteStep::sync, "write "}, {WriteStep::rename, "rename "}};
  for (auto [step, prefix] : steps) {
    // A fresh folder for each step keeps a leftover of one round from showing up in the listing of
    // the next.
    talvora_test::TempDir dir;
    auto target = dir / "data.json";
    talvora_test::write_file(target, "old");
    util::fs_testing::fail_next_write(step, ENOSPC);
    auto r = util::atomic_write(target, "new");
    ASSERT_FALSE(r.has_value()) << prefix;
    // The temporary is named after the target plus a dot and contains ".partial". What stands
    // between is not fixed, so the message is checked in pieces instead of as a whole.
    EXPECT_TRUE(r.error().starts_with(prefix + (dir / "data.json.").string())) << r.error();
    EXPECT_NE(r.error().find(".partial"), std::string::npos) << r.error();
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
  // A stale temporary of 1000 bytes with mode 0666 stands in the way. Without truncation the
  // target would read "{}" followed by 998 x's, and without setting the mode again it would come
  // out as 0666 instead of 0600.
  talvora_test::write_file(temp, std::string(1000, 'x'));
  ::chmod(temp.c_str(), 0666);
  ASSERT_TRUE(util::atomic_write_via(target, temp, "{}").has_value());
  EXPECT_EQ(talvora_test::read_file(target), "{}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(temp));

  util::fs_testing::fail_next_write(WriteStep::write, EIO);
  // With a fixed temporary name the whole message is predictable, so it is compared in full.
  EXPECT_EQ(util::atomic_write_via(target, temp, "[]").error(), "write " + temp.string() + ": Input/output error");
  EXPECT_EQ(talvora_test::read_file(target), "{}");
}

TEST(AtomicWrite, RealFailuresReportTheSystemError) {
  talvora_test::TempDir dir;
  // A folder where the file should be: the rename cannot replace it.
  fs::create_directory(dir / "settings.json");
  auto r = util::atomic_write_via(dir / "settings.json", dir / "settings.json.tmp", "{}");
  // rename() refuses to put a file over a folder with EISDIR. By then the temporary has been
  // written, so its removal is checked as well.
  EXPECT_EQ(r.error(), "rename " + (dir / "settings.json.tmp").string() + " -> " + (dir / "settings.json").string() +
                           ": Is a directory");
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  // A folder that does not exist.
  EXPECT_TRUE(util::atomic_write(dir / "missing" / "f", "x").error().ends_with(": No such file or directory"));
  // A symbolic link planted at the temporary name is not followed.
  talvora_test::write_file(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "f.tmp");
  // Following the link would open victim and write "x" into it, so the call has to fail before any
  // byte is written.
  EXPECT_FALSE(util::atomic_write_via(dir / "f", dir / "f.tmp", "x").has_value());
  EXPECT_EQ(talvora_test::read_file(dir / "victim"), "keep");
}

TEST(ReadFile, ContentOrErrorText) {
  talvora_test::TempDir dir;
  // The low byte of i * 7 runs through all 256 byte values, zero included, and begins with a zero.
  // A reader that stopped at a NUL or lost part of a long file would give a different string.
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  talvora_test::write_file(dir / "big", big);
  EXPECT_EQ(util::read_file(dir / "big").value(), big);
  EXPECT_EQ(util::read_file(dir / "none").error(), "read " + (dir / "none").string() + ": No such file or directory");
  std::error_code ec;
  // The overload with an error_code reports the cause there instead of as text. On Linux a folder
  // can be opened read-only, and it is read() that answers EISDIR.
  EXPECT_FALSE(util::read_file(dir.path(), ec).has_value());
  EXPECT_EQ(ec, std::errc::is_a_directory);
}

}  // namespace

namespace new_files {

// The ways a name can be taken, each judged after the write by whether it still stands.
struct Occupant {
  // Serves as failure message and as folder name in occupied_folder, so labels must differ from
  // each other. ConfirmedReplace also picks its one success case by the label "file".
  const char* label;
  std::function<void(const fs::path&)> place;
  // For the plain file the content counts, for the others the kind of entry. The dangling link
  // also requires that its target was not created, which a write through the link would do.
  std::function<bool(const fs::path&)> still_there;
};

// The link case captures its own copy of victim, so the table may outlive the argument. The caller
// has to create the victim file as well, or "link" would be a second dangling link.
std::vector<Occupant> occupants(const fs::path& victim) {
  return {
      {"file", [](const fs::path& p) { talvora_test::write_file(p, "mine"); },
       [](const fs::path& p) { return talvora_test::read_file(p) == "mine"; }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); },
       [](const fs::path& p) { return fs::is_directory(p); }},
      {"link", [victim](const fs::path& p) { fs::create_symlink(victim, p); },
       [](const fs::path& p) { return fs::is_symlink(p); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "made-elsewhere", p); },
       [](const fs::path& p) { return fs::is_symlink(p) && !fs::exists(p.parent_path() / "made-elsewhere"); }},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const fs::path& p) { return fs::is_fifo(p); }},
  };
}

// A folder of its own under `dir` with `o` standing at "out.zip" in it.
fs::path occupied_folder(const fs::path& dir, const Occupant& o) {
  // With a folder per label, each occupant meets an empty listing and the numbering starts again
  // at 2.
  const fs::path folder = dir / o.label;
  fs::create_directory(folder);
  o.place(folder / "out.zip");
  return folder;
}

// Every way of taking a name (rename without replace, hard link, exclusive placeholder) is run, as a
// file system without the first or the first two would leave it.
class NewFiles : public ::testing::TestWithParam<int> {
 protected:
  // The setting is not bound to the fixture object, so TearDown has to put back 0; otherwise the
  // last parameter would carry over into later tests.
  void SetUp() override { util::fs_testing::publish_without(GetParam()); }
  void TearDown() override { util::fs_testing::publish_without(0); }
};

// Number 1 leaves the name as it is, so the first numbered name carries a 2. Only the last dot
// counts, as in "a.b (12).docx", and a leading dot starts no extension: ".env" becomes ".env (2)".
TEST(NumberedFileName, TheNumberGoesBeforeTheLastExtension) {
  const std::tuple<const char*, int, const char*> cases[] = {
      {"talk.txt", 1, "talk.txt"}, {"talk.txt", 2, "talk (2).txt"}, {"a.b.docx", 12, "a.b (12).docx"},
      {"notes", 3, "notes (3)"},   {".env", 2, ".env (2)"},         {"x_code-table.csv", 2, "x_code-table (2).csv"},
  };
  for (const auto& [name, n, expected] : cases) EXPECT_EQ(util::numbered_file_name(name, n), expected) << name << n;
}

// Writers racing on one name at once all get a file of their own with their own bytes.
TEST_P(NewFiles, WritersRacingOnOneNameEachGetTheirOwnFile) {
  talvora_test::TempDir dir;
  constexpr int kWriters = 12;
  // Holds the threads back until all 12 have arrived, so that their writes overlap; otherwise
  // early ones could be done before the last one starts.
  std::latch start(kWriters);
  // Sized before the threads start. Each thread touches only its own element and the elements are
  // read after the joins, so no lock is needed; an element left empty means a failed write.
  std::vector<std::optional<fs::path>> written(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto r = util::write_user_file(dir / "talk.txt", "writer " + std::to_string(i), util::TakenName::next_free);
      if (r) written[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> names;
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_TRUE(written[i]) << i;
    EXPECT_EQ(talvora_test::read_file(*written[i]), "writer " + std::to_string(i));
    names.insert(written[i]->filename().string());
  }
  // Which writer gets which number is open, so the names are compared as a set: "talk.txt" and
  // "talk (2).txt" to "talk (12).txt", without a gap.
  std::set<std::string> expected{"talk.txt"};
  for (int n = 2; n <= kWriters; ++n) expected.insert("talk (" + std::to_string(n) + ").txt");
  EXPECT_EQ(names, expected);
  // The set holds only names the writers reported; the count of 12 in the folder also rules out a
  // forgotten temporary or placeholder.
  EXPECT_EQ(names_in(dir.path()).size(), static_cast<std::size_t>(kWriters));
}

// Whatever stands under the name stays as it was, a link's target included.
TEST_P(NewFiles, ANameInUseIsPassedOverAndWhatHoldsItStays) {
  talvora_test::TempDir dir;
  const fs::path victim = dir / "victim.conf";
  talvora_test::write_file(victim, "keep me");
  for (const Occupant& o : occupants(victim)) {
    const fs::path folder = occupied_folder(dir.path(), o);
    auto r = util::write_user_file(folder / "out.zip", "new", util::TakenName::next_free);
    ASSERT_TRUE(r) << o.label;
    EXPECT_EQ(*r, folder / "out (2).zip") << o.label;
    EXPECT_EQ(talvora_test::read_file(*r), "new");
    EXPECT_TRUE(o.still_there(folder / "out.zip")) << o.label;
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"out (2).zip", "out.zip"})) << o.label;
  }
  EXPECT_EQ(talvora_test::read_file(victim), "keep me");
}

// Files that share a number move on together: a try whose second name is taken gives its first
// back, and the next try takes both.
TEST_P(NewFiles, FilesThatShareANumberTakeTheFirstTryFreeForAll) {
  talvora_test::TempDir dir;
  // Try 1 fails on "talk.txt", try 2 on this file, and try 3 is the first with both names free.
  talvora_test::write_file(dir / "talk (2)_code-table.csv", "someone's");
  talvora_test::write_file(dir / "talk.txt", "older");
  const std::string_view contents[] = {"export", "table"};
  // Gives the names for try n, one for each entry of contents and in the same order. Try 1 has no
  // number in its stem.
  const auto names = [](int n) {
    const std::string stem = n == 1 ? "talk" : "talk (" + std::to_string(n) + ")";
    return std::vector<std::string>{stem + ".txt", stem + "_code-table.csv"};
  };
  auto r = util::write_new_user_files(dir.path(), contents, names);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<fs::path>{dir / "talk (3).txt", dir / "talk (3)_code-table.csv"}));
  EXPECT_EQ(talvora_test::read_file(dir / "talk (3).txt"), "export");
  EXPECT_EQ(talvora_test::read_file(dir / "talk (3)_code-table.csv"), "table");
  EXPECT_EQ(talvora_test::read_file(dir / "talk (2)_code-table.csv"), "someone's");
  EXPECT_EQ(talvora_test::read_file(dir / "talk.txt"), "older");
  // "talk (2).txt" was free during try 2, so its absence here shows that a name taken in a failed
  // try is given back.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"talk (2)_code-table.csv", "talk (3).txt",
                                                            "talk (3)_code-table.csv", "talk.txt"}));
}

// 0 leaves all three ways open, 1 takes away the first and 2 the first two, so that the exclusive
// placeholder has to do the work alone.
INSTANTIATE_TEST_SUITE_P(EveryWayOfTakingAName, NewFiles, ::testing::Values(0, 1, 2));

// A save dialog's confirmed choice replaces a regular file and nothing else: a link (with its
// target), a folder or a pipe there is refused and stays.
TEST(ConfirmedReplace, ReplacesOnlyARegularFile) {
  talvora_test::TempDir dir;
  const fs::path victim = dir / "victim.conf";
  talvora_test::write_file(victim, "keep me");
  for (const Occupant& o : occupants(victim)) {
    const fs::path folder = occupied_folder(dir.path(), o);
    auto r = util::write_user_file(folder / "out.zip", "new", util::TakenName::replace_confirmed);
    // label is a const char*, and a plain == would compare addresses instead of text.
    if (std::string_view(o.label) == "file") {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, folder / "out.zip");
      EXPECT_EQ(talvora_test::read_file(folder / "out.zip"), "new");
    } else {
      ASSERT_FALSE(r) << o.label;
      // The refusal comes at the step that takes the name. The listing below then shows that the
      // temporary went with it.
      EXPECT_EQ(r.error().step, WriteStep::rename);
      EXPECT_TRUE(o.still_there(folder / "out.zip")) << o.label;
    }
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"out.zip"}) << o.label;
  }
  EXPECT_EQ(talvora_test::read_file(victim), "keep me");

  // The streaming form says why in words.
  fs::create_symlink(victim, dir / "link.talvora");
  auto temp = util::TempFile::create(dir.path(), "link.talvora");
  ASSERT_TRUE(temp);
  // Kept for the check after publish. temp is still alive at that point, so the removal must be
  // the work of publish and not of the destructor.
  const fs::path temp_path = temp->path();
  EXPECT_EQ(temp->publish(dir / "link.talvora", util::TakenName::replace_confirmed).error(),
            (dir / "link.talvora").string() + " is a symbolic link; choose another name");
  EXPECT_FALSE(fs::exists(temp_path));
  EXPECT_TRUE(fs::is_symlink(dir / "link.talvora"));
}

// A publication that cannot happen removes its temporary files and leaves nothing published.
TEST(NewFilesFailure, NothingIsLeftBehind) {
  talvora_test::TempDir dir;
  // The folder "gone" does not exist, so the failure already comes at opening the temporary. That
  // no folder is created either shows in the is_empty check further down.
  auto missing = util::write_user_file(dir / "gone" / "a.txt", "x", util::TakenName::next_free);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, WriteStep::open);

  const std::string_view contents[] = {"one", "two"};
  // One failure while taking names has to undo the whole pair: neither a temporary nor a published
  // "a.txt" or "b.txt" may remain.
  util::fs_testing::fail_next_write(WriteStep::rename, ENOSPC);
  auto failed = util::write_new_user_files(dir.path(), contents, [](int n) {
    return std::vector<std::string>{util::numbered_file_name("a.txt", n), util::numbered_file_name("b.txt", n)};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error, ENOSPC);
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A name the file system could not hold is shortened, its extension kept.
  auto too_long = util::write_user_file(dir / (std::string(300, 'a') + ".txt"), "x", util::TakenName::next_free);
  ASSERT_TRUE(too_long);
  // The usual limit for a Linux file name is 255 bytes: 251 from the stem and 4 for ".txt". The
  // cut falls in the stem, so the extension survives.
  EXPECT_EQ(too_long->filename().string(), std::string(251, 'a') + ".txt");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{std::string(251, 'a') + ".txt"});
}

}  // namespace new_files
