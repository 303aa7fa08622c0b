/*
 * Carries one chat answer from the provider to the window and into the thread. run_chat_stream
 * starts a producer that writes events into a token channel, reads the other end itself, sends
 * each event on under the task's event name and gathers the text, which it stores once the
 * producer has finished. A library turn without hits gets a fixed answer through the same channel.
 * The stream runs detached, so failures are logged or sent as error events instead of being
 * returned.
 */
#include "chat/stream.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <future>

#include "app/event_sink.hpp"
#include "chat/threads.hpp"
#include "llm/budget.hpp"
#include "util/log.hpp"
#include "util/runtime/blocking_apart.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::chat {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::chat";

bool allowed_in_event_name(char32_t c) {
  return c == '-' || c == '/' || c == ':' || c == '_' || util::text::is_alphanumeric(c);
}

}  // namespace

llm::GenerationOptions chat_options() {
  llm::GenerationOptions o;
  o.think_budget = llm::resolve_think_budget("chat");
  o.seed = 7;
  o.max_tokens = 1500;
  o.temperature = 0.6F;
  return o;
}

// An error carries its text under "message" and a delta under "text", though both come from
// event.text.
nlohmann::ordered_json to_json(const llm::ChatStreamEvent& event) {
  switch (event.kind) {
    case llm::ChatStreamEvent::Kind::Delta:
      return {{"kind", "delta"}, {"text", event.text}};
    case llm::ChatStreamEvent::Kind::Done:
      return {{"kind", "done"}, {"total_tokens", event.total_tokens}};
    case llm::ChatStreamEvent::Kind::Error:
      break;
  }
  return {{"kind", "error"}, {"message", event.text}};
}

// Goes by whole code points, not bytes, and stops at the first one not allowed: "turn-7:a" passes,
// while "a b", "a.b" and an empty id fail.
Status validate_stream_id(std::string_view stream_id) {
  bool ok = util::is_valid_utf8(stream_id) && !stream_id.empty();
  for (std::string_view rest = stream_id; ok && !rest.empty();) {
    const auto d = util::text::first_code_point(rest);
    ok = d.len > 0 && allowed_in_event_name(d.cp);
    rest.remove_prefix(d.len == 0 ? 1 : d.len);
  }
  if (ok) return {};
  return err(fmt::format("invalid stream_id \"{}\": only letters, digits, '-', '/', ':' and '_' are allowed", stream_id));
}

// The prefix is tested first because substr throws when its start lies beyond the end of a shorter
// name.
Status emit_chat_stream_event(app::EventSink& events, std::string_view event_name, const llm::ChatStreamEvent& event) {
  if (!event_name.starts_with(kChatEventPrefix) || !validate_stream_id(event_name.substr(kChatEventPrefix.size()))) {
    return err(fmt::format("illegal event name: {}", event_name));
  }
  events.emit(event_name, to_json(event));
  return {};
}

llm::LlmCalls::Call begin_chat_call(llm::LlmCalls* calls, std::string_view stream_id,
                                    const util::runtime::CancellationToken& shutdown) {
  return llm::begin_call(calls, llm::CallKind::chat, std::string(stream_id), shutdown);
}

void forward_provider_stream(const llm::ProviderHandle& provider, std::vector<llm::LlmMessage> messages,
                             llm::GenerationOptions options, llm::TokenSender sender,
                             const util::runtime::CancellationToken& cancel) {
  // The clone keeps the channel open until the error item is in it, even after the provider has
  // dropped its own sender.
  const llm::TokenSender keep = sender;
  auto result = provider->stream(std::move(messages), std::move(options), std::move(sender), cancel);
  if (result) return;
  TLOG_WARN(kLogTarget, "chat stream provider exited with error", {"error", result.error().display()});
  (void)keep.send(llm::ChatStreamEvent::error(llm::llm_error_message(result.error())));
}

void produce_library_answer(const llm::ProviderHandle& provider, std::vector<llm::LlmMessage> messages,
                            llm::GenerationOptions options, llm::TokenSender sender, bool no_hits,
                            const util::runtime::CancellationToken& cancel) {
  if (!no_hits) {
    return forward_provider_stream(provider, std::move(messages), std::move(options), std::move(sender), cancel);
  }
  // The fixed text travels as an ordinary delta, so it is shown and stored like a model's answer.
  // If the send fails, the receiver is gone and the closing event is pointless.
  if (!sender.send(llm::ChatStreamEvent::delta(std::string(kLibraryNoHitsAnswer)))) return;
  (void)sender.send(llm::ChatStreamEvent::done(0));
}

void run_chat_stream(ChatStreamTask task) {
  auto producer = util::runtime::long_task_pool().spawn(
      [provider = task.provider, messages = std::move(task.messages), options = task.options,
       sender = std::move(task.sender), library = task.library, no_hits = task.no_hits,
       cancel = task.call.token()]() mutable {
        if (library) {
          produce_library_answer(provider, std::move(messages), std::move(options), std::move(sender), no_hits,
                                 cancel);
        } else {
          forward_provider_stream(provider, std::move(messages), std::move(options), std::move(sender), cancel);
        }
      });
  std::string answer;
  {
    // Moved into this block so that leaving it drops the receiver before producer.get(). Left in
    // the task, it would outlive that wait, and after a failed emit the producer could go on
    // sending to a channel nobody reads.
    llm::TokenReceiver receiver = std::move(task.receiver);
    while (auto event = receiver.recv()) {
      // A model may emit bytes that are not UTF-8; the front end and the thread store only take
      // text, so such bytes become U+FFFD in the event and in the stored answer alike.
      if (!util::is_valid_utf8(event->text)) event->text = util::text::utf8_lossy(event->text);
      // Only deltas count, and they are added before the emit. "Hel", "lo" and then an error store
      // "Hello", without the error text; a delta whose emit fails is stored too.
      if (event->kind == llm::ChatStreamEvent::Kind::Delta) answer += event->text;
      auto emitted = emit_chat_stream_event(*task.events, task.event_name, *event);
      if (!emitted) {
        TLOG_WARN(kLogTarget, "emit failed", {"error", emitted.error()}, {"event_name", task.event_name});
        break;
      }
    }
  }  // dropping the receiver makes every later send fail
  try {
    producer.get();
  } catch (...) {
    // The producer's own failure changes nothing: what arrived is what is stored.
  }
  if (answer.empty()) return;
  const std::string what = task.library ? "persist library assistant message" : "persist assistant message";
  // The result has two layers: the outer one fails when the work could not be run, the inner one
  // when the store refused the message. Both are only logged, as the answer has already been sent
  // to the window.
  auto stored = util::runtime::run_blocking_apart(
      what, [&] { return persist_assistant_message(*task.db, task.thread_id, answer); });
  if (!stored) {
    TLOG_WARN(kLogTarget, "join " + what, {"error", stored.error().text});
  } else if (!*stored) {
    TLOG_WARN(kLogTarget, what, {"error", stored->error()});
  }
}

void spawn_chat_stream(ChatStreamTask task) {
  // The shared_ptr lets the lambda be copied without copying the task. Its body moves the task
  // out, so it can run only once.
  util::runtime::long_task_pool().spawn_detached(
      [task = std::make_shared<ChatStreamTask>(std::move(task))]() mutable { run_chat_stream(std::move(*task)); });
}

}  // namespace talvora_offline_lib::chat
