/*
 * Loads a model into the process's single llama.cpp session, generates text with it and frees it
 * when idle. lock_loaded_slot fills a slot, first emptying another slot that holds the session,
 * and returns it locked so the model stays in place while the caller generates. Each generation
 * gets its own context through a TokenSource: begin decodes the prompt, then sampled tokens are
 * fed back with accept until the end, with inject_close stepping in when the reasoning budget runs
 * out. g_session_held and g_holder are the process-wide state behind the loads.
 */
#include "llm/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "llm/reasoning.hpp"
#include "util/log.hpp"
#include "util/runtime/compute_thread.hpp"
#include "util/runtime/sync.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::llm {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::llm::session";

// Set while a session exists anywhere in the process.
std::atomic<bool> g_session_held{false};

// Serialises every load (one permit, waited for with the caller's token); remembers the slot that
// holds the process's session.
util::runtime::Semaphore g_loads(1);
// Weak, so remembering a slot does not keep its model in memory once the slot is gone. It may name
// a slot that has been emptied since, so an eviction checks what it took out.
std::weak_ptr<session_detail::SlotCell> g_holder;  // touched only with g_loads' permit held

std::string wait_error(util::runtime::WaitError e) {
  return fmt::format("the wait for the language model was {}", util::runtime::to_string(e));
}

