/*
 * Gives tests scratch folders, whole-file reads and writes, whisper file headers, comparable
 * transcript words and a check of a movie's layout. The movie check rests on top_level_boxes,
 * which walks the box headers; movie_is_whole judges only the order and kinds it returns.
 * whisper_header_for maps a catalog id to a published name, from which whisper_header builds 48
 * bytes. read_file and write_file report no failure, so a test sees one only in the content.
 */
#include "support/test_support.hpp"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace talvora_test {

TempDir::TempDir() {
  // mkdtemp writes over the X's in this string, so it needs a writable buffer, and path_ can be
  // taken only after the call.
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

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string whisper_header(std::string_view published) {
  struct Shape {
    std::string_view name;
    std::uint32_t vocab, state, heads, audio_layers, text_layers, mels, ftype;
  };
  constexpr Shape kShapes[] = {
      {"tiny.en", 51864, 384, 6, 4, 4, 80, 1},
      {"base.en", 51864, 512, 8, 6, 6, 80, 1},
      {"small", 51865, 768, 12, 12, 12, 80, 9},
      {"medium", 51865, 1024, 16, 24, 24, 80, 8},
      {"large-v3-turbo", 51866, 1280, 20, 32, 4, 128, 8},
  };
  const Shape* s = &kShapes[1];
  for (const Shape& k : kShapes) {
    if (k.name == published) s = &k;
  }
  // magic, n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx,
  // n_text_state, n_text_head, n_text_layer, n_mels, ftype
  const std::uint32_t fields[] = {0x67676d6c, s->vocab, 1500,     s->state,       s->heads, s->audio_layers,
                                  448,        s->state, s->heads, s->text_layers, s->mels,  s->ftype};
  std::string out;
  for (std::uint32_t v : fields) {
    // Lowest byte first, whatever the machine's own order: 1500 is 0x5dc and goes out as dc 05 00
    // 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return out;
}

std::string whisper_header_for(std::string_view model_id) {
  if (model_id == "whisper-tiny-en") return whisper_header("tiny.en");
  if (model_id == "whisper-small") return whisper_header("small");
  if (model_id == "whisper-medium") return whisper_header("medium");
  if (model_id == "whisper-large-v3-turbo") return whisper_header("large-v3-turbo");
  return whisper_header("base.en");
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// Only blanks end a word; other punctuation is dropped where it stands, so "Well-known, it's"
// gives "wellknown" and "it's".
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

std::vector<std::string> top_level_boxes(const std::filesystem::path& movie) {
  std::vector<std::string> types;
  std::ifstream in(movie, std::ios::binary);
  for (std::uint64_t at = 0;;) {
    unsigned char head[16];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(head), 8)) break;
    std::uint64_t size = (std::uint64_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    // A 32-bit size of 1 means that the real size follows the type as eight more bytes, highest
    // first.
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(head + 8), 8)) break;
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | head[i];
    }
    types.emplace_back(reinterpret_cast<const char*>(head + 4), 4);
    // Size 0 marks a box that runs to the end of the file, and 2 to 7 cannot hold even the header.
    // The type is already recorded; going on with 0 would read the same header forever.
    if (size < 8) break;
    at += size;
  }
  return types;
}

bool write_fragmented_movie(const std::filesystem::path& movie) {
  std::error_code ec;
  std::filesystem::create_directories(movie.parent_path(), ec);
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=s=160x90:r=30:d=20 -f lavfi -i sine=d=20 "
      "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -movflags +frag_keyframe+empty_moov+faststart "
      "-f mov '" + movie.string() + "'";
  return std::system(command.c_str()) == 0;
}

bool movie_is_whole(const std::filesystem::path& movie) {
  const auto boxes = top_level_boxes(movie);
  const auto moov = std::find(boxes.begin(), boxes.end(), "moov"), mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  // find gives end() for a missing type: without a moov the first comparison fails, and the second
  // refuses an index with no data behind it.
  return moov < mdat && mdat != boxes.end() && std::find(boxes.begin(), boxes.end(), "moof") == boxes.end();
}

}  // namespace talvora_test
