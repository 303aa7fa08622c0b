#pragma once
// The outside programs that judge written files (Debian's python3 with python-docx, poppler's
// pdftotext and pdffonts). Arguments go to the program as separate argv entries, never through a
// shell.
#include <string>
#include <vector>

namespace export_test {

struct JudgeOutput {
  bool ok = false;      // started and exited with status 0
  std::string out;      // standard output
  std::string err;      // standard error, or why it did not start
};
JudgeOutput run_judge(const std::string& program, std::vector<std::string> args);

// Whether `program` (a bare name) is on PATH.
bool have_program(const std::string& program);

}  // namespace export_test
