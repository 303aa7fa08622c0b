// File-name stems made from titles.
#include <gtest/gtest.h>

#include "util/file_name.hpp"

namespace {

// Compares sanitize_file_name's result for each title with an exact expected name. A refused
// character becomes one underscore, outer blanks and trailing dots go, and a title with nothing
// left becomes "transcript".
TEST(SanitizeFileName, ReplacesRefusedCharactersAndTrimsTheEnds) {
  // The title is a std::string so that the NUL case keeps its length: the 5 saves the x behind the
  // zero byte.
  const std::pair<std::string, const char*> cases[] = {
      {"Weekly sync", "Weekly sync"},
      {"  a/b\\c:d*e?f\"g<h>i|j  ", "a_b_c_d_e_f_g_h_i_j"},
      {std::string("nul\0x", 5), "nul_x"},
      {"tab\there\x7f", "tab_here_"},
      {"c1 \u0085 and \u009f", "c1 _ and _"},
      {"Report...", "Report"},
      {"Report. . .", "Report"},
      {".hidden", ".hidden"},
      {"\u3000Caf\u00e9 \U0001F600\u3000", "Caf\u00e9 \U0001F600"},
      {"", "transcript"},
      {"   \t", "transcript"},
      {"...", "transcript"},
      {" . ", "transcript"},
      // Bidirectional and zero-width characters would make a name read otherwise than it is.
      {"invoice\xE2\x80\xAE" "fdp.exe", "invoicefdp.exe"},
      {"Chat\xE2\x80\x8B about\xE2\x81\xA6 it\xE2\x81\xA9\xEF\xBB\xBF", "Chat about it"},
      {"\xE2\x80\x8B\xE2\x80\x8F", "transcript"},
  };
  for (const auto& [title, expected] : cases) EXPECT_EQ(talvora_offline_lib::util::sanitize_file_name(title), expected) << title;
}

}  // namespace
