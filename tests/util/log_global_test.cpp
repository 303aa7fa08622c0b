// The process-wide logger and the panic capture, each in a child process: both are installed once per
// process and panics end it.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/forked.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"

namespace {

namespace log = talvora_offline_lib::log;
namespace util = talvora_offline_lib::util;
using talvora_test::TempDir;

// The one log file in the folder (its name is today's UTC date).
std::string only_log_file(const std::filesystem::path& dir) {
  std::string text;
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_TRUE(e.path().filename().string().starts_with("talvora.log.20")) << e.path();
    text = talvora_test::read_file(e.path());
    ++count;
  }
  EXPECT_EQ(count, 1);
  return text;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(GlobalLogger, DefaultOptionsFollowTheEnvironment) {
  TempDir tmp;
  const auto child = talvora_test::run_forked([&] {
    ::setenv("XDG_STATE_HOME", tmp.path().c_str(), 1);
    ::unsetenv("TALVORA_LOG");
    ::setenv("NO_COLOR", "1", 1);
    log::init_logging();
    log::init_logging();  // a second call changes nothing
    TLOG_DEBUG("talvora_offline_lib::pipeline", "pipeline detail", {"chunk", 7});
    TLOG_DEBUG("hyper", "library detail");
    TLOG_INFO("talvora_offline_lib::onnx", "ort chatter");
    log::emit(log::Level::debug, "talvora_offline_lib::onnx", "ort chatter from a callback");
    TLOG_WARN("talvora_offline_lib::onnx", "ort warning");
    log::flush();
  });
  ASSERT_EQ(child.exit_code(), 0) << child.err;

  const std::string file = only_log_file(tmp.path() / "com.talvora.offline" / "logs");
  EXPECT_TRUE(contains(file, "DEBUG talvora_offline_lib::pipeline: pipeline detail chunk=7\n"));
  EXPECT_TRUE(contains(file, " WARN talvora_offline_lib::onnx: ort warning\n"));
  EXPECT_FALSE(contains(file, "library detail"));
  EXPECT_FALSE(contains(file, "chatter"));
  // NO_COLOR: standard output carries the same lines as the file, without colour codes.
  EXPECT_EQ(child.out, file);
  EXPECT_EQ(child.err, "");
}

TEST(GlobalLogger, FilterVariableReplacesTheDefaultAndABadOneIsReportedOnce) {
  TempDir tmp;
  const auto good = talvora_test::run_forked([&] {
    ::setenv("XDG_STATE_HOME", (tmp.path() / "good").c_str(), 1);
    ::setenv("TALVORA_LOG", "warn,talvora_offline_lib::db=trace", 1);
    ::setenv("NO_COLOR", "", 1);  // empty: colour stays on
    log::init_logging();
    TLOG_TRACE("talvora_offline_lib::db::migrations", "db trace");
    TLOG_INFO("talvora_offline_lib::jobs", "jobs info");
    log::flush();
  });
  EXPECT_TRUE(contains(good.out, "\x1b[35mTRACE\x1b[0m talvora_offline_lib::db::migrations: db trace"));
  EXPECT_FALSE(contains(good.out, "jobs info"));
  EXPECT_EQ(good.err, "");

  const auto bad = talvora_test::run_forked([&] {
    ::setenv("XDG_STATE_HOME", (tmp.path() / "bad").c_str(), 1);
    ::setenv("TALVORA_LOG", "talvora_offline_lib=chatty", 1);
    log::init_logging();
    TLOG_DEBUG("talvora_offline_lib::pipeline", "default filter in force");
    TLOG_DEBUG("talvora_offline_lib::pipeline", "still");
    log::flush();
  });
  EXPECT_TRUE(contains(bad.out, "default filter in force"));
  EXPECT_EQ(bad.err,
            "talvora: ignoring TALVORA_LOG: invalid level `chatty` in directive `talvora_offline_lib=chatty`; using "
            "the default log filter \"info,talvora_offline_lib=debug,talvora_offline_lib::onnx=warn\"\n");
}

TEST(GlobalLogger, BeforeInstallEventsGoToStandardError) {
  const auto child = talvora_test::run_forked([] {
    TLOG_INFO("talvora_offline_lib", "early", {"step", 1});
    TLOG_DEBUG("hyper", "filtered");
  });
  EXPECT_EQ(child.out, "");
  EXPECT_TRUE(contains(child.err, " INFO talvora_offline_lib: early step=1\n")) << child.err;
  EXPECT_FALSE(contains(child.err, "filtered"));
}

// Starts logging into `dir` with the console copy on standard output (merged with standard error by
// the caller, so the order of the record and the previous handler's report shows).
void start_logging(const std::filesystem::path& dir) {
  util::name_current_thread("main");
  log::init_logging({.dir = dir, .color = false});
}

TEST(PanicCapture, UncaughtExceptionIsRecordedBeforeTheDefaultReport) {
  TempDir tmp;
  const auto child = talvora_test::run_forked(
      [&] {
        start_logging(tmp.path());
        throw std::runtime_error("disk on fire");
      },
      {.merge_stderr = true});

  EXPECT_EQ(child.signal(), SIGABRT) << child.out;
  const std::string record =
      "ERROR talvora_panic: panic captured panic=\"thread 'main' panicked: uncaught exception of type "
      "'std::runtime_error': disk on fire\" backtrace=\"#0 ";
  const auto at = child.out.find(record);
  ASSERT_NE(at, std::string::npos) << child.out;
  const auto report = child.out.find("terminate called after throwing an instance of 'std::runtime_error'");
  ASSERT_NE(report, std::string::npos) << child.out;
  EXPECT_LT(at, report);
  // One record: the abort() that the default report ends with is the same panic.
  EXPECT_EQ(child.out.find("panic captured", at + record.size()), std::string::npos) << child.out;
  // No debugger is attached to the dying process for a second backtrace.
  EXPECT_EQ(child.out.find("[Inferior "), std::string::npos) << child.out;
  // Written to the file synchronously, although the writer thread never ran again.
  EXPECT_TRUE(contains(only_log_file(tmp.path()), record));
}

TEST(PanicCapture, PanicOnAnotherThreadNamesThatThread) {
  TempDir tmp;
  const auto child = talvora_test::run_forked(
      [&] {
        start_logging(tmp.path());
        std::thread([] {
          util::name_current_thread("talvora-worker");
          throw std::logic_error("bad state");
        }).join();
      },
      {.merge_stderr = true});
  EXPECT_EQ(child.signal(), SIGABRT) << child.out;
  EXPECT_TRUE(contains(child.out, "panic=\"thread 'talvora-worker' panicked: uncaught exception of type "
                                  "'std::logic_error': bad state\""))
      << child.out;
}

TEST(PanicCapture, FatalSignalsAreRecordedThenHandedToThePreviousHandler) {
  for (const int sig : {SIGABRT, SIGILL, SIGSEGV, SIGBUS, SIGFPE}) {
    TempDir tmp;
    const auto child = talvora_test::run_forked(
        [&] {
          start_logging(tmp.path());
          ::raise(sig);
          std::_Exit(0);  // only reached if the signal was swallowed
        },
        {.merge_stderr = true});
    const std::string name = sigabbrev_np(sig);
    SCOPED_TRACE(name);
    EXPECT_FALSE(child.exited() && child.exit_code() == 0) << child.out;
    // Without a sanitizer the default action kills the process with the same signal; under one, its
    // own handler (installed before ours) reports and exits.
    if (child.signaled()) {
      EXPECT_EQ(child.signal(), sig);
    }
    const std::string record = "panic captured panic=\"thread 'main' received fatal signal SIG" + name;
    EXPECT_TRUE(contains(child.out, record)) << child.out;
    EXPECT_TRUE(contains(only_log_file(tmp.path()), record));
  }
}

}  // namespace
