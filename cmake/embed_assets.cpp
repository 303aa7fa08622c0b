// Build-time generator: compresses every file below a folder (the front end's build output) with
// brotli and writes a C++ source file holding them as a sorted table (desktop/embedded_assets.hpp).
// A missing folder gives an empty table, so the application still builds before the front end does.
//
//   talvora_embed_assets <folder> <output.cpp>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;  // "/assets/index-1a2b3c4d.js"
  std::string compressed;
  std::size_t raw_size = 0;
};

bool compress(const std::string& in, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

// Octal escapes keep the literal valid whatever byte follows, and string literals compile far
// faster than brace-initialised arrays of the same size.
void write_literal(std::ostream& os, const std::string& bytes) {
  static const char* digits = "01234567";
  std::size_t column = 0;
  os << "    \"";
  for (unsigned char c : bytes) {
    os << '\\' << digits[(c >> 6) & 7] << digits[(c >> 3) & 7] << digits[c & 7];
    if (++column == 40) {
      os << "\"\n    \"";
      column = 0;
    }
  }
  os << "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: talvora_embed_assets <folder> <output.cpp>\n");
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path output = argv[2];

  std::vector<Entry> entries;
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "talvora_embed_assets: cannot read %s\n", it->path().c_str());
        return 1;
      }
      Entry e;
      e.key = "/" + it->path().lexically_relative(root).generic_string();
      e.raw_size = raw.size();
      if (!compress(raw, e.compressed)) {
        std::fprintf(stderr, "talvora_embed_assets: cannot compress %s\n", it->path().c_str());
        return 1;
      }
      entries.push_back(std::move(e));
    }
    if (ec) {
      std::fprintf(stderr, "talvora_embed_assets: %s: %s\n", root.c_str(), ec.message().c_str());
      return 1;
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  std::ostringstream os;
  os << "// Generated at build time from the front end's build output. Do not edit.\n"
     << "#include \"desktop/embedded_assets.hpp\"\n\n"
     << "namespace talvora_offline_lib::desktop::detail {\n";
  if (entries.empty()) {
    os << "const std::span<const EmbeddedAsset> kUiAssets{};\n";
  } else {
    os << "namespace {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      os << "constexpr char kData" << i << "[] =\n";
      write_literal(os, entries[i].compressed);
      os << ";\n";
    }
    os << "constexpr EmbeddedAsset kList[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Keys are file paths from the build output: no quotes or backslashes to escape.
      os << "    {\"" << entries[i].key << "\", std::string_view(kData" << i << ", " << entries[i].compressed.size()
         << "), " << entries[i].raw_size << "},\n";
    }
    os << "};\n}  // namespace\n"
       << "const std::span<const EmbeddedAsset> kUiAssets(kList);\n";
  }
  os << "}  // namespace talvora_offline_lib::desktop::detail\n";

  const std::string text = os.str();
  const fs::path temp = output.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      std::fprintf(stderr, "talvora_embed_assets: cannot write %s\n", temp.c_str());
      return 1;
    }
  }
  fs::rename(temp, output, ec);
  if (ec) {
    std::fprintf(stderr, "talvora_embed_assets: %s: %s\n", output.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
