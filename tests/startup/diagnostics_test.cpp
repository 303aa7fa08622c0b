// The diagnostics archive, judged by unzip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "platform/os_info.hpp"
#include "startup/diagnostics.hpp"
#include "startup/headless.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"
#include "util/process.hpp"

namespace {

using namespace talvora_offline_lib;
using talvora_test::read_file;
using talvora_test::TempDir;
using talvora_test::write_file;
namespace fs = std::filesystem;

// If unzip cannot be started, this records a test failure and returns an empty output, so the
// callers carry on with empty text and fail in their own checks.
util::RunOutput unzip(const std::vector<std::string>& args) {
  auto out = util::run({.program = "unzip", .args = args}, {.capture_stdout = true, .capture_stderr = true});
  EXPECT_TRUE(out) << out.error();
  return out ? *out : util::RunOutput{};
}

// Entry names in archive order.
std::vector<std::string> entries(const fs::path& zip) {
  // -Z1 is unzip's listing mode that prints bare names, one per line, without header or totals.
  const auto out = unzip({"-Z1", zip.string()});
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < out.stdout_data.size()) {
    auto end = out.stdout_data.find('\n', start);
    names.push_back(out.stdout_data.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// -p sends only the entry's content to standard output, so the result can be compared with the
// source byte for byte.
std::string entry(const fs::path& zip, const std::string& name) {
  return unzip({"-p", zip.string(), name}).stdout_data;
}

// -t unpacks every entry and checks its CRC, which catches damaged data as well as a broken
// directory.
void expect_valid_zip(const fs::path& zip) {
  const auto test = unzip({"-t", zip.string()});
  EXPECT_TRUE(test.status.success()) << test.stdout_data << test.stderr_data;
}

// The fixed seed gives the same bytes on each run. The repeated line start compresses well while
// the random parts do not. The size is checked before each line, so the result may exceed the
// requested length by part of a line.
std::string noisy_log(std::size_t bytes) {
  std::mt19937 rng(7);
  std::string out;
  while (out.size() < bytes) {
    out += "2026-12-15T10:00:00.000000Z  INFO talvora_offline_lib::jobs: job queued n=";
    out += std::to_string(rng());
    out += static_cast<char>(rng() & 0xFF);  // not text: copied byte for byte all the same
    out += '\n';
  }
  return out;
}

TEST(ExportDiagnostics, ArchiveHoldsSystemInfoAndEveryLogFile) {
  TempDir tmp;
  const fs::path logs = tmp / "logs";
  fs::create_directories(logs / "old");
  const std::string day1 = noisy_log(300'000), day2 = "one line\n", outside = "linked content\n";
  write_file(logs / "talvora.log.2026-12-14", day1);
  write_file(logs / "talvora.log.2026-12-15", day2);
  write_file(tmp / "elsewhere.log", outside);
  fs::create_symlink(tmp / "elsewhere.log", logs / "linked.log");  // copied under the link's name
  // The target does not exist, so this link has no content to copy and must be left out without
  // failing the export.
  fs::create_symlink(tmp / "gone.log", logs / "dangling.log");
  write_file(logs / "old" / "talvora.log.2025-01-01", "in a sub-folder");
  // The byte 0xFF never occurs in UTF-8, so this file has no valid entry name and is skipped.
  write_file(logs / "bad\xFF.log", "name is not UTF-8");
  const fs::path dest = tmp / "diagnostics.zip";
  // Far larger than the new archive, so the size check below would fail if any of this content
  // survived.
  write_file(dest, std::string(2'000'000, 'x'));  // replaced, as the save dialog confirmed

  const auto archive = startup::export_diagnostics(dest, util::TakenName::replace_confirmed, logs);
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->path, dest);
  const auto size = archive->size;
  EXPECT_EQ(size, fs::file_size(dest));
  expect_valid_zip(dest);

  const auto names = entries(dest);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "system_info.txt");
  // Compared as a set because only the first entry's place is fixed. The sub-folder, the dangling
  // link and the file with the undecodable name are absent.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"system_info.txt", "logs/talvora.log.2026-12-14", "logs/talvora.log.2026-12-15",
                                   "logs/linked.log"}));
  EXPECT_EQ(entry(dest, "logs/talvora.log.2026-12-14"), day1);
  EXPECT_EQ(entry(dest, "logs/talvora.log.2026-12-15"), day2);
  EXPECT_EQ(entry(dest, "logs/linked.log"), outside);
  // The whole archive is smaller than this one log, which is possible only if the entries are
  // compressed.
  EXPECT_LT(size, day1.size());  // deflated

  const auto info = entry(dest, "system_info.txt");
  EXPECT_TRUE(info.starts_with("Talvora Morvane — Diagnostics\nGenerated: ")) << info;
  EXPECT_NE(info.find("\nArch: " + std::string(platform::build_architecture()) + "\n"), std::string::npos) << info;
  EXPECT_TRUE(info.ends_with("\nfile paths, model names, and short transcript snippets.\n")) << info;
}

