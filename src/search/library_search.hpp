#pragma once
// Library search: the query is encoded, the hybrid search runs in the requested scope, and when the
// current language-model provider runs on this machine, the relevance judge keeps only the hits the
// model calls relevant. Nothing is stored.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "embeddings/model.hpp"
#include "search/hybrid.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::db {
class DbState;
}
namespace talvora_offline_lib::settings {
class SettingsState;
}
namespace talvora_offline_lib::llm {
class LlmDispatch;
class LlmProvider;
}  // namespace talvora_offline_lib::llm

namespace talvora_offline_lib::search {

struct SearchContext {
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<embeddings::EmbedState> embed;
  embeddings::EmbedLoadOptions load;
  std::shared_ptr<llm::LlmDispatch> llm;
  // The consent to send transcript text to a remote provider; every remote request is refused
  // without it when null.
  std::shared_ptr<settings::SettingsState> settings;
  // Ends a question's request to the model: shutdown and the command's deadline.
  util::runtime::CancellationToken cancel = util::runtime::CancellationToken::never();
};

extern const std::string_view kJudgeSystemPrompt;
// The judge's user message over the trimmed query and the hits.
std::string judge_user_prompt(std::string_view query, const std::vector<SearchHit>& hits);

// The kept candidate numbers (1-based) of a reply, in the order first named; empty when the reply
// names none. `none` is set when the reply holds the word NONE (then nothing is kept).
struct JudgeVerdict {
  std::vector<std::size_t> kept;
  bool none = false;
};
JudgeVerdict parse_judge_reply(std::string_view reply, std::size_t candidates);

// Never fails: a remote provider, a provider error or a reply without usable numbers give the hits
// back unchanged; the word NONE gives none. `cancel` ends the provider's call (the hits come back).
std::vector<SearchHit> judge_relevance(
    llm::LlmProvider& provider, std::string_view query, std::vector<SearchHit> hits,
    const util::runtime::CancellationToken& cancel = util::runtime::CancellationToken::never());

// The whole search; without the embedding model (embedding_model_present) the full-text arm alone,
// with no download. Errors: those of ensure_embedding_session and of the encoder, "embedding session
// not loaded", "join encode query: {}", those of hybrid_segment_search, "join library_search: {}".
Result<std::vector<SearchHit>> library_search_with_judge(const SearchContext& ctx, LibrarySearchRequest request);

}  // namespace talvora_offline_lib::search
