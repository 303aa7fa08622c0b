#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "support/env_guard.hpp"
#include "support/test_support.hpp"
#include "util/log_writer.hpp"

namespace {

using namespace std::chrono;
namespace log = talvora_offline_lib::log;
namespace util = talvora_offline_lib::util;
using log::Level;
using talvora_test::TempDir;

constexpr sys_days kDec15 = 2026y / December / 15;

// A clock the test moves by hand.
class FakeClock {
 public:
  explicit FakeClock(util::SystemTime t) : now_(std::make_shared<std::atomic<util::SystemTime>>(t)) {}
  void set(util::SystemTime t) { now_->store(t); }
  util::Clock fn() const {
    return [now = now_] { return now->load(); };
  }

 private:
  std::shared_ptr<std::atomic<util::SystemTime>> now_;
};

util::SystemTime at(sys_days day, nanoseconds since_midnight) {
  return util::SystemTime{duration_cast<util::SystemTime::duration>(day.time_since_epoch() + since_midnight)};
}

// A pipe standing in for standard output.
struct Console {
  int fds[2];
  Console() {
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
  }
  ~Console() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int write_end() const { return fds[1]; }
  std::string drain() const {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }
};

std::map<std::string, std::string> files_in(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    files[e.path().filename().string()] = talvora_test::read_file(e.path());
  }
  return files;
}

void emit(log::Logger& logger, Level level, std::string_view target, std::string_view message,
          std::initializer_list<log::Field> fields = {}) {
  std::vector<log::FieldView> views;
  for (const auto& f : fields) views.push_back({f.key, f.value, f.quoted});
  logger.emit(level, target, message, views);
}

TEST(Logger, WritesDailyUtcFilesAndSwitchesAtMidnight) {
  // Far east of UTC: a local-time date would already say the 16th at 10:00 UTC. The time zone is
  // read again after the guard has put TZ back.
  struct TzReload {
    ~TzReload() { ::tzset(); }
  } reload;
  talvora_test::EnvGuard tz("TZ", "Pacific/Kiritimati");
  ::tzset();

  TempDir tmp;
  const auto dir = tmp.path() / "state" / "com.talvora.offline" / "logs";
  FakeClock clock(at(kDec15, 10h));
  {
    log::Logger logger({.dir = dir, .clock = clock.fn(), .stdout_fd = -1});
    emit(logger, Level::info, "talvora_offline_lib::jobs", "job queued",
         {{"job_id", "a \"b\"\nc"}, {"count", 3}, {"ok", true}});
    clock.set(at(kDec15, 23h + 59min + 59s + 999999us));
    emit(logger, Level::warn, "talvora_offline_lib", "late");
    clock.set(at(kDec15 + days(1), 1us));
    emit(logger, Level::error, "talvora_offline_lib", "after midnight");
    logger.flush();

    const auto files = files_in(dir);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at("talvora.log.2026-12-15"),
              "2026-12-15T10:00:00.000000Z  INFO talvora_offline_lib::jobs: job queued job_id=\"a \\\"b\\\"\\nc\" "
              "count=3 ok=true\n"
              "2026-12-15T23:59:59.999999Z  WARN talvora_offline_lib: late\n");
    EXPECT_EQ(files.at("talvora.log.2026-12-16"), "2026-12-16T00:00:00.000001Z ERROR talvora_offline_lib: after midnight\n");
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);
  }
}

// A value from outside (a 5 MB id, say) costs the log a short prefix of it, in every line.
TEST(Logger, LongValuesAndMessagesAreCutToAShortPrefix) {
  TempDir tmp;
  FakeClock clock(at(kDec15, 10h));
  const std::string huge(5u << 20, 'x');
  std::string name = "a";  // then two-byte letters: the cut at 512 bytes would split one
  for (int i = 0; i < 300; ++i) name += "\u00E9";
  {
    log::Logger logger({.dir = tmp.path(), .clock = clock.fn(), .stdout_fd = -1});
    emit(logger, Level::info, "t", huge, {{"job_id", huge}, {"name", name}, {"count", 3}});
    logger.flush();
  }
  const std::string text = talvora_test::read_file(tmp.path() / "talvora.log.2026-12-15");
  EXPECT_LT(text.size(), 2500u);
  const std::string head = "2026-12-15T10:00:00.000000Z  INFO t: ";
  EXPECT_EQ(text, head + std::string(log::kMaxMessageBytes, 'x') + "\u2026 job_id=\"" +
                      std::string(log::kMaxFieldBytes, 'x') + "\u2026\" name=\"" +
                      name.substr(0, log::kMaxFieldBytes - 1) + "\u2026\" count=3\n");
}

