#pragma once
// Reading the vocabulary terms that steer a job's recognition: the job's own terms, its folder's
// and the global ones. Editing terms belongs to the vocabulary module; this is only the reader the
// queue needs, over the vocabulary module's own reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::jobs {

enum class VocabScope { global, folder, job };

struct VocabularyRow {
  std::int64_t id = 0;
  std::string term;
  std::string kind;  // proper_noun, jargon, acronym or typo_correction (unknown texts read as jargon)
  // Stored text that is not a JSON array of strings reads as no variants.
  VocabScope scope_kind = VocabScope::global;
  std::optional<std::string> scope_id;
  std::vector<std::string> variants;
  std::int64_t added_at = 0;
  std::optional<std::string> added_from_job_id;
  bool operator==(const VocabularyRow&) const = default;
};

// The terms of one scope, newest first (ties by descending id). A missing scope id matches rows
// whose scope_id is NULL or empty. Errors: "prepare list_for_scope: {}", "query list_for_scope: {}",
// "decode list_for_scope row: {}".
Result<std::vector<VocabularyRow>> list_for_scope(db::Conn& conn, VocabScope scope,
                                                  std::optional<std::string_view> scope_id);

// The job's terms, then the folder's (when there is one), then the global ones; not merged.
Result<std::vector<VocabularyRow>> vocabulary_for_job(db::Conn& conn, std::string_view job_id,
                                                      const std::optional<std::string>& folder_id);

}  // namespace talvora_offline_lib::jobs
