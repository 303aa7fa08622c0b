#pragma once
// What the transcript editor asks of the search index. A reflow gives every segment of a job a new
// id, which drops the job's embeddings and index bookkeeping with the old rows; the index must then
// be rebuilt for that job. Until the search subsystem fills AppState::indexing, nothing is rebuilt.
#include <string>

namespace talvora_offline_lib::app {

class IndexingHooks {
 public:
  virtual ~IndexingHooks() = default;
  // Starts rebuilding the job's index entries; returns at once and never fails the caller.
  virtual void reindex_job(const std::string& job_id) = 0;
};

}  // namespace talvora_offline_lib::app