TEST(Logger, FiltersEventsEvenWhenCalledDirectly) {
  TempDir tmp;
  FakeClock clock(at(kDec15, 10h));
  log::Logger logger({.dir = tmp.path(), .clock = clock.fn(), .stdout_fd = -1});
  emit(logger, Level::debug, "talvora_offline_lib::pipeline", "kept");
  emit(logger, Level::debug, "hyper", "dropped");
  emit(logger, Level::debug, "talvora_offline_lib::onnx", "dropped");
  emit(logger, Level::warn, "talvora_offline_lib::onnx", "kept too");
  logger.flush();
  const std::string text = talvora_test::read_file(tmp.path() / "talvora.log.2026-12-15");
  EXPECT_NE(text.find("talvora_offline_lib::pipeline: kept"), std::string::npos);
  EXPECT_NE(text.find("WARN talvora_offline_lib::onnx: kept too"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST(Logger, ConsoleCopyIsColouredOnlyWhenAskedAndTheFileNever) {
  for (const bool color : {true, false}) {
    TempDir tmp;
    Console console;
    FakeClock clock(at(kDec15, 10h));
    log::Logger logger({.dir = tmp.path(), .clock = clock.fn(), .stdout_fd = console.write_end(), .color = color});
    emit(logger, Level::info, "talvora_offline_lib", "hello", {{"n", 1}});
    emit(logger, Level::error, "talvora_offline_lib", "bad");
    logger.flush();

    const std::string out = console.drain();
    const std::string file = talvora_test::read_file(tmp.path() / "talvora.log.2026-12-15");
    EXPECT_EQ(file,
              "2026-12-15T10:00:00.000000Z  INFO talvora_offline_lib: hello n=1\n"
              "2026-12-15T10:00:00.000000Z ERROR talvora_offline_lib: bad\n");
    if (color) {
      EXPECT_EQ(out,
                "2026-12-15T10:00:00.000000Z \x1b[32m INFO\x1b[0m talvora_offline_lib: hello n=1\n"
                "2026-12-15T10:00:00.000000Z \x1b[31mERROR\x1b[0m talvora_offline_lib: bad\n");
    } else {
      EXPECT_EQ(out, file);
    }
  }
}

TEST(Logger, FolderThatCannotBeCreatedIsReportedAndConsoleLoggingGoesOn) {
  TempDir tmp;
  talvora_test::write_file(tmp.path() / "plain-file", "x");
  const auto dir = tmp.path() / "plain-file" / "logs";
  Console console;

  testing::internal::CaptureStderr();
  {
    log::Logger logger({.dir = dir, .stdout_fd = console.write_end(), .color = false});
    emit(logger, Level::info, "talvora_offline_lib", "still here");
    logger.flush();
  }
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(err, "talvora: cannot create log dir " + dir.string() + ": Not a directory\n");
  EXPECT_NE(console.drain().find("talvora_offline_lib: still here"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(Logger, FullQueueDropsNewLinesWithoutWaitingForTheFile) {
  TempDir tmp;
  // The day's file is a FIFO with no reader: the writer thread blocks opening it, like a disk that
  // hangs. Every emit must still return.
  const auto fifo = tmp.path() / "talvora.log.2026-12-15";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FakeClock clock(at(kDec15, 10h));
  log::Logger logger({.dir = tmp.path(), .clock = clock.fn(), .stdout_fd = -1, .queue_capacity = 4});
  for (int i = 0; i < 10; ++i) emit(logger, Level::info, "talvora_offline_lib", "line", {{"i", i}});
  EXPECT_EQ(logger.dropped(), 6u);

  // A reader lets the writer through; the four queued lines arrive in order.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  logger.flush();
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(reader, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(reader);
  std::istringstream lines(got);
  std::vector<std::string> tails;
  for (std::string line; std::getline(lines, line);) tails.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(tails, (std::vector<std::string>{"i=0", "i=1", "i=2", "i=3"}));
}

TEST(Logger, LinesOfOneThreadKeepTheirOrder) {
  TempDir tmp;
  FakeClock clock(at(kDec15, 10h));
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  {
    log::Logger logger({.dir = tmp.path(), .clock = clock.fn(), .stdout_fd = -1});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) emit(logger, Level::info, "talvora_offline_lib", "tick", {{"t", t}, {"i", i}});
      });
    }
    for (auto& th : threads) th.join();
  }  // the destructor writes what is queued

  std::istringstream lines(talvora_test::read_file(tmp.path() / "talvora.log.2026-12-15"));
  int next[kThreads] = {};
  int total = 0;
  for (std::string line; std::getline(lines, line); ++total) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + line.find(" t="), " t=%d i=%d", &t, &i), 2) << line;
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