std::string optional_text(std::optional<std::uint32_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The longest prefix of `s` that does not end inside a UTF-8 character still waiting for its bytes.
std::size_t complete_utf8_prefix(std::string_view s) {
  // Three bytes are enough to look at: a UTF-8 character has at most four, so an unfinished one
  // has at most three. For "a" followed by E2 82, the second step finds the lead E2 and the result
  // is 1.
  const std::size_t look = std::min<std::size_t>(3, s.size());
  for (std::size_t back = 1; back <= look; ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    return util::text::is_incomplete_sequence(s.substr(s.size() - back)) ? s.size() - back : s.size();
  }
  // Reached for empty input and when only continuation bytes were seen, as at the end of a whole
  // four-byte character; nothing is held back then.
  return s.size();
}

// llama_decode on the compute thread (see compute_thread.hpp), failing as "{what}: {why}".
Status decode_batch(llama_context* ctx, llama_batch batch, std::string_view what) {
  std::int32_t rc = 0;
  try {
    rc = util::runtime::run_on_compute_thread([&] { return llama_decode(ctx, batch); });
  } catch (...) {
    return err(fmt::format("{}: {}", what, util::runtime::task_failure_cause(std::current_exception())));
  }
  // llama_decode returns 0 on success; its positive warning codes count as failures here too.
  if (rc != 0) return err(fmt::format("{}: {}", what, decode_failure_text(rc)));
  return {};
}

// Call begin once before anything else, then sample, and after each sample either accept or
// inject_close. Both keep pos_ at the next free position and last_ at the batch entry whose logits
// the next sample reads.
class LlamaTokenSource final : public TokenSource {
 public:
  LlamaTokenSource(const LlamaSession& session, LlamaContextPtr ctx, std::uint32_t seed, float temperature,
                   std::optional<std::string> grammar)
      : vocab_(llama_model_get_vocab(session.model())),
        n_ctx_(session.n_ctx()),
        ctx_(std::move(ctx)),
        seed_(seed),
        temperature_(temperature),
        grammar_text_(std::move(grammar)) {}

  std::uint32_t context_length() const override { return n_ctx_; }

  Result<std::size_t> begin(std::string_view prompt) override {
    auto tokens = TRY_CTX(tokenize_text(vocab_, prompt, /*add_special=*/true), "tokenize");
    if (tokens.empty()) return err("empty prompt after tokenization");
    // An equal count is refused too: 4096 tokens in a context of 4096 would leave no position for
    // a generated one.
    if (tokens.size() >= n_ctx_)
      return err(fmt::format("prompt too long: {} tokens >= context {}", tokens.size(), n_ctx_));

    batch_ = std::make_unique<LlamaBatch>(static_cast<std::int32_t>(n_ctx_));
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // Logits are requested for the last prompt token only, as that is the one row the first
      // sample needs.
      TRY_CTX(batch_->add(tokens[i], static_cast<llama_pos>(i), i + 1 == tokens.size()), "batch.add prompt");
    }
    TRY(decode_batch(ctx_.get(), batch_->get(), "decode prompt"));
    // For a prompt of 5 tokens pos_ becomes 5, the position of the first generated token, and
    // last_ becomes 4.
    pos_ = static_cast<llama_pos>(tokens.size());
    last_ = batch_->size() - 1;

    // The order matters: temperature and top-p reshape the candidates, and the dist sampler at the
    // end makes the seeded pick. The chain takes ownership of the samplers added to it.
    chain_.reset(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    llama_sampler_chain_add(chain_.get(), llama_sampler_init_temp(temperature_));
    llama_sampler_chain_add(chain_.get(), llama_sampler_init_top_p(0.9F, 1));
    llama_sampler_chain_add(chain_.get(), llama_sampler_init_dist(seed_));
    if (grammar_text_) {
      // Kept outside the chain so that constrain can test a single token first and run the grammar
      // over the whole vocabulary only when that token is refused.
      grammar_.reset(llama_sampler_init_grammar(vocab_, grammar_text_->c_str(), "root"));
      if (!grammar_) return err("llama grammar: the grammar could not be parsed or has no rule named \"root\"");
    }

    // Tokenized without special tokens, since this text lands in the middle of a sequence, where a
    // start token would not belong.
    auto close = TRY_CTX(tokenize_text(vocab_, kThinkCloseText, /*add_special=*/false), "tokenize close tag");
    close_tokens_ = std::move(close);
    return tokens.size();
  }

  Result<SampledToken> sample() override {
    llama_token token = llama_sampler_sample(chain_.get(), ctx_.get(), last_);
    if (grammar_) token = TRY(constrain(token));
    return SampledToken{token, llama_vocab_is_eog(vocab_, token), token_piece(vocab_, token)};
  }

  Status accept(const SampledToken& token) override {
    // The batch is reused for a single token, so the logits for the next sample are always at
    // index 0.
    batch_->clear();
    TRY_CTX(batch_->add(token.id, pos_, true), "batch.add gen");
    TRY(decode_batch(ctx_.get(), batch_->get(), "decode gen"));
    ++pos_;
    last_ = 0;
    return {};
  }

  Status inject_close() override {
    batch_->clear();
    for (std::size_t i = 0; i < close_tokens_.size(); ++i) {
      TRY_CTX(batch_->add(close_tokens_[i], pos_ + static_cast<llama_pos>(i), true), "batch.add close");
    }
    TRY(decode_batch(ctx_.get(), batch_->get(), "decode close"));
    // The whole closing text goes in as one batch. If it is 3 tokens and pos_ was 100, pos_
    // becomes 103 and last_ becomes 2.
    pos_ += static_cast<llama_pos>(close_tokens_.size());
    last_ = batch_->size() - 1;
    return {};
  }

 private:
  // The chain picked `token` freely; the grammar either accepts it or picks again among the tokens it
  // allows. Either way the grammar is told the token (the chain already was, by sampling).
  Result<llama_token> constrain(llama_token token) {
    const float* logits = llama_get_logits_ith(ctx_.get(), last_);
    const std::int32_t n_vocab = llama_vocab_n_tokens(vocab_);
    const float logit = (logits && token >= 0 && token < n_vocab) ? logits[token] : 0.0F;
    // A one-entry candidate list: the grammar marks a token it forbids by setting its logit to
    // minus infinity, which the finite test below detects.
    llama_token_data single{token, logit, 0.0F};
    llama_token_data_array one{&single, 1, -1, false};
    llama_sampler_apply(grammar_.get(), &one);
    if (one.size == 0 || !std::isfinite(one.data[0].logit)) {
      if (!logits) return err("grammar left no candidate token");
      candidates_.resize(static_cast<std::size_t>(n_vocab));
      // Starts again from the raw logits of every token, because the first pick has already lost
      // and its list held nothing else.
      for (llama_token id = 0; id < n_vocab; ++id) candidates_[static_cast<std::size_t>(id)] = {id, logits[id], 0.0F};
      llama_token_data_array all{candidates_.data(), candidates_.size(), -1, false};
      // The grammar must run before the chain: top-p first could keep only forbidden tokens and
      // leave nothing to choose from.
      llama_sampler_apply(grammar_.get(), &all);
      llama_sampler_apply(chain_.get(), &all);
      if (all.selected < 0 || static_cast<std::size_t>(all.selected) >= all.size ||
          !std::isfinite(all.data[all.selected].logit))
        return err("grammar left no candidate token");
      token = all.data[all.selected].id;
    }
    // Advances the grammar by the token finally chosen; without this the next call would test
    // against the old state.
    llama_sampler_accept(grammar_.get(), token);
    return token;
  }

  // Borrowed from the session's model, so the session must outlive this source.
  const llama_vocab* vocab_;
  std::uint32_t n_ctx_;
  LlamaContextPtr ctx_;
  std::uint32_t seed_;
  float temperature_;
  std::optional<std::string> grammar_text_;
  std::unique_ptr<LlamaBatch> batch_;
  LlamaSamplerPtr chain_;
  LlamaSamplerPtr grammar_;
  std::vector<llama_token> close_tokens_;
  // Scratch space for constrain, kept as a member so its allocation is reused between tokens.
  std::vector<llama_token_data> candidates_;
  llama_pos pos_ = 0;
  std::int32_t last_ = 0;
};

}  // namespace

