/*
 * Runs a library search from query text to filtered hits. library_search_with_judge trims the
 * query, encodes it when the embedding model is present, runs the hybrid search, and hands any
 * hits to judge_relevance with the current language-model provider. The judge numbers the hits
 * from 1 in its prompt, and parse_judge_reply turns the reply back into those numbers, so prompt,
 * parser and log share one numbering. Errors while encoding or searching end the search, whereas
 * trouble in the judge step gives back the unfiltered hits.
 */
#include "search/library_search.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>

#include "db/db_state.hpp"
#include "llm/dispatch.hpp"
#include "llm/provider.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::search {
namespace {

// Transcript text, queries and replies never reach the log: the judge logs counts and sizes.
constexpr std::string_view kJudgeLog = "talvora_offline_lib::search::judge";

// Upper-cases by Unicode rules in the root locale, so the result does not depend on the system
// language; under Turkish rules, for example, "i" would not become a plain "I".
std::string upper(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string error_debug(const llm::LlmError& e) {
  using K = llm::LlmError::Kind;
  // There is no default case, so a compiler that checks enum switches can point out a kind added
  // later; the return after the switch covers a value outside the listed kinds.
  switch (e.kind()) {
    case K::Disabled: return "Disabled";
    case K::Cancelled: return "Cancelled";
    case K::NotLoaded: return fmt::format("NotLoaded(\"{}\")", e.message());
    case K::Network: return fmt::format("Network(\"{}\")", e.message());
    case K::Auth: return fmt::format("Auth(\"{}\")", e.message());
    case K::InvalidResponse: return fmt::format("InvalidResponse(\"{}\")", e.message());
    case K::Backend: return fmt::format("Backend(\"{}\")", e.message());
  }
  return "Backend";
}

// `kept` must hold one flag per hit, in the order of `hits`. The logged index is 1-based like the
// prompt's numbers, and a hit without a semantic similarity is logged as 0.0.
void log_verdicts(const std::vector<SearchHit>& hits, const std::vector<bool>& kept, std::string_view rejected) {
  for (std::size_t i = 0; i < hits.size(); ++i) {
    TLOG_INFO(kJudgeLog, "LLM judge: verdict", {"status", kept[i] ? std::string_view("kept") : rejected},
              {"index", i + 1}, {"sim", hits[i].semantic_similarity.value_or(0.0)}, {"text_bytes", hits[i].text.size()});
  }
}

}  // namespace

// The reply format asked for here is what parse_judge_reply reads: numbers between other
// characters, or the word NONE. A change to the format has to be made in both places and in
// judge_user_prompt, which repeats it.
const std::string_view kJudgeSystemPrompt =
    "You filter transcript-search results for relevance. Transcripts can be in any language (English, Dutch, "
    "French, German, etc.) \u2014 reason about the MEANING of each passage, not surface word matches.\n"
    "\n"
    "Your job is to surface the moments a user would want to revisit. A user types a query to FIND CONTENT "
    "MENTIONING that topic \u2014 not to test whether the passage explains the topic in full. Lean toward "
    "inclusion.\n"
    "\n"
    "A passage is RELEVANT if:\n"
    "- It discusses, mentions, or describes the query topic.\n"
    "- It mentions a specific instance of the topic. Query \"pets\" \u2192 passages about cats, dogs, fish are "
    "RELEVANT. Query \"social media\" \u2192 \"LinkedIn\", \"Tinder\", \"Instagram\" are RELEVANT.\n"
    "- It mentions an entity, person, place, or thing that MATCHES a descriptive query, even if the passage "
    "doesn't explain why it matches. Query \"a country that recently left the EU\" \u2192 any passage mentioning "
    "\"England\", \"the UK\", \"Britain\" is RELEVANT (the UK is the country in question). Query \"a famous "
    "American civil rights leader\" \u2192 \"Ottoline Brack\" is RELEVANT. Query \"someone who paints\" \u2192 "
    "\"my friend the artist\" is RELEVANT.\n"
    "- It covers behaviors, attributes, parts, supplies, or anecdotes related to the topic. Query \"pets\" \u2192 "
    "scratching, feeding, leash, vet, claws are RELEVANT. Query \"presentations\" \u2192 PowerPoint, slides, "
    "audience are RELEVANT.\n"
    "\n"
    "A passage is NOT RELEVANT only when it is:\n"
    "- A generic short filler phrase (\"Thank you.\", \"I don't know.\", \"OK.\")\n"
    "- An audio annotation ([applause], (music), (laughter))\n"
    "- About a CLEARLY UNRELATED subject (no entity match, no topic match, no adjacent theme).\n"
    "\n"
    "If a passage just mentions the relevant entity in passing, that still counts as RELEVANT \u2014 the user is "
    "searching, not asking for an essay.\n"
    "\n"
    "When uncertain, INCLUDE. Showing a slightly tangential result is much better than hiding a relevant one.\n"
    "\n"
    "Return ONLY a comma-separated list of relevant passage numbers (example: \"1, 3, 7\"), or the literal word "
    "NONE if absolutely no passages relate to the query. Do not explain your reasoning.";

// Numbers the passages by their position in `hits`, starting at 1; judge_relevance later maps
// number k back to hits[k - 1], so the order must not change in between. A hit without a speaker
// name shows "?".
std::string judge_user_prompt(std::string_view query, const std::vector<SearchHit>& hits) {
  std::string candidates;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    candidates += fmt::format("{}. ({}) {}\n", i + 1, hits[i].speaker_display_name.value_or("?"),
                              util::text::trim(hits[i].text));
  }
  return fmt::format(
      "User query: \"{}\"\n\nCandidate passages:\n{}\nReturn the numbers of passages that are RELEVANT to the query, "
      "comma-separated (example: \"1, 3, 7\"). Reminder: descriptive queries point at entities \u2014 a query like "
      "\"a country that left the EU\" is satisfied by passages mentioning the UK / England / Britain, even just in "
      "passing. Specific instances (a cat is a pet, LinkedIn is social media) are RELEVANT. When uncertain, "
      "INCLUDE. If absolutely no passages relate, return exactly \"NONE\". Do not explain.",
      query, candidates);
}

