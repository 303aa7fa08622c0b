/*
 * Builds the message list for one question about a job's transcript or document. load_chat_lines
 * turns the stored segments into labelled lines; build_transcript_chat_messages estimates their
 * size, picks a mode, and renders either those lines or the passages a search finds for the
 * question. The rendered context goes between a system prompt and a primed reply, followed by as
 * much recent history as the budget allows, and the question comes last.
 */
#include "chat/transcript_chat.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>

#include "app/app_state.hpp"
#include "chat/stream.hpp"
#include "db/conn.hpp"
#include "db/db_state.hpp"
#include "embeddings/model.hpp"
#include "jobs/job.hpp"
#include "jobs/listing.hpp"
#include "llm/budget.hpp"
#include "search/hybrid.hpp"
#include "search/vector_index.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::chat {
namespace {

namespace emb = embeddings;
constexpr std::string_view kCommandsTarget = "talvora_offline_lib::commands";

// Shared by both prompt heads. The citation forms named here must match what stamp writes, as the
// model is told to copy those markers from the lines.
constexpr std::string_view kPromptTail =
    "\n\nFormat your answers in GitHub-flavored Markdown. Use headings, bullet/numbered lists, **bold** for emphasis, "
    "and tables (with pipes and a header row) when the user asks for tabular data.\n\n"
    "When you reference a passage, cite it by copying the marker at the start of that line, brackets included, with "
    "nothing added inside them. Two formats are used:\n"
    "- `[t=M:SS]` (or `[t=H:MM:SS]`) for audio + subtitle sources\n"
    "- `[p=N]` for paginated documents (PDF / DOCX)\n"
    "Always include the citation right after the relevant sentence or list item. Multiple citations are fine when one "
    "fact spans several moments.\n\n"
    "Quote speakers by their displayed name. Stay concise \u2014 no preamble, no \"As an AI\u2026\", no restating the "
    "question.";

constexpr std::string_view kFullPromptHead =
    "You are an assistant that answers questions about a transcript or document. Always ground your answer in the "
    "content below. If it doesn't contain the information, say so plainly \u2014 do not invent facts. The first line "
    "of the user message may identify the source title (filename for documents, job name for recordings); treat "
    "names or topics in that title as context applying to every excerpt below it.";

constexpr std::string_view kExcerptPromptHead =
    "You are an assistant that answers questions about a transcript or document. The excerpt below is a "
    "relevance-ranked SUBSET of a much longer source, selected based on the user's question \u2014 earlier and later "
    "passages may not be shown. If asked about something not present in the excerpt, say so plainly; do not invent "
    "facts that aren't there. The first line of the user message may identify the source title (filename for "
    "documents, job name for recordings); treat names or topics in that title as context applying to every excerpt "
    "below it.";

constexpr std::string_view kFullIntro = "Here is the transcript. Each line is prefixed with its timecode:";
constexpr std::string_view kRagIntro =
    "Here are the most relevant excerpts from the transcript for the user's question. Each line is prefixed with "
    "its timecode:";

// A page number wins over the time. Otherwise the start is rounded down to whole seconds, and
// hours appear only from 3600 on: 75.9 gives [t=1:15] and 3725 gives [t=1:02:05].
std::string stamp(const ChatLine& line) {
  if (line.page) return fmt::format("[p={}]", *line.page);
  const double s = std::isnan(line.start) || line.start < 0 ? 0.0 : std::floor(line.start);
  // Converting a double beyond the int64 range is undefined, so huge and infinite starts are
  // capped first. NaN and negative starts have already become 0 above.
  const auto secs = s >= 9.0e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(s);
  if (secs < 3600) return fmt::format("[t={}:{:02}]", secs / 60, secs % 60);
  return fmt::format("[t={}:{:02}:{:02}]", secs / 3600, (secs / 60) % 60, secs % 60);
}

// Stops at the largest value instead of wrapping, so a huge transcript cannot look small when the
// mode is chosen.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Finds the passages of one job that fit the question: loads the embedding session, encodes the
// question, then searches by vector and by text together. Each step needs the one before it, and a
// failure in any of them is returned to the caller.
Result<std::vector<ChatLine>> retrieve_passages(app::AppState& state, const std::string& job_id,
                                                const std::string& question,
                                                const util::runtime::CancellationToken& cancel) {
  if (!state.embed) return err("state `embed` is not managed for command `chat_with_transcript_streaming`");
  TRY(emb::ensure_embedding_session(*state.embed, {.app_data_dir = state.data_dir,
                                                   .events = state.events,
                                                   .probe = state.system_probe,
                                                   .cancel = cancel}));
  auto vector = TRY(util::runtime::run_blocking("encode chat query", [&]() -> Result<std::vector<float>> {
    auto v = TRY(emb::encode_with_state(*state.embed, {question}, "e5 session not loaded"));
    // Cuts a longer vector down to kEmbeddingDim values; a shorter one is passed on as it is.
    if (v.size() > emb::kEmbeddingDim) v.resize(emb::kEmbeddingDim);
    return v;
  }));
  search::LibrarySearchRequest request;
  request.query = question;
  request.k = kRagPassages;
  // Limits the search to this job, so no other job's text can enter the prompt.
  request.job_filter = std::vector<std::string>{job_id};
  const auto hits = TRY(util::runtime::run_blocking("per-job rag search", [&] {
    const search::FullTextQuery text = search::full_text_query(question);
    return state.db->with([&](db::Conn& c) { return search::hybrid_segment_search(c, vector, text, request, cancel); });
  }));
  std::vector<ChatLine> out;
  for (const auto& h : hits) {
    out.push_back({h.speaker_display_name.value_or(h.speaker_key), h.text, h.page, h.start_seconds});
  }
  // Puts the hits back in source order, so the excerpts read as a sequence. Hits with the same
  // start keep the order the search gave them.
  std::ranges::stable_sort(out, {}, &ChatLine::start);
  return out;
}

}  // namespace

