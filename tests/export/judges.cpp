/*
 * Runs an outside program to its end and folds a failed start and a failed exit into one result,
 * so a test checks a single flag and prints a single error text.
 */
#include "export/judges.hpp"

#include "util/process.hpp"

namespace export_test {

JudgeOutput run_judge(const std::string& program, std::vector<std::string> args) {
  namespace util = talvora_offline_lib::util;
  auto out = util::run({.program = program, .args = std::move(args)}, {.capture_stdout = true, .capture_stderr = true});
  if (!out) return {false, "", out.error()};
  return {out->status.success(), out->stdout_data, out->stderr_data + out->status.describe()};
}

bool have_program(const std::string& program) {
  return static_cast<bool>(talvora_offline_lib::util::find_program(program));
}

}  // namespace export_test
