// The inference session: the generation loop over a scripted token source (think budget, reasoning
// tags, UTF-8 pieces, stopping) and over the generated GGUF model (loading, context limit, grammar,
// beginning-of-sequence token, idle unloading, one session per process across slots).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "llm/chat_templates.hpp"
#include "llm/llama_backend.hpp"
#include "llm/scripted_source.hpp"
#include "llm/session.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"

namespace {

using namespace std::chrono_literals;
using namespace talvora_offline_lib::llm;
using llm_test::ScriptedSource;
using talvora_offline_lib::Result;

GenerateParams params(std::uint64_t max_tokens, ThinkBudget budget = ThinkBudget::off()) {
  GenerateParams p;
  p.max_tokens = max_tokens;
  p.think_budget = budget;
  return p;
}

std::string run(ScriptedSource& source, const GenerateParams& p) {
  auto out = generate_with_source(source, "prompt", p);
  EXPECT_TRUE(out) << out.error();
  return out ? *out : std::string("<error>");
}

TEST(GenerationLoop, ThinkBudgetAndReasoningTags) {
  {  // Nothing asked for, nothing generated.
    ScriptedSource s({"a", "b"});
    EXPECT_EQ(run(s, params(0)), "");
    EXPECT_TRUE(s.trail.empty());
  }
  {  // The model closes its reasoning within the budget: no close is forced.
    ScriptedSource s({"let me see", "</think>", "\n\n", " answer "});
    EXPECT_EQ(run(s, params(10, ThinkBudget::natural(3))), "answer");
    EXPECT_EQ(s.trail, (std::vector<std::string>{"feed let me see", "feed </think>", "feed \n\n", "feed  answer "}));
  }
  {  // A budget of one token: the close is forced after the first token, which is not fed; then up
     // to max_tokens more.
    ScriptedSource s({"x", "y", "z", "never"});
    EXPECT_EQ(run(s, params(2, ThinkBudget::natural(1))), "yz");
    EXPECT_EQ(s.trail, (std::vector<std::string>{"close", "feed y", "feed z"}));
  }
  {  // Budget of three: two reasoning tokens pass, the third forces the close.
    ScriptedSource s({"r1", "r2", "r3", "ok"});
    EXPECT_EQ(run(s, params(5, ThinkBudget::natural(3))), "ok");
    EXPECT_EQ(s.trail, (std::vector<std::string>{"feed r1", "feed r2", "close", "feed ok"}));
  }
  {  // Generation ends inside the reasoning: the answer is empty.
    ScriptedSource s({"still", " thinking"});
    EXPECT_EQ(run(s, params(10, ThinkBudget::natural(100))), "");
  }
  {  // Without a budget the output stays as it is, and an unclosed block is cut.
    ScriptedSource plain({" keep ", "spaces\n"});
    EXPECT_EQ(run(plain, params(10)), " keep spaces\n");
    ScriptedSource open({"before ", "<think>", "never closed"});
    EXPECT_EQ(run(open, params(10)), "before");
  }
  {  // The context bounds the answer: 4 prompt tokens in a context of 6 leave room for 2.
    ScriptedSource s({"1", "2", "3"}, /*n_ctx=*/6, /*prompt_tokens=*/4);
    EXPECT_EQ(run(s, params(10)), "12");
  }
}

TEST(GenerationLoop, StreamingNeverSplitsACharacter) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // é (C3 A9) and € (E2 82 AC) cut across tokens arrive whole.
      {{"caf", "\xC3", "\xA9", " ok ", "\xE2\x82", "\xAC", "!"}, {"caf", "\xC3\xA9", " ok ", "\xE2\x82\xAC", "!"}},
      // A four-byte emoji in four tokens, the last one carrying more text.
      {{"\xF0", "\x9F", "\x98", "\x80 hi"}, {"\xF0\x9F\x98\x80 hi"}},
      // A character cut off by the end is flushed, as a replacement character.
      {{"a", "\xE2\x82"}, {"a", "\xEF\xBF\xBD"}},
  };
  for (const Case& c : cases) {
    ScriptedSource s(c.pieces);
    std::vector<std::string> got;
    GenerateParams p = params(20);
    p.sink = [&](std::string_view piece) {
      got.emplace_back(piece);
      return true;
    };
    ASSERT_TRUE(generate_with_source(s, "prompt", p));
    EXPECT_EQ(got, c.expected);
    for (const auto& piece : got) EXPECT_EQ(talvora_offline_lib::util::text::utf8_lossy(piece), piece);
  }
}