std::string_view to_string(ChatMode mode) {
  switch (mode) {
    case ChatMode::full:
      return "full";
    case ChatMode::rag:
      return "rag";
    case ChatMode::truncated:
      break;
  }
  return "truncated";
}

std::string format_context_lines(const std::vector<ChatLine>& lines) {
  std::string out;
  std::uint64_t total = 0;
  for (const auto& line : lines) {
    const std::string_view text = util::text::trim(line.text);
    if (text.empty()) continue;
    std::string rendered = fmt::format("{} {}: {}\n", stamp(line), line.label, text);
    total += rendered.size();
    if (total > kFullContextLimit) {
      out += kTruncationNotice;
      break;
    }
    out += rendered;
  }
  return out;
}

// Sizes the context without rendering it: text, label and a fixed overhead for each line that is
// not blank. It is an estimate for choosing the mode; format_context_lines applies its limit to
// the real bytes.
std::uint64_t estimate_context_bytes(const std::vector<ChatLine>& lines) {
  std::uint64_t total = 0;
  for (const auto& line : lines) {
    const std::string_view text = util::text::trim(line.text);
    if (text.empty()) continue;
    total = saturating_add(total, saturating_add(text.size(), saturating_add(line.label.size(), kLineOverhead)));
  }
  return total;
}

Result<std::vector<ChatLine>> load_chat_lines(db::Conn& conn, const std::string& job_id) {
  const auto segments = TRY(jobs::list_segments(conn, job_id));
  const auto speakers = TRY(jobs::list_speakers(conn, job_id));
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& s : speakers) names[s.speaker_key] = s.display_name;
  // Maps a segment id to its page. Segments without a page in document_chunks are absent and get a
  // time stamp instead.
  std::map<std::int64_t, std::int32_t> pages;
  {
    auto st = TRY_CTX(conn.prepare("SELECT dc.segment_id, dc.page\nFROM document_chunks dc\n"
                                   "JOIN segments s ON s.id = dc.segment_id\nWHERE s.job_id = ?1 AND dc.page IS NOT NULL"),
                      "prepare chunk pages");
    TRY_CTX(st.bind_all(job_id), "query chunk pages");
    while (TRY_CTX(st.step(), "query chunk pages")) {
      const auto id = TRY_CTX(st.get<std::int64_t>(0), "decode chunk page");
      const auto page = TRY_CTX(st.get<std::int64_t>(1), "decode chunk page");
      // Checked before the narrowing cast, which would otherwise turn an oversized page into a
      // wrong citation.
      if (page < std::numeric_limits<std::int32_t>::min() || page > std::numeric_limits<std::int32_t>::max()) {
        return err(fmt::format("decode chunk page: page {} out of range", page));
      }
      pages[id] = static_cast<std::int32_t>(page);
    }
  }
  std::vector<ChatLine> out;
  for (const auto& s : segments) {
    if (util::text::trim(s.text).empty()) continue;
    // A speaker key without an entry in the speaker list is shown as the key itself.
    const auto name = names.find(s.speaker_key);
    ChatLine line{name != names.end() ? name->second : s.speaker_key, s.text, std::nullopt, s.start_seconds};
    if (auto p = pages.find(s.id); p != pages.end()) line.page = p->second;
    out.push_back(std::move(line));
  }
  return out;
}

// Walks from the newest message back and stops at the first that does not fit, so what remains is
// an unbroken run up to the latest one. With a budget of 100 and sizes 10, 80, 60 from old to new,
// the 60 is kept, the 80 would make 140, and the 10 is not tried.
std::vector<llm::LlmMessage> history_messages(const std::vector<std::pair<std::string, std::string>>& history,
                                              std::uint64_t budget) {
  std::vector<llm::LlmMessage> out;
  std::uint64_t used = 0;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const std::string_view content = util::text::trim(it->second);
    if (used + content.size() > budget) break;
    used += content.size();
    // Any role other than "assistant" is sent as the user's.
    out.push_back({it->first == "assistant" ? llm::LlmRole::Assistant : llm::LlmRole::User, std::string(content)});
  }
  // Collected newest first, so the list is turned round to read in time order.
  std::ranges::reverse(out);
  return out;
}

