/*
 * Asks the language model for a short thread title and writes it over the fallback one.
 * spawn_title_task hands the task to the long-task pool, where run_title_task calls
 * chat_title_generator and then stores the result through update_title. A failure at either step
 * ends in a warning, and the title already stored stays.
 */
#include "chat/title.hpp"

#include "chat/threads.hpp"
#include "db/db_state.hpp"
#include "llm/budget.hpp"
#include "util/log.hpp"
#include "util/runtime/blocking_apart.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::chat {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::chat";

}  // namespace

const std::string_view kChatTitlePrompt =
    "Generate a short, specific title for a chat conversation, based only on the user's opening question about a "
    "meeting transcript. 3-6 words. No quotes, no trailing punctuation, no generic filler like \"Chat about\" or "
    "\"Discussion on\" \u2014 just the specific topic. Reply with the title text ONLY, nothing else.";

llm::LlmResult<std::string> chat_title_generator(llm::LlmProvider& provider, const std::string& question,
                                                 const util::runtime::CancellationToken& cancel) {
  llm::GenerationOptions options;
  options.think_budget = llm::resolve_think_budget("chat_title");
  options.seed = 7;
  // Caps the reply at a few words' worth of tokens, as the prompt asks for 3-6 words.
  options.max_tokens = 24;
  options.temperature = 0.4F;
  std::vector<llm::LlmMessage> messages{{llm::LlmRole::System, std::string(kChatTitlePrompt)},
                                        {llm::LlmRole::User, std::string(util::text::trim(question))}};
  auto reply = provider.complete(std::move(messages), options, cancel);
  if (!reply) return std::unexpected(reply.error());
  std::string_view title = util::text::trim(*reply);
  // The order matters: outer white space would hide the quotes, and removing the quotes can expose
  // more white space. The reply ` " Budget plan " ` becomes `Budget plan`, and a reply of quotes
  // alone becomes empty and is refused below.
  title = util::text::trim_chars(title, "\"");
  title = util::text::trim(title);
  if (title.empty()) return std::unexpected(llm::LlmError::invalid_response("LLM returned empty title"));
  return std::string(title);
}

void run_title_task(TitleTask task) {
  auto title = chat_title_generator(*task.provider, task.question, task.cancel);
  if (!title) {
    TLOG_WARN(kLogTarget,
              task.library ? "library thread title generation failed; keeping fallback"
                           : "chat thread title generation failed; keeping fallback title",
              {"error", title.error().display()});
    return;
  }
  const std::string_view what = task.library ? "update library thread title" : "update thread title";
  // The result has two layers: the outer error means the blocking step itself failed, the inner
  // one comes from the database.
  auto stored = util::runtime::run_blocking_apart(what, [&] {
    return task.db->with([&](db::Conn& c) { return update_title(c, task.thread_id, *title); });
  });
  if (!stored) {
    TLOG_WARN(kLogTarget, "join " + std::string(what), {"error", stored.error().text});
  } else if (!*stored) {
    TLOG_WARN(kLogTarget, std::string(what), {"error", stored->error()});
  }
}

void spawn_title_task(TitleTask task) {
  // The shared_ptr keeps the closure copyable whatever the task holds. The task is moved out when
  // it runs, so the closure is good for one run.
  util::runtime::long_task_pool().spawn_detached(
      [task = std::make_shared<TitleTask>(std::move(task))]() mutable { run_title_task(std::move(*task)); });
}

}  // namespace talvora_offline_lib::chat
