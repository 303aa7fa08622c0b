#pragma once
// Thread titles: the language model names a new thread after its opening question, in a detached
// task beside the answer's stream; on any failure the fallback title stays.
#include <memory>
#include <string>

#include "llm/provider.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::db {
class DbState;
}

namespace talvora_offline_lib::chat {

extern const std::string_view kChatTitlePrompt;

// Asks for a 3-6 word title and cleans the reply (white space, then straight double quotes at both
// ends, then white space again). An empty result is InvalidResponse("LLM returned empty title").
// `cancel` ends the request (Cancelled).
llm::LlmResult<std::string> chat_title_generator(
    llm::LlmProvider& provider, const std::string& question,
    const util::runtime::CancellationToken& cancel = util::runtime::CancellationToken::never());

struct TitleTask {
  std::string question;
  std::string thread_id;
  llm::ProviderHandle provider;
  std::shared_ptr<db::DbState> db;
  bool library = false;  // the words of the warnings
  // Shutdown: the request to the model ends with it.
  util::runtime::CancellationToken cancel = util::runtime::CancellationToken::never();
};

// Generates and stores the title on the calling thread; failures are logged only.
void run_title_task(TitleTask task);

// Starts run_title_task detached on a thread of the long-task pool: a remote model's answer is a
// wait for its server, which no thread of the blocking pool may do.
void spawn_title_task(TitleTask task);

}  // namespace talvora_offline_lib::chat