JudgeVerdict parse_judge_reply(std::string_view reply, std::size_t candidates) {
  JudgeVerdict v;
  const std::string t(util::text::trim(reply));
  const std::string up = upper(t);
  // Looks at whole runs of A to Z, so "none." counts as NONE while "NONETHELESS" does not. This
  // pass comes first, so the word wins over numbers in the same reply.
  for (std::size_t i = 0; i < up.size();) {
    if (up[i] < 'A' || up[i] > 'Z') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < up.size() && up[j] >= 'A' && up[j] <= 'Z') ++j;
    if (std::string_view(up).substr(i, j - i) == "NONE") {
      v.none = true;
      return v;
    }
    i = j;
  }
  // Each run of digits is one number and whatever lies between is skipped. With 5 candidates, "3,
  // 9, 3, 1" keeps 3 and 1: 9 is out of range and the second 3 is a repeat. A range is not
  // expanded, so "1-3" gives 1 and 3.
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] < '0' || t[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    std::uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(t.data() + i, t.data() + j, n);
    // A number too large for 64 bits sets `ec` and is dropped. The range check is what keeps
    // hits[k - 1] in judge_relevance within bounds, and the repeat check keeps a hit from being
    // returned twice.
    if (ec == std::errc() && n >= 1 && n <= candidates && std::ranges::find(v.kept, n) == v.kept.end()) {
      v.kept.push_back(n);
    }
    i = j;
  }
  return v;
}