TEST(ExportDiagnostics, WithoutLogFolderOnlySystemInfo) {
  TempDir tmp;
  // A path that is missing and a path that is a regular file are both taken as having no logs, not
  // as an error.
  for (const fs::path& logs : {tmp / "missing", tmp / "a-file"}) {
    write_file(tmp / "a-file", "not a folder");
    const fs::path dest = tmp / "out.zip";
    // With next_free, an archive left from the first pass would send the second to "out (2).zip",
    // and the checks on dest would look at the old file.
    fs::remove(dest);
    const auto archive = startup::export_diagnostics(dest, util::TakenName::next_free, logs);
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(archive->size, fs::file_size(dest));
    expect_valid_zip(dest);
    EXPECT_EQ(entries(dest), std::vector<std::string>{"system_info.txt"});
  }
}

// The destination lies in the very folder being collected. Neither the archive nor its temporary
// file may turn up among the entries, while the real log still does.
TEST(ExportDiagnostics, ArchiveWrittenIntoTheLogFolderLeavesItselfOut) {
  TempDir tmp;
  write_file(tmp / "talvora.log.2026-12-15", "a line\n");
  const fs::path dest = tmp / "diagnostics.zip";
  const auto archive = startup::export_diagnostics(dest, util::TakenName::next_free, tmp.path());
  ASSERT_TRUE(archive) << archive.error();
  expect_valid_zip(dest);
  EXPECT_EQ(entries(dest), (std::vector<std::string>{"system_info.txt", "logs/talvora.log.2026-12-15"}));
}

TEST(ExportDiagnostics, DestinationInAMissingFolderFailsAndWritesNothing) {
  TempDir tmp;
  const fs::path dest = tmp / "no-such-folder" / "out.zip";
  const auto archive = startup::export_diagnostics(dest, util::TakenName::next_free, tmp.path());
  ASSERT_FALSE(archive);
  // The message names the destination the user chose, not the temporary file that could not be
  // created.
  EXPECT_EQ(archive.error(), "create " + dest.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(tmp / "no-such-folder"));
}