// Works out how many bytes of history fit beside the fixed messages. A context size of 0 skips the
// calculation and gives the flat kHistoryBudget, which is otherwise the upper bound.
std::uint64_t history_budget(std::uint64_t context_tokens, const std::vector<llm::LlmMessage>& prompt) {
  if (context_tokens == 0) return kHistoryBudget;
  const std::uint64_t fits = llm::llm_char_budget(context_tokens, chat_options().max_tokens);
  std::uint64_t used = 0;
  // Each message also costs its chat-template framing; a few tokens' worth is counted for it.
  constexpr std::uint64_t kPerMessageBytes = 16;
  for (const auto& m : prompt) used += m.content.size() + kPerMessageBytes;
  // Must come before the subtraction, which is unsigned and would wrap to a huge budget. With
  // `fits` at 10000 and four messages of 9000 bytes in total, `used` is 9064 and 936 bytes remain.
  if (used >= fits) return 0;
  return std::min(kHistoryBudget, fits - used);
}

Result<TranscriptChatMessages> build_transcript_chat_messages(
    app::AppState& state, const std::string& job_id, const std::string& question,
    const std::vector<std::pair<std::string, std::string>>& history, const std::vector<ChatLine>& lines,
    std::uint64_t context_tokens, const util::runtime::CancellationToken& cancel) {
  const auto job = TRY(util::runtime::run_blocking(
      "load job for title", [&] { return state.db->with([&](db::Conn& c) { return jobs::load_job(c, job_id); }); }));
  const std::uint64_t full_chars = estimate_context_bytes(lines);
  const auto embedded = TRY(util::runtime::run_blocking("count embeddings", [&] {
    return state.db->with([&](db::Conn& c) -> Result<std::int64_t> {
      return TRY_CTX(search::count_job_vectors(c, job_id), "count job embeddings");
    });
  }));

  TranscriptChatMessages out;
  // Without stored vectors there is no passage search, so a source over the limit is cut short.
  // With vectors, a source above kRagThreshold is reduced to its best passages; anything smaller
  // goes in as full.
  if (embedded == 0) {
    out.mode = full_chars > kFullContextLimit ? ChatMode::truncated : ChatMode::full;
  } else {
    out.mode = full_chars > kRagThreshold ? ChatMode::rag : ChatMode::full;
  }
  std::string context;
  if (out.mode == ChatMode::rag) {
    // A failed search fails the whole build; there is no fallback to the full text.
    const auto passages = TRY(retrieve_passages(state, job_id, question, cancel));
    TLOG_INFO(kCommandsTarget, "chat routed to per-job RAG", {"job_id", job_id},
              {"segments_full", static_cast<std::int64_t>(lines.size())},
              {"segments_rag", static_cast<std::int64_t>(passages.size())},
              {"full_chars", static_cast<std::int64_t>(std::min<std::uint64_t>(full_chars, INT64_MAX))});
    context = format_context_lines(passages);
  } else {
    context = format_context_lines(lines);
  }

  std::string user;
  // A job that was not found, or one with a blank name, only loses the title line.
  if (job) {
    const std::string_view name = util::text::trim(job->name);
    if (!name.empty()) {
      user += fmt::format("Source title: \"{}\" \u2014 treat names or topics in the title itself as part of the context.\n\n",
                          name);
    }
  }
  user += out.mode == ChatMode::rag ? kRagIntro : kFullIntro;
  user += "\n\n";
  user += context;

  const std::string_view head = out.mode == ChatMode::rag ? kExcerptPromptHead : kFullPromptHead;
  out.messages.push_back({llm::LlmRole::System, std::string(head) + std::string(kPromptTail)});
  out.messages.push_back({llm::LlmRole::User, std::move(user)});
  // Stands between the context and what follows, so that with no history the context and the
  // question are not two user messages in a row.
  out.messages.push_back({llm::LlmRole::Assistant, std::string(kPrimedReply)});
  llm::LlmMessage last{llm::LlmRole::User, std::string(util::text::trim(question))};
  // The budget has to count the question too, but the history goes before it in the final list. So
  // a copy with the question added is measured, and the real list gets the history first and the
  // question last.
  std::vector<llm::LlmMessage> prompt = out.messages;
  prompt.push_back(last);
  for (auto& m : history_messages(history, history_budget(context_tokens, prompt))) out.messages.push_back(std::move(m));
  out.messages.push_back(std::move(last));
  return out;
}

}  // namespace talvora_offline_lib::chat
