/*
 * Gives search tests a real database and predictable vectors in place of a model's. LibraryDb
 * opens a library in its own folder and writes rows with plain SQL through the shared state, which
 * tests can also pass to the code they exercise. ScriptedEmbedder looks each text up in a map
 * filled by set(), and axis_vector builds vectors whose similarities can be worked out by hand.
 */
#pragma once
// A library database in a temporary folder with helpers to add folders, jobs, speakers and segments,
// and an embedder whose vectors the test chooses.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/db_state.hpp"
#include "db/migrations.hpp"
#include "embeddings/model.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"

namespace talvora_test {

namespace emb = talvora_offline_lib::embeddings;

// Puts the generated embedding model's two files into `data_dir`/models (as links).
inline void link_test_model(const std::filesystem::path& data_dir) {
  std::filesystem::create_directories(data_dir / "models");
  for (const char* f : {"bge-m3-int8.onnx", "bge-m3-tokenizer.json"}) {
    // Throws if the link already exists, so call this once per data folder.
    std::filesystem::create_symlink(test_models_dir() / "bge-m3" / f, data_dir / "models" / f);
  }
}

// A unit vector with weight on the given axes (normalised).
inline std::vector<float> axis_vector(std::initializer_list<std::pair<std::size_t, float>> parts) {
  // Weights {0, 3} and {1, 4} give a length of 5, hence 0.6 and 0.8 on those axes. An axis named
  // twice adds up, and each must be below kEmbeddingDim, as the index is not checked.
  std::vector<float> v(emb::kEmbeddingDim, 0.0F);
  float sum = 0.0F;
  for (auto [axis, w] : parts) {
    v[axis] += w;
  }
  for (float x : v) sum += x * x;
  const float n = std::sqrt(sum);
  // With no weights the vector stays all zeros instead of being divided by zero.
  if (n > 0) {
    for (float& x : v) x /= n;
  }
  return v;
}

// Vectors chosen by the test per text; texts without a choice get a vector on axis 1023. Counts its
// calls; `on_encode` runs before each call (to change the library mid-pass).
class ScriptedEmbedder final : public emb::Embedder {
 public:
  talvora_offline_lib::Result<std::vector<float>> encode(const std::vector<std::string>& texts) const override {
    ++calls;
    // Runs before the mutex is taken, so the callback may itself call set() without deadlock.
    if (on_encode) on_encode();
    std::vector<float> out;
    std::lock_guard lock(mutex);
    for (const auto& t : texts) {
      batch_sizes.push_back(texts.size());
      auto it = vectors.find(t);
      const std::vector<float> v = it != vectors.end() ? it->second : axis_vector({{1023, 1.0F}});
      // The result is one flat array, the vectors laid end to end in the order of the texts.
      out.insert(out.end(), v.begin(), v.end());
    }
    return out;
  }
  // Stored as given, neither normalised nor checked for length; a vector of another size would
  // shift those of later texts in the batch.
  void set(const std::string& text, std::vector<float> v) {
    std::lock_guard lock(mutex);
    vectors[text] = std::move(v);
  }

  mutable std::atomic<int> calls{0};
  mutable std::vector<std::size_t> batch_sizes;
  std::function<void()> on_encode;
  mutable std::mutex mutex;
  std::map<std::string, std::vector<float>> vectors;
};

class LibraryDb {
 public:
  LibraryDb() {
    auto db = talvora_offline_lib::db::open_library(dir.path());
    EXPECT_TRUE(db) << db.error();
    state = std::make_shared<talvora_offline_lib::db::DbState>(std::move(*db));
  }

  // A failed statement is a fatal failure, but the assertion only returns from this helper; the
  // calling test runs on.
  template <typename... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto r = state->with([&](talvora_offline_lib::db::Conn& c) { return c.execute(sql, args...); });
    ASSERT_TRUE(r) << r.error() << " in " << sql;
  }
  // Gives the first column of the first row, or -1 when there is no row. An SQL error also gives
  // -1 but fails the test.
  std::int64_t integer(std::string_view sql) {
    auto r = state->with([&](talvora_offline_lib::db::Conn& c) -> talvora_offline_lib::Result<std::int64_t> {
      auto st = TRY(c.prepare(sql));
      if (!TRY(st.step())) return -1;
      return st.get<std::int64_t>(0);
    });
    EXPECT_TRUE(r) << r.error();
    return r ? *r : -1;
  }

  void folder(const std::string& id, const std::string& name, std::optional<std::string> parent = std::nullopt) {
    exec("INSERT INTO folders(id, name, parent_id, created_at, updated_at) VALUES (?1, ?2, ?3, 0, 0)", id, name, parent);
  }
  void job(const std::string& id, const std::string& name, std::optional<std::string> folder = std::nullopt,
           const std::string& kind = "audio") {
    exec("INSERT INTO jobs(id, name, original_path, language, diarization_enabled, max_speakers, status, created_at, "
         "updated_at, folder_id, source_kind) VALUES (?1, ?2, '/x', 'en', 0, 0, 'done', 0, 0, ?3, ?4)",
         id, name, folder, kind);
  }
  void speaker(const std::string& job_id, const std::string& key, const std::string& name) {
    exec("INSERT INTO speakers(job_id, speaker_key, display_name) VALUES (?1, ?2, ?3)", job_id, key, name);
  }
  // The position is the number of segments the job already has, so the first gets 0 and the second
  // 1. Each lasts one second from its start.
  std::int64_t segment(const std::string& job_id, const std::string& text, double start = 0.0,
                       const std::string& speaker_key = "S1") {
    exec("INSERT INTO segments(job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES "
         "(?1, (SELECT COUNT(*) FROM segments WHERE job_id = ?1), ?2, ?3, ?4, ?5)",
         job_id, start, start + 1.0, speaker_key, text);
    // The newest row has the highest id; this relies on no other thread inserting in between.
    return integer("SELECT MAX(id) FROM segments");
  }

  // Declared before state, so it is destroyed after it: the fixture lets go of the database before
  // its folder goes.
  TempDir dir;
  std::shared_ptr<talvora_offline_lib::db::DbState> state;
};

}  // namespace talvora_test