// The archive goes to a temporary file beside the destination and is published there. Whatever is
// at the name stays unless the save dialog's confirmed choice replaces a regular file: a link (and
// its target), a folder, a relative path are refused then, and passed over for a free name
// otherwise.
TEST(ExportDiagnostics, ReplacesOnlyAConfirmedRegularFile) {
  TempDir tmp;
  const fs::path victim = tmp / "victim.conf";
  write_file(victim, "keep me\n");
  fs::create_symlink(victim, tmp / "link.zip");
  fs::create_directory(tmp / "folder.zip");
  write_file(tmp / "old.zip", "the user's");
  const struct {
    fs::path dest;
    util::TakenName taken;
    std::string error;  // empty: written at `written`
    fs::path written;
  } cases[] = {
      {"relative.zip",
       util::TakenName::replace_confirmed,
       "diagnostics file must be an absolute path: relative.zip",
       {}},
      {"relative.zip", util::TakenName::next_free, "diagnostics file must be an absolute path: relative.zip", {}},
      {tmp / "link.zip",
       util::TakenName::replace_confirmed,
       "diagnostics file " + (tmp / "link.zip").string() + " is a symbolic link; choose another name",
       {}},
      {tmp / "folder.zip",
       util::TakenName::replace_confirmed,
       "diagnostics file " + (tmp / "folder.zip").string() + " is not a regular file",
       {}},
      {tmp / "link.zip", util::TakenName::next_free, "", tmp / "link (2).zip"},
      {tmp / "folder.zip", util::TakenName::next_free, "", tmp / "folder (2).zip"},
      {tmp / "old.zip", util::TakenName::next_free, "", tmp / "old (2).zip"},
  };
  {
    // Makes relative names resolve inside the temporary folder while the block runs, so the later
    // check for relative.zip looks where a wrongly accepted path would have been written.
    talvora_test::InWorkingFolder here(tmp.path());
    for (const auto& c : cases) {
      const auto archive = startup::export_diagnostics(c.dest, c.taken, tmp / "no-logs");
      if (!c.error.empty()) {
        ASSERT_FALSE(archive) << c.dest;
        EXPECT_EQ(archive.error(), c.error);
        continue;
      }
      ASSERT_TRUE(archive) << archive.error();
      // The returned path is the name really used, which with next_free differs from the requested
      // one when that is taken.
      EXPECT_EQ(archive->path, c.written);
      expect_valid_zip(c.written);
    }
  }
  // The file behind link.zip must be unchanged, which shows that nothing was written through the
  // link.
  EXPECT_EQ(read_file(victim), "keep me\n");
  EXPECT_TRUE(fs::is_symlink(tmp / "link.zip"));
  EXPECT_TRUE(fs::is_directory(tmp / "folder.zip"));
  EXPECT_EQ(read_file(tmp / "old.zip"), "the user's");
  EXPECT_FALSE(fs::exists(tmp / "relative.zip"));

  // A confirmed replacement of a regular file is whole, with no temporary file left beside it.
  ASSERT_TRUE(startup::export_diagnostics(tmp / "old.zip", util::TakenName::replace_confirmed, tmp / "no-logs"));
  expect_valid_zip(tmp / "old.zip");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Three new archives from the next_free rows and nothing else has been added. "folder (2).zip"
  // sorts before "folder.zip" because a space comes before a dot.
  EXPECT_EQ(names, (std::vector<std::string>{"folder (2).zip", "folder.zip", "link (2).zip", "link.zip", "old (2).zip",
                                             "old.zip", "victim.conf"}));
}

// The answer names the file written: the chosen one, a free " (n)" beside a file that is there, or
// the chosen one again when the save dialog confirmed replacing it.
TEST(ExportDiagnostics, CommandAnswersWhereTheArchiveWentAndRefusesAMissingDest) {
  TempDir tmp;
  // Set before the start so that the command finds its logs under this folder and not the real
  // user's. The guard stays in scope for the whole test.
  talvora_test::EnvGuard env("XDG_STATE_HOME", (tmp / "state").string());
  const fs::path logs = tmp / "state" / "com.talvora.offline" / "logs";
  fs::create_directories(logs);
  write_file(logs / "talvora.log.2026-12-15", "a line\n");

  auto app = startup::headless_start({.data_dir = tmp / "data", .start_background_tasks = false});
  ASSERT_TRUE(app) << app.error();
  const app::CommandTable& table = *app->state().commands;

  const fs::path dest = tmp / "out.zip";
  // The command receives its arguments as JSON text, the same form for each call below.
  const auto answer = table.call(app->state(), "export_diagnostics", nlohmann::json{{"dest", dest.string()}}.dump());
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_EQ(*answer, (nlohmann::ordered_json{{"path", dest.string()}, {"size", fs::file_size(dest)}}));
  EXPECT_EQ(entries(dest), (std::vector<std::string>{"system_info.txt", "logs/talvora.log.2026-12-15"}));
  // The same request again: without replace_existing the first archive is kept and the next free
  // name is used.
  const auto beside = table.call(app->state(), "export_diagnostics", nlohmann::json{{"dest", dest.string()}}.dump());
  ASSERT_TRUE(beside) << beside.error().dump();
  EXPECT_EQ((*beside)["path"], (tmp / "out (2).zip").string());
  const auto replaced = table.call(app->state(), "export_diagnostics",
                                   nlohmann::json{{"dest", dest.string()}, {"replace_existing", true}}.dump());
  ASSERT_TRUE(replaced) << replaced.error().dump();
  EXPECT_EQ((*replaced)["path"], dest.string());

  // An absent key is refused while the arguments are read, before any export starts.
  const auto missing = table.call(app->state(), "export_diagnostics", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `dest` for command `export_diagnostics`: command export_diagnostics "
                             "missing required key dest");
  const auto failed = table.call(app->state(), "export_diagnostics", R"({"dest":"/no/such/folder/x.zip"})");
  ASSERT_FALSE(failed);
  // A failed export reaches the caller with the exporter's own message and no prefix from the
  // command layer.
  EXPECT_EQ(failed.error(), "create /no/such/folder/x.zip: No such file or directory");
}

