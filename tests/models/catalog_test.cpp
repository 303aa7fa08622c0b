/*
 * Checks the model catalog and the models folder on disk: the order and ids of the rows, the size
 * texts, and which files make a model count as installed. The catalog tests read built-in data
 * alone, so their exact counts and byte sums change with the rows. The folder tests work in a
 * temporary directory and control TALVORA_MODELS_DIR through an EnvGuard, because models_dir reads
 * that variable when it is called. The installed test writes files step by step into one folder,
 * so its expectations depend on the order of the steps.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "models/catalog.hpp"
#include "models/models_folder.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"

namespace tl = talvora_offline_lib;
namespace models = talvora_offline_lib::models;
using talvora_test::TempDir;
using talvora_test::write_file;

namespace {

TEST(ModelCatalog, HasTheEighteenRowsInOrderWithUniqueIdsAndPartialNames) {
  const auto rows = models::catalog();
  ASSERT_EQ(rows.size(), 18u);
  EXPECT_EQ(rows.front().id, "whisper-tiny-en");
  EXPECT_EQ(rows[8].id, "silero-vad");
  EXPECT_EQ(rows[8].filename, "silero-vad-v5.onnx");
  EXPECT_EQ(rows.back().id, "bge-m3-tokenizer");
  std::set<std::string_view> ids, files;
  for (const auto& r : rows) {
    ids.insert(r.id);
    files.insert(r.filename);
    EXPECT_EQ(r.url, std::string(models::builtin_model_server()) + "/" + std::string(r.filename)) << r.id;
    // A row may carry no digest. One that is present must be 64 characters, the length of a
    // SHA-256 in hex.
    EXPECT_TRUE(r.sha256.empty() || r.sha256.size() == 64) << r.id;
  }
  EXPECT_EQ(ids.size(), 18u);
  EXPECT_EQ(files.size(), 18u);

  const auto j = models::entry_to_json(rows[8]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Comparing vectors pins the order of the keys as well as their names. A plain nlohmann::json
  // would walk them alphabetically, so entry_to_json has to return the ordered kind.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "filename", "url", "size_bytes", "sha256", "kind", "note"}));
  EXPECT_EQ(j["size_bytes"], 2243022u);
}

TEST(ModelCatalog, LookupIsExactAndModelFilesListCompanions) {
  EXPECT_NE(models::catalog_entry("silero-vad"), nullptr);
  EXPECT_EQ(models::catalog_entry("Silero-vad"), nullptr);
  EXPECT_EQ(models::catalog_entry(" silero-vad"), nullptr);

  auto ids = [](std::string_view id) {
    std::vector<std::string_view> out;
    for (const auto* e : models::model_files(id)) out.push_back(e->id);
    return out;
  };
  EXPECT_EQ(ids("parakeet-ultra"),
            (std::vector<std::string_view>{"parakeet-ultra", "parakeet-ultra-encoder-data", "parakeet-ultra-decoder",
                                           "parakeet-ultra-tokenizer"}));
  EXPECT_EQ(ids("nemotron-3-diarization-int8"),
            (std::vector<std::string_view>{"nemotron-3-diarization-int8", "nemotron-3-diarization-int8-data"}));
  // A companion's id gives that one file, not the model it belongs to, and an unknown id gives an
  // empty list.
  EXPECT_EQ(ids("parakeet-ultra-decoder"), (std::vector<std::string_view>{"parakeet-ultra-decoder"}));
  EXPECT_TRUE(ids("nope").empty());
  // The size covers the companions too: 42307135 for the encoder, 837390336 for its data and
  // 72520893 for the decoder leave 1159960 for the tokenizer.
  EXPECT_EQ(models::download_bytes("parakeet-ultra"), 953378324u);
  EXPECT_EQ(models::download_bytes("silero-vad"), 2243022u);
}

TEST(ModelCatalog, FormatSize) {
  // Units step by 1024 and whole bytes have no decimal, so 1536 / 1024 gives "1.5 KB". TB is the
  // last unit: 2^50 bytes stay "1024.0 TB".
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},          {512, "512 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},          {1536, "1.5 KB"},
      {1048576, "1.0 MB"}, {714288000, "681.2 MB"}, {1ull << 40, "1.0 TB"}, {1ull << 50, "1024.0 TB"},
      // Exact halves round to the even digit: 1.25 KB and 1.75 KB.
      {1280, "1.2 KB"},    {1792, "1.8 KB"},        {10737418240, "10.0 GB"}, {2ull << 50, "2048.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(models::format_size(bytes), text) << bytes;
}

TEST(ModelsFolder, EnvironmentOverrideIsTrimmedAndBlankOrInvalidValuesAreIgnored) {
  TempDir tmp;
  const auto data = tmp / "data";
  {
    talvora_test::EnvGuard env("TALVORA_MODELS_DIR", std::nullopt);
    // Without an override the folder is "models" under the data folder. Nothing has made it yet,
    // so models_dir must create it.
    auto dir = models::models_dir(data);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, data / "models");
    EXPECT_TRUE(std::filesystem::is_directory(*dir));
  }
  {
    // Neither "deep" nor "custom" exists, so the whole chain of folders has to be created.
    const std::string custom = (tmp / "deep" / "custom").string();
    talvora_test::EnvGuard env("TALVORA_MODELS_DIR", "  " + custom + " \t");
    auto dir = models::models_dir(data);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, custom);
    EXPECT_TRUE(std::filesystem::is_directory(custom));
  }
  // The first value is empty once trimmed, and the second is not valid UTF-8, since no sequence
  // starts with the byte 0xff. Both fall back to the default folder instead of failing.
  for (const char* ignored : {"   ", "\xff\xfe/models"}) {
    talvora_test::EnvGuard env("TALVORA_MODELS_DIR", ignored);
    auto dir = models::models_dir(data);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, data / "models");
  }
  {
    // A regular file stands where a parent folder is needed, so creation fails. A well-formed
    // override that cannot be used is an error and does not fall back to the default.
    write_file(tmp / "blocker", "x");
    talvora_test::EnvGuard env("TALVORA_MODELS_DIR", (tmp / "blocker" / "models").string());
    auto dir = models::models_dir(data);
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().starts_with("create models dir: ")) << dir.error();
  }
}

TEST(ModelsFolder, InstalledMeansEveryFilePresentNonEmptyAndRegular) {
  TempDir tmp;
  talvora_test::EnvGuard env("TALVORA_MODELS_DIR", std::nullopt);
  const auto data = tmp / "data";
  const auto dir = *models::models_dir(data);
  // An error is recorded as a failure before it is read as false, so an EXPECT_FALSE below cannot
  // hide it.
  auto installed = [&](std::string_view id) {
    auto r = models::model_installed(data, id);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(false);
  };

  EXPECT_FALSE(installed("whisper-small"));
  write_file(dir / "ggml-small-q5_1.bin", "");
  EXPECT_FALSE(installed("whisper-small")) << "an empty file is not installed";
  write_file(dir / "ggml-small-q5_1.bin", "weights");
  EXPECT_FALSE(installed("whisper-small")) << "a whisper file that would not load is not the model";
  write_file(dir / "ggml-small-q5_1.bin", talvora_test::whisper_header_for("whisper-small"));
  EXPECT_TRUE(installed("whisper-small"));
  write_file(dir / "ggml-large-v3-turbo-q5_0.bin", talvora_test::whisper_header_for("whisper-small"));
  EXPECT_FALSE(installed("whisper-large-v3-turbo")) << "80 mel bins do not fit Turbo";

  write_file(tmp / "real.onnx", "weights");
  std::filesystem::create_symlink(tmp / "real.onnx", dir / "silero-vad-v5.onnx");
  EXPECT_TRUE(installed("silero-vad")) << "a link to a non-empty file counts";
  std::filesystem::create_directory(dir / "wespeaker-resnet34.onnx");
  EXPECT_FALSE(installed("wespeaker-resnet34")) << "a directory does not";

  for (const char* f :
       {"parakeet-ultra-encoder.onnx", "parakeet-ultra-encoder.onnx.data", "parakeet-ultra-tokenizer.json"}) {
    // One byte is enough here: unlike whisper files, these are not judged by their contents.
    write_file(dir / f, "x");
  }
  // The decoder is the one file left out. The model needs all four, while a companion's id is
  // judged by its own file.
  EXPECT_FALSE(installed("parakeet-ultra"));
  EXPECT_FALSE(installed("parakeet-ultra-decoder"));
  EXPECT_TRUE(installed("parakeet-ultra-tokenizer"));
  write_file(dir / "parakeet-ultra-decoder.onnx", "x");
  EXPECT_TRUE(installed("parakeet-ultra"));

  write_file(dir / "nemotron3-diar-int8.onnx", "x");
  EXPECT_FALSE(installed("nemotron-3-diarization-int8"));
  write_file(dir / "nemotron3-diar-int8.onnx.data", "x");
  EXPECT_TRUE(installed("nemotron-3-diarization-int8"));

  // An unknown id answers true, not an error, so this call cannot be used to find out whether an
  // id exists.
  EXPECT_TRUE(installed("not-in-catalog"));
}

}  // namespace