TEST(GenerationLoop, SinkStopAndCancellationEndTheLoop) {
  ScriptedSource s({"one", "two", "three", "four"});
  std::vector<std::string> got;
  GenerateParams p = params(20, ThinkBudget::natural(2));
  p.sink = [&](std::string_view piece) {
    got.emplace_back(piece);
    return got.size() < 3;
  };
  // The streaming form sees the raw pieces, forced close included, in order.
  auto out = generate_with_source(s, "prompt", p);
  ASSERT_TRUE(out);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "</think>\n\n"}));
  EXPECT_EQ(s.trail, (std::vector<std::string>{"feed one", "close"}));

  ScriptedSource c({"a", "b"});
  GenerateParams cancelled = params(20);
  cancelled.cancel = talvora_offline_lib::util::runtime::CancellationToken();
  cancelled.cancel.cancel();
  auto r = generate_with_source(c, "prompt", cancelled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
}

// ---- With the generated GGUF model ----

std::string fmt_prompt_too_long(std::size_t n) {
  return "prompt too long: " + std::to_string(n) + " tokens >= context " + std::to_string(n);
}

std::string tiny_path() { return talvora_test::tiny_llama_chat_model().string(); }

LlamaSession load_tiny(std::uint32_t n_ctx = 512) {
  auto s = init_llama_session(tiny_path(), n_ctx, 2);
  if (!s) ADD_FAILURE() << s.error();
  return std::move(*s);
}

std::string chat_prompt(std::string_view question) {
  const std::vector<LlmMessage> messages = {{LlmRole::System, "Answer with yes or no."},
                                            {LlmRole::User, std::string(question)}};
  return render_chat_template(ChatTemplate::qwen3, messages, ThinkBudget::off());
}

TEST(LlamaSession, OneSessionPerProcessAndLoadErrors) {
  auto missing = init_llama_session("/nonexistent/model.gguf", 512, 2);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("llama load model /nonexistent/model.gguf: ")) << missing.error();
  auto nul = init_llama_session(std::string("a\0b", 3), 512, std::nullopt);
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().starts_with("llama load model ")) << nul.error();

  // A load whose token has fired is given up at llama.cpp's first progress report and says it
  // stopped, rather than that the file could not be loaded.
  talvora_offline_lib::util::runtime::CancellationToken stop;
  stop.cancel();
  auto stopped = init_llama_session(tiny_path(), 512, 2, stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "llama load model " + tiny_path() + ": stopped");

  // A failed load leaves nothing held: a real one succeeds, and a second one is refused.
  LlamaSession first = load_tiny();
  auto second = init_llama_session(tiny_path(), 512, 2);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "llama backend init: BackendAlreadyInitialized");
  // The first is untouched.
  auto text = llama_generate(first, chat_prompt("Is it on?"), params(4));
  EXPECT_TRUE(text) << text.error();
  drop_llama_model(std::move(first));
  EXPECT_TRUE(init_llama_session(tiny_path(), 512, 2));
}

TEST(LlamaSession, PromptMustLeaveRoomInTheContext) {
  const std::string prompt = chat_prompt("Is the café open on Sunday?");
  std::size_t n_tokens = 0;
  {
    LlamaSession probe = load_tiny();
    auto tokens = tokenize_text(llama_model_get_vocab(probe.model()), prompt, true);
    ASSERT_TRUE(tokens);
    n_tokens = tokens->size();
  }
  {
    LlamaSession exact = load_tiny(static_cast<std::uint32_t>(n_tokens));
    auto r = llama_generate(exact, prompt, params(8));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt_prompt_too_long(n_tokens));
  }
  LlamaSession one_more = load_tiny(static_cast<std::uint32_t>(n_tokens + 1));
  std::size_t pieces = 0;
  GenerateParams p = params(8);
  p.temperature = 1.0F;
  p.sink = [&](std::string_view) {
    ++pieces;
    return true;
  };
  ASSERT_TRUE(llama_generate(one_more, prompt, p));
  EXPECT_LE(pieces, 1u);

  auto empty = llama_generate(one_more, "", params(8));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "empty prompt after tokenization");
}

TEST(LlamaSession, GrammarKeepsTheRandomModelToItsRules) {
  LlamaSession session = load_tiny();
  for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    GenerateParams p = params(16);
    p.seed = seed;
    p.temperature = 1.0F;
    p.grammar = R"(root ::= "yes" | "no")";
    auto text = llama_generate(session, chat_prompt("Is it raining?"), p);
    ASSERT_TRUE(text) << text.error();
    EXPECT_TRUE(*text == "yes" || *text == "no") << "seed " << seed << ": " << *text;
  }
  GenerateParams bad = params(4);
  bad.grammar = R"(answer ::= "yes")";
  auto r = llama_generate(session, chat_prompt("?"), bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("llama grammar: ")) << r.error();
  // A failed generation leaves the session usable.
  EXPECT_TRUE(llama_generate(session, chat_prompt("?"), params(2)));
}

