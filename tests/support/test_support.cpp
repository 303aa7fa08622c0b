#include "support/test_support.hpp"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace talvora_test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "talvora-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path deps_dir() { return TALVORA_DEPS_DIR; }

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(TALVORA_SOURCE_DIR) / "tests" / "fixtures" / name;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string whisper_header_for(std::string_view model_id) {
  const bool turbo = model_id == "whisper-large-v3-turbo";
  // magic, n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx,
  // n_text_state, n_text_head, n_text_layer, n_mels, ftype
  const std::uint32_t fields[] = {0x67676d6c, 51864, 1500, 512, 8, 6, 448, 512, turbo ? 16u : 8u, 6, turbo ? 128u : 80u, 1};
  std::string out;
  for (std::uint32_t v : fields) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return out;
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string current;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '\'') {
      current.push_back(static_cast<char>(std::tolower(c)));
    } else if (std::isspace(c) && !current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace talvora_test
