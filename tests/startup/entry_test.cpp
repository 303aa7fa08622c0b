#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "test_paths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "startup/entry.hpp"
#include "support/forked.hpp"
#include "support/test_support.hpp"
#include "util/panic.hpp"

namespace {

namespace startup = talvora_offline_lib::startup;

bool is_dev_null(int fd) {
  struct stat st {}, null_st {};
  return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null_st) == 0 && S_ISCHR(st.st_mode) &&
         st.st_rdev == null_st.st_rdev;
}

TEST(ProcessPreparation, ReopensClosedStandardDescriptorsOnDevNull) {
  const auto child = talvora_test::run_forked([] {
    ::close(0);
    ::close(1);
    ::close(2);
    startup::prepare_process();
    int failures = 0;
    for (int fd = 0; fd <= 2; ++fd) failures += !is_dev_null(fd) || (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR;
    // A later open no longer lands on a standard descriptor.
    const int next = ::open("/dev/null", O_RDONLY);
    ::_exit(failures + (next < 3 ? 10 : 0));
  });
  EXPECT_EQ(child.exit_code(), 0);
}

TEST(ProcessPreparation, LeavesOpenDescriptorsAloneAndNamesTheThread) {
  const auto child = talvora_test::run_forked([] {
    ::close(1);  // only stdout closed: stdin and stderr stay what they were
    startup::prepare_process();
    const bool ok = is_dev_null(1) && !is_dev_null(2) &&
                    talvora_offline_lib::util::current_thread_name() == "main";
    ::_exit(ok ? 0 : 1);
  });
  EXPECT_EQ(child.exit_code(), 0);
}

TEST(ProcessPreparation, AClosedPipeIsAWriteErrorNotADeath) {
  const auto child = talvora_test::run_forked([] {
    startup::prepare_process();
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(2);
    ::close(fds[0]);
    const ssize_t n = ::write(fds[1], "x", 1);
    ::_exit(n == -1 && errno == EPIPE ? 0 : 1);
  });
  EXPECT_TRUE(child.exited()) << "killed by signal " << child.signal();
  EXPECT_EQ(child.exit_code(), 0);
}

// The MCP server serves its standard input (here /dev/null): at the end of the input it ends with 0,
// having written nothing and, like every server mode, left logging alone. It wins over the
// native-messaging host.
TEST(Executable, McpModeServesUntilTheEndOfItsInput) {
  const std::vector<std::vector<std::string>> cases = {{"--mcp"}, {"--native-messaging-host", "chrome", "--mcp"}};
  for (const auto& args : cases) {
    talvora_test::TempDir state;
    std::vector<std::string> argv = {TALVORA_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = talvora_test::run_program(TALVORA_EXE, argv, {{"XDG_STATE_HOME", state.path().string()}});
    EXPECT_EQ(r.exit_code(), 0) << args[0];
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(state.path())) << "a server mode started logging";
  }
}

}  // namespace