TEST(SystemInfoText, LinesAndBlankLinesAreExact) {
  const platform::OsInfo os{.name = "Linux",
                            .version = "Debian GNU/Linux 12 (bookworm)",
                            .kernel_release = "6.1.0-18-amd64",
                            .cpu_count = 8,
                            .total_memory_bytes = 1ull << 34};
  // The time falls on a whole second, so no fraction is printed. 1ull << 34 bytes is 16 times 2^30
  // and gives "16.0 GiB".
  EXPECT_EQ(startup::system_info_text(os, "x86_64", util::from_unix_ms(1797328805000)),
            "Talvora Morvane — Diagnostics\n"
            "Generated: 2026-12-15T10:00:05+00:00\n"
            "App version: " TALVORA_VERSION "\n"
            "App identifier: com.talvora.offline\n"
            "\n"
            "OS: Linux Debian GNU/Linux 12 (bookworm)\n"
            "Kernel: 6.1.0-18-amd64\n"
            "Arch: x86_64\n"
            "CPUs: 8\n"
            "Total memory: 16.0 GiB\n"
            "\n"
            "Review this archive before sharing — log lines may contain\n"
            "file paths, model names, and short transcript snippets.\n");

  // 250 ms past a second: three digits of fraction, and always the +00:00 offset.
  const auto text = startup::system_info_text(os, "x86_64", util::from_unix_ms(1797328805250));
  EXPECT_NE(text.find("\nGenerated: 2026-12-15T10:00:05.250+00:00\n"), std::string::npos) << text;
}

TEST(SystemInfoText, MemoryIsWrittenInGibWithOneDecimal) {
  // Values are rounded, not cut off: 8547123200 bytes is about 7.96 GiB and gives "8.0", while
  // 16694001664 is about 15.55 and, being just under 15.55, gives "15.5".
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {1ull << 34, "16.0"}, {24ull << 30, "24.0"}, {16'694'001'664ull, "15.5"}, {8'547'123'200ull, "8.0"}, {0, "0.0"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(startup::format_gib(bytes), text) << bytes;
}

TEST(OsInfo, VersionFromOsReleaseAndLiveValues) {
  // PRETTY_NAME wins over VERSION_ID when both are there, and the quotes around the value are
  // removed.
  EXPECT_EQ(platform::os_release_version("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                         "VERSION_ID=\"12\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  // Without PRETTY_NAME the version falls back to VERSION_ID, here in single quotes. With neither,
  // the answer is an empty string and not an error.
  EXPECT_EQ(platform::os_release_version("ID=arch\nVERSION_ID='2024.01'\n"), "2024.01");
  EXPECT_EQ(platform::os_release_version("ID=unknown\n"), "");

  // These values depend on the machine running the test, so apart from the system's name they are
  // only checked for being present.
  const auto live = platform::read_os_info();
  EXPECT_EQ(live.name, "Linux");
  EXPECT_FALSE(live.kernel_release.empty());
  EXPECT_GT(live.cpu_count, 0u);
  EXPECT_GT(live.total_memory_bytes, 0u);
  EXPECT_NE(platform::build_architecture(), "unknown");
}

}  // namespace
