#pragma once
// Chat about one job: its transcript as time- or page-stamped context lines, the choice between the
// whole transcript, a cut-off transcript and retrieved passages, and the message list of one turn.
// Shared by the streaming and the non-streaming chat commands.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/provider.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::app {
struct AppState;
}
namespace talvora_offline_lib::db {
class Conn;
}

namespace talvora_offline_lib::chat {

struct ChatLine {
  std::string label;  // speaker display name, or the raw key
  std::string text;   // as stored
  std::optional<std::int32_t> page;
  double start = 0.0;
};

enum class ChatMode { full, rag, truncated };
std::string_view to_string(ChatMode mode);

inline constexpr std::uint64_t kLineOverhead = 12;
inline constexpr std::uint64_t kRagThreshold = 12'000;
inline constexpr std::uint64_t kFullContextLimit = 40'000;
// The most earlier messages of a thread sent with a turn: the newest ones whose trimmed texts fit in
// this many bytes. A model with a known context gets less: what its window leaves after the rest of
// the prompt and the answer (history_budget).
inline constexpr std::uint64_t kHistoryBudget = 40'000;
inline constexpr std::size_t kRagPassages = 20;
inline constexpr std::string_view kPrimedReply = "Got it \u2014 ready for your questions.";
inline constexpr std::string_view kTruncationNotice =
    "[...transcript truncated for length; answer based on what's shown...]\n";

// "[t=M:SS]", "[t=H:MM:SS]" or "[p=N]" lines, capped at 40,000 bytes with the notice.
std::string format_context_lines(const std::vector<ChatLine>& lines);

// The bytes estimate that chooses the mode (trimmed text + label + 12 per non-blank line).
std::uint64_t estimate_context_bytes(const std::vector<ChatLine>& lines);

// The job's non-blank segments in position order. Caller holds the connection.
// Errors: those of list_segments and list_speakers, "prepare chunk pages: {}", "query chunk pages: {}",
// "decode chunk page: {}".
Result<std::vector<ChatLine>> load_chat_lines(db::Conn& conn, const std::string& job_id);

// The newest earlier messages whose trimmed texts fit `budget` bytes, oldest first, as model messages.
std::vector<llm::LlmMessage> history_messages(const std::vector<std::pair<std::string, std::string>>& history,
                                                        std::uint64_t budget = kHistoryBudget);

// The bytes of history a turn may add to `prompt` (the turn's other messages) for a model whose
// context holds `context_tokens` (0: unknown, as for most remote providers): kHistoryBudget for an
// unknown context, else what the context leaves after the prompt and the answer's tokens, at most
// kHistoryBudget and never below 0. A local model whose context was shortened for lack of memory
// reports the shortened one, so history shrinks with it.
std::uint64_t history_budget(std::uint64_t context_tokens, const std::vector<llm::LlmMessage>& prompt);

struct TranscriptChatRequest {
  std::string job_id;
  std::string thread_id;
  std::string query;
};

struct TranscriptChatMessages {
  ChatMode mode = ChatMode::full;
  std::vector<llm::LlmMessage> messages;
};

// Chooses the mode and assembles the turn's messages (system prompt, context, primed reply,
// history within history_budget for `context_tokens`, the trimmed question). The passages' search
// and the embedding model's load end at `cancel`.
Result<TranscriptChatMessages> build_transcript_chat_messages(app::AppState& state, const std::string& job_id,
                                                              const std::string& question,
                                                              const std::vector<std::pair<std::string, std::string>>& history,
                                                              const std::vector<ChatLine>& lines,
                                                              std::uint64_t context_tokens,
                                                              const util::runtime::CancellationToken& cancel);

}  // namespace talvora_offline_lib::chat
