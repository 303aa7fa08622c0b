#pragma once
// A GGUF language model run inside the process with llama.cpp.
//
// LlamaSession: one loaded model. LlamaSessionSlot: a shared, lockable place that holds at most one
// session (the local provider has one, the redaction pass another). The process holds at most one
// session at a time, whichever slot it is in: load_into_slot is the one way slots load, one load at
// a time, and it unloads the session of another slot first (waiting for a generation running on it)
// instead of failing. LastUse: when a slot's owner last used it, for idle unloading.
//
// llama_generate runs one generation on a session: sampling (temperature, top-p, seed), an optional
// GBNF grammar, a thinking budget that forces a reasoning block closed, and the removal of reasoning
// blocks from the answer. Its loop runs over a TokenSource, so tests can script the tokens.
//
//   auto guard = slot.lock();                           // blocking; held for the whole generation
//   auto text = llama_generate(**guard, prompt, params);
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "llm/llama_backend.hpp"
#include "llm/provider.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"
#include "util/runtime/sync.hpp"

namespace talvora_offline_lib::llm {

// One loaded model. Move-only; destroying it frees the model and lets the next session load.
class LlamaSession {
 public:
  LlamaSession(LlamaSession&& o) noexcept = default;
  LlamaSession& operator=(LlamaSession&& o) noexcept;
  ~LlamaSession();

  std::optional<std::uint32_t> n_threads() const { return n_threads_; }
  std::uint32_t n_ctx() const { return n_ctx_; }
  llama_model* model() const { return model_.get(); }

 private:
  friend Result<LlamaSession> init_llama_session(std::string_view path, std::uint32_t n_ctx,
                                                 std::optional<std::uint32_t> n_threads,
                                                 const util::runtime::CancellationToken& cancel);
  LlamaSession(std::optional<std::uint32_t> n_threads, LlamaModelPtr model, std::uint32_t n_ctx)
      : n_threads_(n_threads), model_(std::move(model)), n_ctx_(n_ctx) {}
  void release();

  std::optional<std::uint32_t> n_threads_;
  LlamaModelPtr model_;
  std::uint32_t n_ctx_ = 0;
};

// Loads a GGUF file; `cancel` aborts the load between its steps (llama.cpp's progress callback).
// Errors: "llama backend init: BackendAlreadyInitialized" while another session exists anywhere in
// the process (nothing is touched then); "llama load model {path}: {cause}", whose cause is
// "stopped" when `cancel` ended the load.
Result<LlamaSession> init_llama_session(std::string_view path, std::uint32_t n_ctx,
                                        std::optional<std::uint32_t> n_threads,
                                        const util::runtime::CancellationToken& cancel = util::runtime::CancellationToken::never());

// Releases a session (frees the model; the next session may load).
void drop_llama_model(LlamaSession session);

namespace session_detail {
// The slot's session and the lock a guard holds, whose wait can end at its caller's token and
// deadline (and which a guard may release on another thread than the one that took it).
struct SlotCell {
  util::runtime::RwLockCore lock;
  std::optional<LlamaSession> session;  // reached only through a guard

  std::optional<util::runtime::WaitError> acquire(const util::runtime::CancellationToken& cancel,
                                                  util::runtime::Deadline deadline) {
    return lock.lock(cancel, deadline);
  }
  void release() { lock.unlock(); }
};
}  // namespace session_detail

// A shared handle: copies refer to the same slot. The session in it is released when the last
// handle goes.
class LlamaSessionSlot {
 public:
  LlamaSessionSlot() : cell_(std::make_shared<session_detail::SlotCell>()) {}

  // Exclusive access to the slot's optional session; released when it goes.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (cell_) cell_->release();
    }
    std::optional<LlamaSession>& operator*() const { return cell_->session; }
    std::optional<LlamaSession>* operator->() const { return &cell_->session; }

   private:
    friend class LlamaSessionSlot;
    explicit Guard(session_detail::SlotCell& cell) : cell_(&cell) {}
    session_detail::SlotCell* cell_;
  };

  // Waits for the slot as long as it takes: for short looks, or from a thread whose wait is bounded
  // otherwise.
  Guard lock() const {
    (void)cell_->acquire(util::runtime::CancellationToken::never(), util::runtime::kNoDeadline);
    return Guard(*cell_);
  }
  // Waits for the slot (a generation running on it) until `cancel` or `deadline`.
  util::runtime::WaitResult<Guard> lock(const util::runtime::CancellationToken& cancel,
                                        util::runtime::Deadline deadline) const {
    if (auto e = cell_->acquire(cancel, deadline)) return std::unexpected(*e);
    return Guard(*cell_);
  }
  // The slot when nobody holds it; none while a generation (or another look) holds it.
  std::optional<Guard> try_lock() const {
    if (!cell_->lock.try_lock()) return std::nullopt;
    return Guard(*cell_);
  }
  bool operator==(const LlamaSessionSlot& o) const { return cell_ == o.cell_; }

 private:
  friend Result<Guard> lock_loaded_slot(const LlamaSessionSlot&, const std::function<Result<LlamaSession>()>&,
                                        const util::runtime::CancellationToken&, util::runtime::Deadline);
  std::shared_ptr<session_detail::SlotCell> cell_;
};

inline LlamaSessionSlot::Guard blocking_lock_llama_session(const LlamaSessionSlot& slot) { return slot.lock(); }