// ---- Sessions ----

LlamaSession& LlamaSession::operator=(LlamaSession&& o) noexcept {
  if (this != &o) {
    release();
    n_threads_ = o.n_threads_;
    model_ = std::move(o.model_);
    n_ctx_ = o.n_ctx_;
  }
  return *this;
}

LlamaSession::~LlamaSession() { release(); }

void LlamaSession::release() {
  // An empty or moved-from session owns no model and must not clear the flag, which may belong to
  // the session that took the model over.
  if (!model_) return;
  // The model is freed before the flag is cleared, so a new load cannot start while the old model
  // still takes up memory.
  model_.reset();
  g_session_held.store(false);
}

Result<LlamaSession> init_llama_session(std::string_view path, std::uint32_t n_ctx,
                                        std::optional<std::uint32_t> n_threads,
                                        const util::runtime::CancellationToken& cancel) {
  bool expected = false;
  // Claims the process's only session atomically, so of two simultaneous callers one gets this
  // error at once instead of waiting.
  if (!g_session_held.compare_exchange_strong(expected, true))
    return err("llama backend init: BackendAlreadyInitialized");
  ensure_llama_backend();

  // Each failure after the claim must leave through here; otherwise the flag would stay set and
  // block every later load.
  auto fail = [&](std::string_view cause) -> Result<LlamaSession> {
    g_session_held.store(false);
    return err(fmt::format("llama load model {}: {}", util::text::utf8_lossy(path), cause));
  };
  if (util::text::utf8_lossy(path) != path) return fail("the path is not valid UTF-8");
  // The path is handed over as a C string, which would end at the first NUL and name another file.
  if (path.find('\0') != std::string_view::npos) return fail("the path contains a NUL byte");

  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = 99;
  // llama.cpp asks between the tensors it reads whether to go on; false abandons the load.
  params.progress_callback = [](float, void* token) {
    return !static_cast<const util::runtime::CancellationToken*>(token)->is_cancelled();
  };
  // The cast only fits the pointer into a void*; the callback reads the token as const again. The
  // token must live until the load returns.
  params.progress_callback_user_data = const_cast<util::runtime::CancellationToken*>(&cancel);
  LlamaModelPtr model(llama_model_load_from_file(std::string(path).c_str(), params));
  // Checked only when no model came back: a cancel that arrives after the load has finished does
  // not discard the model.
  if (!model && cancel.is_cancelled()) return fail("stopped");
  if (!model) return fail("llama.cpp could not load the model file");

  TLOG_INFO(kLogTarget, "llm session ready", {"path", path},
            {"n_vocab", llama_vocab_n_tokens(llama_model_get_vocab(model.get()))}, {"n_ctx", n_ctx},
            {"n_threads", optional_text(n_threads)});
  return LlamaSession(n_threads, std::move(model), n_ctx);
}

// Taking the session by value is what frees it: its destructor runs when the parameter goes out of
// scope.
void drop_llama_model(LlamaSession session) { (void)session; }