std::vector<SearchHit> judge_relevance(llm::LlmProvider& provider, std::string_view query, std::vector<SearchHit> hits,
                                       const util::runtime::CancellationToken& cancel) {
  using llm::LlmMessage;
  using llm::LlmRole;
  const std::string provider_id(provider.id());
  // Returns before the prompt is built, so the judge passes no passage to a remote provider.
  if (!provider.capabilities().offline) {
    TLOG_DEBUG(kJudgeLog, "LLM judge skipped: active provider is remote (offline=false)", {"provider", provider_id});
    return hits;
  }
  const std::size_t n = hits.size();
  std::vector<LlmMessage> messages{{LlmRole::System, std::string(kJudgeSystemPrompt)},
                                   {LlmRole::User, judge_user_prompt(query, hits)}};
  llm::GenerationOptions options;
  // The fixed seed and low temperature hold down variation between runs; the token limit suits a
  // short list of numbers.
  options.seed = 7;
  options.max_tokens = 100;
  options.temperature = 0.1F;
  TLOG_INFO(kJudgeLog, "LLM judge: dispatching", {"query_bytes", query.size()}, {"candidates", n},
            {"provider", provider_id});
  auto reply = provider.complete(std::move(messages), options, cancel);
  if (!reply) {
    TLOG_WARN(kJudgeLog, "LLM judge call failed; returning embedding-only results", {"provider", provider_id},
              {"error", error_debug(reply.error())});
    return hits;
  }
  const std::string_view t = util::text::trim(*reply);
  TLOG_INFO(kJudgeLog, "LLM judge: raw response", {"response_bytes", t.size()});
  const JudgeVerdict verdict = parse_judge_reply(t, n);
  // Must be tested before the empty check below: `kept` is empty in both cases, but NONE means no
  // hits while an unreadable reply means all of them.
  if (verdict.none) {
    log_verdicts(hits, std::vector<bool>(n, false), "rejected (NONE)");
    TLOG_INFO(kJudgeLog, "LLM judge marked every candidate irrelevant", {"total", n});
    return {};
  }
  if (verdict.kept.empty()) {
    TLOG_WARN(kJudgeLog, "LLM judge response unparseable; returning embedding-only results",
              {"response_bytes", t.size()});
    return hits;
  }
  // The flags serve only the log, which goes through the hits by position.
  std::vector<bool> kept(n, false);
  for (std::size_t k : verdict.kept) kept[k - 1] = true;
  log_verdicts(hits, kept, "rejected");
  TLOG_INFO(kJudgeLog, "LLM judge filter applied", {"kept", verdict.kept.size()}, {"total", n});
  std::vector<SearchHit> out;
  out.reserve(verdict.kept.size());
  // The result follows the order in which the model named the numbers, not the search ranking: a
  // reply of "3, 1" returns the third hit, then the first.
  for (std::size_t k : verdict.kept) out.push_back(hits[k - 1]);
  return out;
}

Result<std::vector<SearchHit>> library_search_with_judge(const SearchContext& ctx, LibrarySearchRequest request) {
  // A trimmed copy for the encoder and the judge; `request` itself goes to the search with its
  // query as received, and is moved from there.
  const std::string query(util::text::trim(request.query));
  if (query.empty()) return std::vector<SearchHit>{};
  // Keyword search needs no model: without the embedding model the full-text index answers alone,
  // and a search never starts a download.
  std::vector<float> vector;
  if (embeddings::embedding_model_present(*ctx.embed, ctx.load.app_data_dir, ctx.cancel)) {
    // Once the model is present, a failure to load it or to encode ends the search with that
    // error; there is no fallback to full text here.
    TRY(embeddings::ensure_embedding_session(*ctx.embed, embeddings::waiting_with(ctx.load, ctx.cancel)));
    vector = TRY(util::runtime::run_blocking("encode query", [&]() -> Result<std::vector<float>> {
      auto v = TRY(embeddings::encode_with_state(*ctx.embed, {query}, "embedding session not loaded"));
      // Keeps the leading kEmbeddingDim components of a longer vector; a shorter one is passed on
      // as it is.
      if (v.size() > embeddings::kEmbeddingDim) v.resize(embeddings::kEmbeddingDim);
      return v;
    }));
  } else {
    TLOG_DEBUG("talvora_offline_lib::search", "library search without the embedding model: full-text only");
  }
  // `vector` is still empty here when the model is absent. Both it and `request` are moved into
  // the search and must not be used afterwards.
  std::vector<SearchHit> hits = TRY(util::runtime::run_blocking(
      "library_search", [&] { return search_segments_blocking(ctx.db, std::move(vector), std::move(request), ctx.cancel); }));
  if (hits.empty()) return hits;
  llm::ProviderHandle provider = ctx.llm->current();
  // The provider call may wait long: it runs on the blocking pool, never on a command thread.
  auto judged = util::runtime::run_blocking("relevance judge", [&] { return judge_relevance(*provider, query, hits, ctx.cancel); });
  // judge_relevance reports no errors itself, so this is a failure of the blocking call. `hits`
  // was passed by copy and is still whole, which is why it can be returned here.
  if (!judged) return hits;
  return std::move(*judged);
}

}  // namespace talvora_offline_lib::search