// Makes `slot` hold a session and returns it locked, so no other slot can take the process's model
// before the caller has used it. Loads run one at a time in the process: a caller that finds a load
// running waits for it, and is served at once when that load filled its slot. Before `create` runs, a
// session held by any other slot is unloaded (after the generation running on it, if any), so two
// owners take turns instead of locking each other out. Every wait here (for the slot, for another
// caller's load, for the generation on the other slot) ends at `cancel` or `deadline`, with the
// error "the wait for the language model was cancelled" or "... timed out"; `create`'s error is
// returned as it is, and `create` itself waits with the caller's token and deadline.
Result<LlamaSessionSlot::Guard> lock_loaded_slot(
    const LlamaSessionSlot& slot, const std::function<Result<LlamaSession>()>& create,
    const util::runtime::CancellationToken& cancel = util::runtime::CancellationToken::never(),
    util::runtime::Deadline deadline = util::runtime::kNoDeadline);

// lock_loaded_slot without keeping the lock.
Status load_into_slot(const LlamaSessionSlot& slot, const std::function<Result<LlamaSession>()>& create);

// The last time a slot's owner used it; absent: never. A shared handle.
class LastUse {
 public:
  using Clock = std::chrono::steady_clock;
  LastUse() : cell_(std::make_shared<Cell>()) {}
  void touch(Clock::time_point now = Clock::now()) const {
    std::lock_guard lock(cell_->mutex);
    cell_->at = now;
  }
  std::optional<Clock::time_point> get() const {
    std::lock_guard lock(cell_->mutex);
    return cell_->at;
  }
  // Time since the last use (zero if the clock went backwards); none when never used.
  std::optional<Clock::duration> idle_for(Clock::time_point now = Clock::now()) const;

 private:
  struct Cell {
    std::mutex mutex;
    std::optional<Clock::time_point> at;
  };
  std::shared_ptr<Cell> cell_;
};

// The redaction pass's own model slot, registered at start-up; its idle watcher unloads it.
struct RedactionLlmState {
  LlamaSessionSlot slot;
  LastUse last_use;
};

// ---- Generation ----

// Receives each new piece of output; returns false to stop the generation.
using PieceSink = std::function<bool(std::string_view piece)>;

struct GenerateParams {
  std::uint64_t max_tokens = 0;
  std::uint32_t seed = 42;
  ThinkBudget think_budget;
  std::optional<std::string> grammar;  // GBNF with the root rule "root"
  float temperature = 0.6F;
  // Without a sink the result is the answer with reasoning removed; with one, every piece goes to
  // the sink (UTF-8 characters are never split between two pieces) and the result is the raw output.
  PieceSink sink;
  // Stops the generation with the error "cancelled" once fired.
  util::runtime::CancellationToken cancel = util::runtime::CancellationToken::never();
};

// The text of a cancelled generation's error.
inline constexpr std::string_view kGenerationCancelled = "cancelled";

// Why a generation ended without an answer: its token fired, or a step failed with `text`.
struct GenerationError {
  enum class Kind { cancelled, failed };
  Kind kind = Kind::failed;
  std::string text;

  // The text errors of the generation's steps are failures.
  GenerationError(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  static GenerationError cancelled() { return GenerationError(Kind::cancelled, std::string(kGenerationCancelled)); }

 private:
  GenerationError(Kind k, std::string t) : kind(k), text(std::move(t)) {}
};

template <typename T>
using GenerationResult = Expected<T, GenerationError>;

struct SampledToken {
  std::int32_t id = 0;
  bool end = false;    // an end-of-generation token
  std::string piece;   // its text; empty when it has none
};

// Where the generation loop gets its tokens: the model (LlamaTokenSource) or a script in tests.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // Evaluates the prompt and readies the forced-close tokens; returns the number of prompt tokens.
  virtual Result<std::size_t> begin(std::string_view prompt) = 0;
  virtual std::uint32_t context_length() const = 0;
  // The next token, from the logits of what was fed last.
  virtual Result<SampledToken> sample() = 0;
  // Feeds a sampled token to the model at the next position.
  virtual Status accept(const SampledToken& token) = 0;
  // Feeds the close text "</think>\n\n" at the next positions.
  virtual Status inject_close() = 0;
};

// The llama.cpp token source of one generation: a fresh context (and KV cache) on the session's
// model, the sampler chain and the optional grammar. Fails with "llama new_context: {}".
Result<std::unique_ptr<TokenSource>> make_llama_token_source(const LlamaSession& session, std::uint32_t seed,
                                                             float temperature, std::optional<std::string> grammar);

// The generation loop over any token source.
GenerationResult<std::string> generate_from_source(TokenSource& source, std::string_view prompt,
                                                   const GenerateParams& params);
// The same with the error's text alone ("cancelled" for a cancelled one).
Result<std::string> generate_with_source(TokenSource& source, std::string_view prompt, const GenerateParams& params);

// One generation on a loaded session with llama.cpp.
GenerationResult<std::string> llama_generation(const LlamaSession& session, std::string_view prompt,
                                               const GenerateParams& params);
// The same with the error's text alone.
Result<std::string> llama_generate(const LlamaSession& session, std::string_view prompt, const GenerateParams& params);

// ---- Idle unloading ----

inline constexpr std::chrono::seconds kSessionIdleTtl{600};
inline constexpr std::chrono::seconds kSessionIdleCheckPeriod{60};

// One check: unloads the slot's session when its last use is at least `ttl` ago (a slot never used
// is left alone). True when a session was released.
bool unload_session_if_idle(const LlamaSessionSlot& slot, const LastUse& last_use, std::chrono::steady_clock::duration ttl);

// The session idle watcher: a check every `period` (the first one a period after the start) until
// `stop` fires. Start-up runs it as a worker for the redaction slot.
void run_session_idle_watcher(LlamaSessionSlot slot, LastUse last_use, std::chrono::steady_clock::duration ttl,
                              const util::runtime::CancellationToken& stop,
                              std::chrono::steady_clock::duration period = kSessionIdleCheckPeriod);

}  // namespace talvora_offline_lib::llm
