/*
 * Checks the text a user gets when startup fails, first as a plain string and then through a whole
 * process run. The second test takes the display away from a forked child and compares its exit
 * code, output streams and log files with text built in the parent from the same details.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/startup_failure.hpp"
#include "support/forked.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"

namespace {

namespace app = talvora_offline_lib::app;
namespace log = talvora_offline_lib::log;

TEST(FatalStartup, MessageWrapsTheDetailsUnchanged) {
  // The percent sign and the line break would show up a formatting or escaping pass over the
  // details: both must come out as they went in.
  const std::string details = "setup: open library: unable to open database file (100% sure)\nsecond line";
  EXPECT_EQ(app::fatal_startup_message(details),
            "Talvora couldn't finish starting up.\n\n"
            "setup: open library: unable to open database file (100% sure)\nsecond line\n\n"
            "This usually means the disk is full or the app's data folder isn't writable. Free up some space or "
            "check the folder's permissions, then open Talvora again.\n\n"
            "If it keeps happening, please get in touch and include this message.");
  EXPECT_EQ(app::kFatalStartupTitle, "Talvora can't start");
}

TEST(FatalStartup, WithoutADisplayTheMessageGoesToStandardErrorAndTheProcessExitsWithOne) {
  talvora_test::TempDir tmp;
  const std::string details = "migration 0007: disk I/O error";
  // Showing the failure ends the process, so it runs in a child; the environment changes stay
  // there too.
  const auto child = talvora_test::run_forked([&] {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    log::init_logging({.dir = tmp.path(), .color = false, .capture_panics = false});
    app::show_fatal_startup_dialog(details);
  });

  EXPECT_EQ(child.exit_code(), 1);
  EXPECT_EQ(child.err, "Talvora can't start\n\n" + app::fatal_startup_message(details) + "\n");
  const std::string line =
      "ERROR talvora_offline_lib::util::fatal: fatal: startup failed — showing dialog and exiting "
      "details=\"migration 0007: disk I/O error\"\n";
  // The searched text begins at the level, so whatever stands before it on the line doesn't
  // matter.
  EXPECT_NE(child.out.find(line), std::string::npos) << child.out;
  std::string file;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) file += talvora_test::read_file(e.path());
  EXPECT_NE(file.find(line), std::string::npos) << file;
}

}  // namespace
