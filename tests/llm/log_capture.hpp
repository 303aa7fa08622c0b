#pragma once
// The log lines a piece of code writes, captured in a child process (the logger is installed once
// per process, so each capture forks).
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/forked.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"

namespace talvora_test {

inline std::vector<std::string> log_lines_of(const std::function<void()>& body) {
  namespace log = talvora_offline_lib::log;
  TempDir tmp;
  const auto child = run_forked([&] {
    log::init_logging({.dir = tmp.path(), .directives = "info", .stdout_fd = -1, .capture_panics = false});
    body();
    log::flush();
  });
  EXPECT_EQ(child.exit_code(), 0) << child.err;
  std::vector<std::string> lines;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    std::istringstream in(read_file(e.path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// The lines that contain `text`.
inline std::vector<std::string> lines_with(const std::vector<std::string>& lines, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

}  // namespace talvora_test
