#pragma once
// The answer stream of one chat turn: a producer fills the turn's token channel (from the provider,
// or with the fixed library answer), and the streaming task forwards every item as the event
// "llm:chat:{stream id}", collects the answer and stores it once the stream has ended.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/calls.hpp"
#include "llm/provider.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::app {
class EventSink;
}
namespace talvora_offline_lib::db {
class DbState;
}

namespace talvora_offline_lib::chat {


inline constexpr std::string_view kChatEventPrefix = "llm:chat:";
inline constexpr std::string_view kLibraryNoHitsAnswer =
    "I couldn't find anything relevant in the indexed transcripts. Try a different question, broaden the scope, "
    "or run Settings \u2192 Re-index library if some jobs are still pending.";

// The options of every chat answer: think budget of task "chat", seed 7, 1500 tokens, temperature 0.6.
llm::GenerationOptions chat_options();

// {"kind":"delta","text":…}, {"kind":"done","total_tokens":…} or {"kind":"error","message":…}.
nlohmann::ordered_json to_json(const llm::ChatStreamEvent& event);

// Event names allow letters and digits of any script and '-', '/', ':', '_'. A turn checks its
// stream id up front, so a bad id fails the command instead of silently dropping every event.
// Errors: "invalid stream_id {id:?}: only letters, digits, '-', '/', ':' and '_' are allowed".
Status validate_stream_id(std::string_view stream_id);

// Emits one stream event; fails for an event name that the front end could never receive.
Status emit_chat_stream_event(app::EventSink& events, std::string_view event_name, const llm::ChatStreamEvent& event);

struct ChatStreamTask {
  std::vector<llm::LlmMessage> messages;
  llm::GenerationOptions options;
  std::shared_ptr<app::EventSink> events;
  std::string event_name;
  std::string thread_id;
  llm::TokenSender sender;
  llm::TokenReceiver receiver;
  llm::ProviderHandle provider;
  std::shared_ptr<db::DbState> db;
  bool library = false;  // a library turn: its producer and the words of its log lines
  bool no_hits = false;  // library turn with nothing to answer from: the fixed answer
  // The answer as a call the window can stop (by its stream id) and shutdown ends; it leaves the
  // registry when the stream has ended.
  llm::LlmCalls::Call call;
};

// The turn's call: registered as the chat answer of `stream_id`, ended also by `shutdown`.
llm::LlmCalls::Call begin_chat_call(llm::LlmCalls* calls, std::string_view stream_id,
                                    const util::runtime::CancellationToken& shutdown);

// What ends the steps a turn takes inside its command (the search, the embedding model's load): the
// window's stop of its answer (the call's token) and the command's own token (its deadline,
// shutdown). Lives for as long as the command's body.
class TurnCancel {
 public:
  TurnCancel(const llm::LlmCalls::Call& call, const util::runtime::CancellationToken& command)
      : by_call_(call.token().on_cancel([t = token_] { t.cancel(); })),
        by_command_(command.on_cancel([t = token_] { t.cancel(); })) {}
  const util::runtime::CancellationToken& token() const { return token_; }

 private:
  util::runtime::CancellationToken token_;
  util::runtime::CancelCallback by_call_;
  util::runtime::CancelCallback by_command_;
};

// Runs the turn's stream to its end on the calling thread: forwards events, stores a non-empty answer
// (what arrived before a stop included).
void run_chat_stream(ChatStreamTask task);

// Starts run_chat_stream detached on a thread of the long-task pool: a remote answer waits for its
// server, which no thread of the blocking pool may do.
void spawn_chat_stream(ChatStreamTask task);

// The per-job producer: the provider streams into `sender` until the answer ends or `cancel` fires; a
// failure adds one error event.
void forward_provider_stream(const llm::ProviderHandle& provider, std::vector<llm::LlmMessage> messages,
                             llm::GenerationOptions options, llm::TokenSender sender,
                             const util::runtime::CancellationToken& cancel);

// The library producer: the fixed answer when there is nothing to answer from, else the provider.
void produce_library_answer(const llm::ProviderHandle& provider, std::vector<llm::LlmMessage> messages,
                            llm::GenerationOptions options, llm::TokenSender sender, bool no_hits,
                            const util::runtime::CancellationToken& cancel);

}  // namespace talvora_offline_lib::chat
