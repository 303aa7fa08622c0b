#pragma once
// Library questions: a question across the library or a folder scope is answered by the language
// model from the excerpts the hybrid search retrieves; the speakers the question names narrow the
// retrieval, and the excerpts come back as sources. Nothing is stored.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.hpp"
#include "search/hybrid.hpp"
#include "search/library_search.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::search {

struct AskAnythingRequest {
  std::string query;
  std::optional<std::vector<std::string>> speaker_override;
  std::optional<std::vector<std::string>> folder_scope;
  std::optional<std::uint64_t> k;
};
Status decode_json(const util::json::Value& v, AskAnythingRequest& out);

struct AnswerSource {
  std::string job_id;
  std::string job_name;
  std::optional<std::string> folder_id;
  std::optional<std::string> folder_name;
  std::optional<std::string> speaker_display_name;
  std::string speaker_key;
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  std::string text;
  std::string source_kind;
  std::optional<std::int32_t> page;
  double score = 0.0;
};
nlohmann::ordered_json to_json(const AnswerSource& source);

struct AskAnythingAnswer {
  std::string answer;
  std::uint64_t elapsed_ms = 0;
  std::vector<std::string> auto_detected_speakers;
  std::vector<AnswerSource> sources;
  std::uint64_t scope_folder_count = 0;
};
nlohmann::ordered_json to_json(const AskAnythingAnswer& answer);

extern const std::string_view kLibrarySystemPrompt;
inline constexpr std::string_view kLibraryPrimedTurn = "Got it \u2014 ready for your question.";
inline constexpr std::string_view kNoFolderAnswer = "No transcripts in the selected folder yet.";
extern const std::string_view kNothingFoundAnswer;

// The names the question mentions: a question word (at least 3 characters, lower-cased) that begins
// some word of the name. Sorted by bytes, without repeats.
std::vector<std::string> detect_speakers_in_query(std::string_view question, const std::vector<std::string>& names);
std::vector<AnswerSource> hits_to_sources(const std::vector<SearchHit>& hits);
// "M:SS" below an hour, "H:MM:SS" from there; negative and NaN count as 0.
std::string format_source_time(double seconds);
std::string build_library_context(const std::vector<AnswerSource>& sources);
std::vector<llm::LlmMessage> build_library_messages(const std::vector<AnswerSource>& sources,
                                                             std::string_view question);

// Errors: "db mutex: {}" and those of expand_folder_scope.
Result<std::vector<std::string>> expand_scope_folders(const std::shared_ptr<db::DbState>& db,
                                                      const std::vector<std::string>& folder_ids);
// The distinct speaker names within the folders (all speakers for none). Errors: "db mutex: {}",
// "prepare scoped name index: {}", "query scoped name index: {}".
Result<std::vector<std::string>> load_scoped_speaker_names(const std::shared_ptr<db::DbState>& db,
                                                           const std::vector<std::string>& folder_ids);

// The whole question. Errors: "ask_anything called with empty query", the texts of the steps above,
// of the embedding model and of the search, "join …" texts, and llm_error_message of a provider error.
Result<AskAnythingAnswer> ask_anything(const SearchContext& ctx, const AskAnythingRequest& request);

}  // namespace talvora_offline_lib::search