TEST(LlamaSession, ForcedCloseIsFedToTheModel) {
  LlamaSession session = load_tiny();
  const std::string prompt = render_chat_template(
      ChatTemplate::qwen3, std::vector<LlmMessage>{{LlmRole::User, "Think first."}}, ThinkBudget::natural(1));
  std::vector<std::string> pieces;
  GenerateParams p = params(3, ThinkBudget::natural(1));
  p.seed = 3;
  p.sink = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  };
  auto raw = llama_generate(session, prompt, p);
  ASSERT_TRUE(raw) << raw.error();
  // One reasoning token, the close, then the model goes on after it.
  ASSERT_GE(pieces.size(), 2u) << *raw;
  EXPECT_EQ(pieces[1], "</think>\n\n");
  EXPECT_LE(pieces.size(), 5u);

  // Without a sink the same run answers with the text after the close only.
  GenerateParams q = params(3, ThinkBudget::natural(1));
  q.seed = 3;
  auto answer = llama_generate(session, prompt, q);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, std::string(talvora_offline_lib::util::text::trim(raw->substr(raw->find("</think>") + 8))));
}

TEST(LlamaSession, TemplateThatWritesTheBeginningTokenGetsItOnce) {
  auto session = init_llama_session(talvora_test::tiny_llama_bos_model().string(), 512, 2);
  ASSERT_TRUE(session) << session.error();
  const llama_vocab* vocab = llama_model_get_vocab(session->model());
  const llama_token bos = llama_vocab_bos(vocab);
  ASSERT_TRUE(llama_vocab_get_add_bos(vocab));

  auto count_bos = [&](const std::vector<llama_token>& tokens) {
    return std::count(tokens.begin(), tokens.end(), bos);
  };
  // The model's own rule still adds one to a text without it ...
  auto plain = tokenize_text(vocab, "hello there", true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->front(), bos);
  EXPECT_EQ(count_bos(*plain), 1);
  // ... and a Llama 3 prompt, which starts with it, keeps exactly one.
  const std::string prompt =
      render_chat_template(ChatTemplate::llama3, std::vector<LlmMessage>{{LlmRole::User, "hello"}}, ThinkBudget::off());
  ASSERT_TRUE(prompt.starts_with("<|begin_of_text|>"));
  auto templated = tokenize_text(vocab, prompt, true);
  ASSERT_TRUE(templated);
  EXPECT_EQ(templated->front(), bos);
  EXPECT_EQ(count_bos(*templated), 1);
}

// Threads of this process, as the kernel lists them.
std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A generation leaves no OpenMP team on the thread that asked for it: the model computes on the one
// compute thread. An idle team left on a pool thread that lives on would make every later
// computation's barriers sleep (see compute_thread.hpp).
TEST(LlamaSession, AGenerationLeavesNoComputeTeamOnItsCallersThread) {
  auto session = init_llama_session(tiny_path(), 512, 4);
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(llama_generate(*session, chat_prompt("Warm?"), params(2)));  // the compute thread's team
  const std::size_t before = process_threads();

  // The caller stays alive after its generation, as a pool thread does.
  std::promise<void> generated, release;
  std::shared_future<void> released = release.get_future().share();
  bool ok = false;
  std::thread caller([&] {
    ok = llama_generate(*session, chat_prompt("Is it on?"), params(3)).has_value();
    generated.set_value();
    released.wait();
  });
  generated.get_future().wait();
  const std::size_t after = process_threads() - 1;  // less the caller itself
  release.set_value();
  caller.join();
  EXPECT_TRUE(ok);
  EXPECT_LE(after, before) << "the generation's caller was left with " << (after - before) << " team threads";
}

// ---- Slots ----

Result<LlamaSession> create_tiny() { return init_llama_session(tiny_path(), 512, 2); }

bool loaded(const LlamaSessionSlot& slot) { return slot.lock()->has_value(); }

