#pragma once
// A headless back end over a temporary folder for the editor's command tests, with helpers that
// put jobs and segments straight into its library.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/indexing_hooks.hpp"
#include "app/media_access.hpp"
#include "support/app_harness.hpp"

namespace paragraph_test {

// Records what the editor asks of the search index.
class RecordingIndexing final : public talvora_offline_lib::app::IndexingHooks {
 public:
  void reindex_job(const std::string& job_id) override;
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Records the grants the editor hands out, one per job as the desktop host keeps them.
class RecordingMediaAccess final : public talvora_offline_lib::app::MediaAccess {
 public:
  void grant(std::string_view job_id, const std::filesystem::path& path) override;
  void revoke(std::string_view job_id) override;
  // The job's current grant; empty when it has none.
  std::string granted(std::string_view job_id) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> grants_;
};

struct SegmentRow {
  std::string text;
  std::string source = "mixed";
  int edited = 0;
  int edit_version = 0;
  // Empty: one word per space-separated token of the text, word i timed [i, i + 0.5].
  std::string words_json;
};

class EditingApp : public talvora_test::CommandHarness {
 protected:
  void SetUp() override;

  talvora_offline_lib::app::AppState& state() const { return app_->state(); }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }

  void insert_job(const std::string& id, const std::string& original_path = "/media/talk.wav",
                  const std::string& source_kind = "audio");
  void insert_segments(const std::string& job_id, const std::vector<SegmentRow>& rows);
  std::string text(std::string_view sql);

  std::shared_ptr<RecordingIndexing> indexing_ = std::make_shared<RecordingIndexing>();
  std::shared_ptr<RecordingMediaAccess> media_ = std::make_shared<RecordingMediaAccess>();
};

// The `words_json` of one word per space-separated token.
std::string words_json_of(const std::string& text);

}  // namespace paragraph_test