Result<LlamaSessionSlot::Guard> lock_loaded_slot(const LlamaSessionSlot& slot,
                                                 const std::function<Result<LlamaSession>()>& create,
                                                 const util::runtime::CancellationToken& cancel,
                                                 util::runtime::Deadline deadline) {
  {
    // The quick path needs no load permit. The block ends the slot lock before the permit is
    // waited for, so no caller holds the slot while a loader needs it.
    auto guard = slot.lock(cancel, deadline);
    if (!guard) return std::unexpected(wait_error(guard.error()));
    if ((*guard)->has_value()) return std::move(*guard);
  }
  auto load = g_loads.acquire(cancel, deadline);
  if (!load) return std::unexpected(wait_error(load.error()));
  {
    auto guard = slot.lock(cancel, deadline);
    if (!guard) return std::unexpected(wait_error(guard.error()));
    if ((*guard)->has_value()) return std::move(*guard);  // a load that ran while this caller waited filled it
  }
  // Two models cannot be held at once, so another slot's session has to go before create runs. The
  // same slot needs no eviction, having just been found empty.
  if (auto holder = g_holder.lock(); holder && holder != slot.cell_) {
    std::optional<LlamaSession> evicted;
    if (auto e = holder->acquire(cancel, deadline)) return std::unexpected(wait_error(*e));  // a generation running there
    evicted.swap(holder->session);
    // The other slot is unlocked before the model is freed, so its users do not wait for that; the
    // load permit still keeps other loads out.
    holder->release();
    if (evicted) {
      evicted.reset();
      TLOG_INFO(kLogTarget, "llm session unloaded to load another model slot");
    }
  }
  // Runs with the permit held but the slot unlocked. On failure the slot stays empty, and an
  // evicted session is not brought back.
  LlamaSession session = TRY(create());
  auto guard = slot.lock();  // held briefly at most: an empty slot runs no generation
  *guard = std::move(session);
  g_holder = slot.cell_;
  return guard;
}

Status load_into_slot(const LlamaSessionSlot& slot, const std::function<Result<LlamaSession>()>& create) {
  TRY(lock_loaded_slot(slot, create));
  return {};
}

std::optional<LastUse::Clock::duration> LastUse::idle_for(Clock::time_point now) const {
  const auto at = get();
  if (!at) return std::nullopt;
  // Another thread may have recorded a use after now was taken; the result is then zero rather
  // than negative.
  return now > *at ? now - *at : Clock::duration::zero();
}

// ---- Generation ----

Result<std::unique_ptr<TokenSource>> make_llama_token_source(const LlamaSession& session, std::uint32_t seed,
                                                             float temperature, std::optional<std::string> grammar) {
  llama_context_params params = llama_context_default_params();
  params.n_ctx = session.n_ctx();
  // The batch limit equals the context length, so begin can decode the longest prompt it accepts
  // in one call.
  params.n_batch = session.n_ctx();
  if (auto n = session.n_threads()) {
    params.n_threads = static_cast<std::int32_t>(*n);
    params.n_threads_batch = static_cast<std::int32_t>(*n);
  }
  LlamaContextPtr ctx(llama_init_from_model(session.model(), params));
  if (!ctx) return err("llama new_context: llama.cpp could not create a context");
  return std::make_unique<LlamaTokenSource>(session, std::move(ctx), seed, temperature, std::move(grammar));
}