TEST(LlamaSessionSlot, IdleUnloading) {
  LlamaSessionSlot slot;
  LastUse last_use;
  ASSERT_TRUE(load_into_slot(slot, create_tiny));
  // Never used: left alone, however long.
  EXPECT_FALSE(unload_session_if_idle(slot, last_use, 0s));
  last_use.touch();
  EXPECT_FALSE(unload_session_if_idle(slot, last_use, 600s));
  EXPECT_TRUE(loaded(slot));
  EXPECT_TRUE(unload_session_if_idle(slot, last_use, 0s));
  EXPECT_FALSE(loaded(slot));
  EXPECT_FALSE(unload_session_if_idle(slot, last_use, 0s));

  // The watcher: a used slot goes once idle for the ttl, checked every period.
  ASSERT_TRUE(load_into_slot(slot, create_tiny));
  last_use.touch();
  talvora_offline_lib::util::runtime::CancellationToken stop;
  std::thread watcher([&] { run_session_idle_watcher(slot, last_use, 100ms, stop, 10ms); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (loaded(slot) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  stop.cancel();
  watcher.join();
  EXPECT_FALSE(loaded(slot));
}

TEST(LlamaSessionSlot, ConcurrentFirstLoadsShareOneLoad) {
  LlamaSessionSlot slot;
  std::atomic<int> creations{0};
  auto create = [&]() -> Result<LlamaSession> {
    ++creations;
    return create_tiny();
  };
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (auto st = load_into_slot(slot, create); !st) {
        ++failures;
        ADD_FAILURE() << st.error();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(creations.load(), 1);
  EXPECT_TRUE(loaded(slot));
}

// Each wait of lock_loaded_slot (for another caller's load, for a generation on the caller's own
// slot, for one on the slot whose model it must unload first) ends at the caller's token and at
// its deadline, while what it waited for goes on.
TEST(LlamaSessionSlot, EveryWaitForTheModelEndsAtItsTokenAndDeadline) {
  namespace rt = talvora_offline_lib::util::runtime;
  LlamaSessionSlot a;
  LlamaSessionSlot b;
  // lock_loaded_slot(slot) with a token fired at once, then with a deadline of 20 ms, while
  // whatever it waits for holds; `release` lets that go (before the answers are looked at, so
  // that a wait that does not end still ends the test).
  auto waits_end = [](const LlamaSessionSlot& slot, const std::function<void()>& release) {
    std::vector<std::future<std::string>> waits;
    for (const bool by_deadline : {false, true}) {
      rt::CancellationToken cancel;
      if (!by_deadline) cancel.cancel();
      const rt::Deadline deadline = by_deadline ? rt::deadline_in(20ms) : rt::kNoDeadline;
      waits.push_back(std::async(std::launch::async, [&slot, cancel, deadline] {
        auto guard = lock_loaded_slot(slot, create_tiny, cancel, deadline);
        return guard ? std::string("taken") : guard.error();
      }));
    }
    std::vector<bool> ended;
    for (auto& w : waits) ended.push_back(w.wait_for(60s) == std::future_status::ready);
    release();
    for (std::size_t i = 0; i < waits.size(); ++i) {
      ASSERT_TRUE(ended[i]) << (i == 0 ? "the token" : "the deadline") << " did not end the wait";
    }
    EXPECT_EQ(waits[0].get(), "the wait for the language model was cancelled");
    EXPECT_EQ(waits[1].get(), "the wait for the language model was timed out");
  };

  {
    SCOPED_TRACE("another caller's load");
    std::promise<void> go;
    std::atomic<bool> creating{false};
    std::thread loader([&] {
      auto guard = lock_loaded_slot(a, [&, gate = go.get_future().share()]() -> Result<LlamaSession> {
        creating = true;
        gate.wait();
        return create_tiny();
      });
      EXPECT_TRUE(guard) << guard.error();
    });
    ASSERT_TRUE(talvora_test::eventually([&] { return creating.load(); }));
    waits_end(b, [&] {
      go.set_value();
      loader.join();
    });
  }
  ASSERT_TRUE(loaded(a));
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "a generation on the caller's slot" : "a generation on the slot to unload");
    std::optional<LlamaSessionSlot::Guard> generating(a.lock());
    waits_end(own ? a : b, [&] { generating.reset(); });
  }
  EXPECT_TRUE(loaded(a));
  EXPECT_FALSE(loaded(b));
}

TEST(LlamaSessionSlot, TwoSlotsTakeTurnsInsteadOfLockingEachOtherOut) {
  LlamaSessionSlot provider_slot;
  RedactionLlmState redaction;
  std::atomic<int> failures{0};
  auto use = [&](const LlamaSessionSlot& slot, int rounds) {
    for (int i = 0; i < rounds; ++i) {
      auto guard = lock_loaded_slot(slot, create_tiny);
      if (!guard) {
        ++failures;
        ADD_FAILURE() << guard.error();
        continue;
      }
      auto text = llama_generate(***guard, chat_prompt("Go?"), params(2));
      if (!text) {
        ++failures;
        ADD_FAILURE() << text.error();
      }
    }
  };
  std::thread a([&] { use(provider_slot, 8); });
  std::thread b([&] { use(redaction.slot, 8); });
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  // Exactly one of them holds the process's session at the end.
  EXPECT_NE(loaded(provider_slot), loaded(redaction.slot));
}

}  // namespace
