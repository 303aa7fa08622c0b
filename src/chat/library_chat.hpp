#pragma once
// Chat with the whole library: one turn of a library thread ("library" mode retrieves passages of
// the thread's scope and cites them; "none" mode is a private assistant). Both modes may add the
// built-in help pages as context. The command stores the question, starts the title task for a new
// thread and the answer's stream, and returns the sources at once.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/provider.hpp"
#include "search/app_docs.hpp"
#include "search/library_questions.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::chat {

extern const std::string_view kLibraryChatPrompt;
extern const std::string_view kPrivateAssistantPrompt;
inline constexpr std::size_t kLibraryChatHits = 20;
inline constexpr std::size_t kHistoryWindowChars = 12'000;
inline constexpr std::size_t kShortFollowUp = 40;

// The retrieval scope of a library thread, stored as compact JSON in `scope_json`.
struct LibraryChatScope {
  std::vector<std::string> folder_scope;                 // empty: the whole library
  std::optional<std::vector<std::string>> speaker_filter;  // none: recognise names in each question
  std::vector<std::string> job_filter;                   // empty: every job
};
// {"folder_scope":[…],"speaker_filter":[…]|null,"job_filter":[…]}
std::string serialize_library_chat_scope(const LibraryChatScope& scope);
// An object with every key optional (other keys ignored) or an array of the three values.
Result<LibraryChatScope> parse_library_chat_scope(std::string_view text);

using HistoryPair = std::pair<std::string, std::string>;  // role, content

// A question of fewer than 40 characters is searched after the newest earlier user question.
std::string build_turn_query(const std::vector<HistoryPair>& history, std::string_view trimmed_question);

// The newest messages within 12,000 characters (the newest always), without leading answers.
std::vector<HistoryPair> select_history_window(const std::vector<HistoryPair>& history);
std::vector<llm::LlmMessage> history_to_messages(const std::vector<HistoryPair>& window);

// The help passages grouped by page, each under "## App documentation: "…"" with its nav hint.
std::string format_app_doc_context(const std::vector<search::AnswerSource>& hits,
                                   const std::vector<search::AppDoc>& docs);

// The message list of a turn ("library" or "none"); empty for "library" with nothing found.
std::vector<llm::LlmMessage> assemble_library_messages(std::string_view mode,
                                                                 const std::vector<search::AnswerSource>& doc_hits,
                                                                 const std::vector<search::AnswerSource>& sources,
                                                                 const std::vector<search::AppDoc>& docs,
                                                                 const std::vector<HistoryPair>& history,
                                                                 std::string_view trimmed_question);

void register_library_chat_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::chat