// Samples until an end token, the limit, a cancel or a sink that returns false. With a sink the
// returned text is the raw output, reasoning included; without one the reasoning is stripped.
GenerationResult<std::string> generate_from_source(TokenSource& source, std::string_view prompt,
                                                   const GenerateParams& params) {
  const std::size_t n_prompt = TRY(source.begin(prompt));
  const bool natural = params.think_budget.kind == ThinkBudget::Kind::Natural;
  const std::uint64_t room = source.context_length() > n_prompt ? source.context_length() - n_prompt : 0;
  std::uint64_t wanted = params.max_tokens;
  if (natural) {
    // The comparison is arranged to avoid overflow: a huge thinking budget gives the largest value
    // instead of wrapping round to a small limit.
    wanted = params.think_budget.tokens > std::numeric_limits<std::uint64_t>::max() - wanted
                 ? std::numeric_limits<std::uint64_t>::max()
                 : wanted + params.think_budget.tokens;
  }
  // With context 16384, a prompt of 16000 tokens, max_tokens 512 and a budget of 1024, wanted is
  // 1536 but room is 384, so the loop runs at most 384 times.
  const std::uint64_t limit = std::min(room, wanted);

  bool inside = natural;
  std::uint64_t remaining = natural ? params.think_budget.tokens : 0;
  std::string out;
  // Bytes of a character not yet complete, held back from the sink.
  std::string held;
  bool stopped = false;
  auto deliver = [&](std::string_view piece) {
    if (!params.sink) return true;
    held += piece;
    const std::size_t ready = complete_utf8_prefix(held);
    // Nothing whole to show yet, so the sink is not called; true lets the generation go on.
    if (ready == 0) return true;
    const std::string chunk = held.substr(0, ready);
    held.erase(0, ready);
    return params.sink(chunk);
  };

  for (std::uint64_t i = 0; i < limit; ++i) {
    if (params.cancel.is_cancelled()) return std::unexpected(GenerationError::cancelled());
    SampledToken token = TRY(source.sample());
    if (token.end) break;
    out += token.piece;
    if (!deliver(token.piece)) {
      stopped = true;
      break;
    }
    if (inside) {
      // The collected text is searched, not the piece alone, because the closing tag may arrive
      // spread over several tokens.
      if (out.find(kThinkClose) != std::string::npos) {
        inside = false;
      } else if (remaining < 2) {
        // Out of budget: close the block for the model; the token just sampled is not fed.
        TRY(source.inject_close());
        out += kThinkCloseText;
        remaining = 0;
        inside = false;
        if (!deliver(kThinkCloseText)) {
          stopped = true;
          break;
        }
        continue;
      } else {
        --remaining;
      }
    }
    TRY(source.accept(token));
  }

  if (params.sink) {
    // Bytes of a character that never completed are still delivered, in replaced form, unless the
    // sink asked to stop.
    if (!stopped && !held.empty()) params.sink(util::text::utf8_lossy(held));
    return out;
  }
  return strip_reasoning(out, params.think_budget);
}

namespace {
Result<std::string> text_error(GenerationResult<std::string> generated) {
  // Only the text survives the conversion, so a caller that must tell a cancel from other errors
  // needs the GenerationResult functions.
  if (!generated) return err(std::move(generated.error().text));
  return std::move(*generated);
}
}  // namespace

Result<std::string> generate_with_source(TokenSource& source, std::string_view prompt, const GenerateParams& params) {
  return text_error(generate_from_source(source, prompt, params));
}

GenerationResult<std::string> llama_generation(const LlamaSession& session, std::string_view prompt,
                                               const GenerateParams& params) {
  // The source and its context last for this one call, so nothing from an earlier generation
  // carries over.
  auto source = TRY(make_llama_token_source(session, params.seed, params.temperature, params.grammar));
  return generate_from_source(*source, prompt, params);
}

Result<std::string> llama_generate(const LlamaSession& session, std::string_view prompt, const GenerateParams& params) {
  return text_error(llama_generation(session, prompt, params));
}

// ---- Idle unloading ----

bool unload_session_if_idle(const LlamaSessionSlot& slot, const LastUse& last_use,
                            std::chrono::steady_clock::duration ttl) {
  const auto idle = last_use.idle_for();
  // A model that has never been used reports no idle time and is kept.
  if (!idle || *idle < ttl) return false;
  std::optional<LlamaSession> released;
  {
    auto guard = slot.lock();
    if (!guard->has_value()) return false;
    // A generation may have used the slot while this check waited for it.
    const auto again = last_use.idle_for();
    if (!again || *again < ttl) return false;
    released.swap(*guard);
    // Freed while the slot is still locked: a caller that finds the slot empty can then load at
    // once, with g_session_held already cleared.
    released.reset();
  }
  TLOG_INFO(kLogTarget, "llm: idle TTL elapsed — session unloaded, RAM freed",
            {"ttl_secs", std::chrono::duration_cast<std::chrono::seconds>(ttl).count()});
  return true;
}

// Blocks its thread until stop.wait_for returns true. Idleness is checked once per period, so with
// a limit of 300 s and a period of 60 s the unload comes after roughly 300 to 360 s.
void run_session_idle_watcher(LlamaSessionSlot slot, LastUse last_use, std::chrono::steady_clock::duration ttl,
                              const util::runtime::CancellationToken& stop, std::chrono::steady_clock::duration period) {
  while (!stop.wait_for(period)) unload_session_if_idle(slot, last_use, ttl);
}

}  // namespace talvora_offline_lib::llm
