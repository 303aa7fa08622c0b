// The local provider on the generated GGUF model: lazy loading, idle unloading, the memory check,
// thread choice, streaming with reasoning blocks removed, and concurrent use with the redaction slot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "llm/memory_check.hpp"
#include "llm/providers/factories.hpp"
#include "llm/providers/local_llama.hpp"
#include "llm/scripted_source.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"
#include "support/stopped_mount.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace talvora_offline_lib::llm;
using talvora_offline_lib::Result;
using talvora_offline_lib::settings::ChatTemplate;
using talvora_offline_lib::jobs::SystemResources;
using talvora_offline_lib::util::runtime::CancellationToken;

GenerationOptions options(std::uint64_t max_tokens, ThinkBudget budget = ThinkBudget::off()) {
  GenerationOptions o;
  o.max_tokens = max_tokens;
  o.think_budget = budget;
  return o;
}

const std::vector<LlmMessage> kQuestion = {{LlmRole::User, "Is it raining?"}};

struct Machine {
  std::atomic<int> probes{0};
  std::uint64_t avail_mib = 0;  // 0: not measured
  std::function<SystemResources()> probe() {
    return [this] {
      ++probes;
      SystemResources r;
      r.n_cpus = 2;  // few threads: a busy machine makes many spin
      r.avail_mem_mib = avail_mib;
      return r;
    };
  }
};

Machine g_small_machine;

std::shared_ptr<LocalLlamaProvider> provider_for(std::filesystem::path path, Machine* machine = &g_small_machine,
                                                 TokenSourceFactory source = {}) {
  LocalLlamaOptions o;
  o.model_path = std::move(path);
  o.probe = machine->probe();
  o.token_source = std::move(source);
  return std::make_shared<LocalLlamaProvider>(std::move(o));
}

bool loaded(const LocalLlamaProvider& p) { return p.slot().lock()->has_value(); }

std::vector<ChatStreamEvent> drain(TokenReceiver& rx) {
  std::vector<ChatStreamEvent> events;
  while (auto e = rx.recv()) events.push_back(std::move(*e));
  return events;
}

TEST(LocalLlamaProvider, LoadsLazilyAnswersAndUnloadsWhenIdle) {
  ProviderHandle handle = make_local_llama_provider(talvora_test::tiny_llama_chat_model(), ChatTemplate::qwen3);
  auto built = std::dynamic_pointer_cast<LocalLlamaProvider>(handle);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->id(), "local_llama");
  EXPECT_EQ(built->capabilities(), (ProviderCapabilities{16384, true, true}));
  EXPECT_FALSE(loaded(*built));  // building loads nothing
  EXPECT_FALSE(built->unload_if_idle(0s));

  auto provider = provider_for(talvora_test::tiny_llama_chat_model());

  auto text = provider->complete(kQuestion, options(4), CancellationToken::never());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_TRUE(loaded(*provider));
  EXPECT_EQ(provider->context_window(), 16384u);

  EXPECT_FALSE(provider->unload_if_idle(600s));  // just used
  EXPECT_TRUE(provider->unload_if_idle(0s));
  EXPECT_FALSE(loaded(*provider));
  EXPECT_FALSE(provider->unload_if_idle(0s));  // once only

  // The next use loads again; so do the test and the prewarm.
  auto report = provider->test_connection();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->provider_id, "local_llama");
  EXPECT_EQ(report->model, "tiny-llama-chat-random.gguf");
  EXPECT_TRUE(loaded(*provider));
  const auto before = provider->last_use().get();
  ASSERT_TRUE(provider->prewarm());
  EXPECT_GT(provider->last_use().get(), before);
}

// A connection test whose token has fired (shutdown, the command's deadline) gives the load up at
// llama.cpp's first progress report: nothing stays loaded, and the process's one session is free
// for the next load.
TEST(LocalLlamaProvider, AConnectionTestEndedByItsTokenAbandonsTheLoad) {
  auto provider = provider_for(talvora_test::tiny_llama_chat_model());
  CancellationToken cancel;
  cancel.cancel();
  auto stopped = provider->test_connection_until(cancel);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), LlmError::cancelled());
  EXPECT_FALSE(loaded(*provider));
  auto report = provider->test_connection_until(CancellationToken::never());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(loaded(*provider));
}

// A token that fires while the model loads (after the memory check, before llama.cpp has read the
// file) gives the load up at llama.cpp's next progress report, whichever call started it: nothing
// stays loaded, and the call ends as cancelled rather than after a whole load and a generation.
TEST(LocalLlamaProvider, ALoadEndedByItsTokenWhileItLoadsLeavesNothingLoaded) {
  const struct {
    std::string name;
    std::function<LlmResult<void>(LocalLlamaProvider&, const CancellationToken&)> run;
  } calls[] = {
      {"complete",
       [](LocalLlamaProvider& p, const CancellationToken& t) -> LlmResult<void> {
         auto r = p.complete(kQuestion, options(4), t);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"stream",
       [](LocalLlamaProvider& p, const CancellationToken& t) {
         auto [tx, rx] = token_stream();
         return p.stream(kQuestion, options(4), std::move(tx), t);
       }},
      {"test_connection_until",
       [](LocalLlamaProvider& p, const CancellationToken& t) -> LlmResult<void> {
         auto r = p.test_connection_until(t);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
  };
  for (const auto& c : calls) {
    CancellationToken cancel;
    std::atomic<int> asked{0};
    LocalLlamaOptions o;
    o.model_path = talvora_test::tiny_llama_chat_model();
    // The load asks the machine twice, for memory and then for threads, right before reading the
    // file: the second question is the moment the load is under way.
    o.probe = [&] {
      if (++asked == 2) cancel.cancel();
      SystemResources r;
      r.n_cpus = 2;
      return r;
    };
    auto provider = std::make_shared<LocalLlamaProvider>(std::move(o));
    auto stopped = c.run(*provider, cancel);
    ASSERT_EQ(asked.load(), 2) << c.name << ": the load never got under way";
    ASSERT_FALSE(stopped) << c.name;
    EXPECT_EQ(stopped.error(), LlmError::cancelled()) << c.name;
    EXPECT_FALSE(loaded(*provider)) << c.name << ": the load ran to its end";
    // The process's one session is free again for the next load.
    auto report = provider->test_connection_until(CancellationToken::never());
    ASSERT_TRUE(report) << c.name << ": " << report.error().message();
  }
}

// With the model on a mount that stopped answering, as many calls as the blocking pool has threads
// wait for it on their own threads: a blocking task still runs while they all wait, and each call
// ends at its own token.
TEST(LocalLlamaProvider, CallsWaitingForAStalledModelHoldNoBlockingThread) {
  namespace rt = talvora_offline_lib::util::runtime;
  talvora_test::TempDir dir;
  talvora_test::StoppedMount mount(dir.path());
  ASSERT_TRUE(mount.mounted());
  auto provider = provider_for(mount.file());
  mount.stop();
  const std::size_t looks_before = talvora_offline_lib::util::outside::work_left();
  // As many answers (streamed or whole) as the pool has threads, and two connection tests.
  const std::size_t answers = rt::blocking_pool().options().max_threads;
  const std::size_t n = answers + 2;
  std::vector<CancellationToken> tokens(n);
  std::vector<std::future<LlmResult<void>>> calls;
  for (std::size_t i = 0; i < n; ++i) {
    calls.push_back(std::async(std::launch::async, [&provider, cancel = tokens[i], i, answers]() -> LlmResult<void> {
      if (i >= answers) {
        auto r = provider->test_connection_until(cancel);
        if (!r) return std::unexpected(r.error());
        return {};
      }
      if (i % 2 == 0) {
        auto [tx, rx] = token_stream();
        return provider->stream(kQuestion, options(4), std::move(tx), cancel);
      }
      auto r = provider->complete(kQuestion, options(4), cancel);
      if (!r) return std::unexpected(r.error());
      return {};
    }));
  }
  // Every call looks at the model file, and waits for the look.
  const bool all_waiting = talvora_test::eventually(
      [&] { return talvora_offline_lib::util::outside::work_left() >= looks_before + n; });
  // A blocking task runs while they all still wait: no call holds a pool thread. (Were they on
  // the pool, the task would get a thread only once a call had ended.)
  auto probe = std::async(std::launch::async, [] { return rt::run_blocking("probe", [] { return 1; }); });
  const bool probe_ran = probe.wait_for(60s) == std::future_status::ready;
  std::size_t ended_before_probe = 0;
  for (auto& c : calls) ended_before_probe += c.wait_for(0s) == std::future_status::ready ? 1 : 0;

  // The first call's token ends it; then the others' end theirs.
  tokens[0].cancel();
  const bool first_ended = calls[0].wait_for(60s) == std::future_status::ready;
  for (const CancellationToken& t : tokens) t.cancel();
  std::size_t ended = 0;
  for (auto& c : calls) ended += c.wait_for(60s) == std::future_status::ready ? 1 : 0;
  mount.resume();
  ASSERT_TRUE(all_waiting) << "not every call got to look at the model";
  ASSERT_TRUE(probe_ran);
  EXPECT_EQ(ended_before_probe, 0u) << "the blocking task ran only once calls had ended: they held its threads";
  ASSERT_TRUE(first_ended) << "a call's token did not end its wait for the model";
  ASSERT_EQ(ended, n) << "calls still wait for the model after their tokens fired";
  // Each ended by its token, or (on a machine slow enough that the look at the file reached its own
  // limit first) by that limit: never by anything else.
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = calls[i].get();
    ASSERT_FALSE(r) << i;
    if (r.error() != LlmError::cancelled()) {
      EXPECT_THAT(r.error().message(), ::testing::HasSubstr("no answer within")) << i;
    }
  }
}

TEST(LocalLlamaProvider, MissingModelFile) {
  talvora_test::TempDir dir;
  for (const std::filesystem::path& path : {dir.path() / "absent.gguf", dir.path()}) {
    Machine machine;
    auto provider = provider_for(path, &machine);
    auto r = provider->complete(kQuestion, options(4), CancellationToken::never());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), LlmError::not_loaded("model file missing: " + path.string()));
    EXPECT_EQ(provider->context_window(), 16384u);
    auto [tx, rx] = token_stream();
    EXPECT_FALSE(provider->stream(kQuestion, options(4), tx, CancellationToken::never()));
    tx = {};
    EXPECT_TRUE(drain(rx).empty());  // nothing sent when loading fails
    EXPECT_EQ(machine.probes.load(), 0);  // refused before any memory probe
    EXPECT_FALSE(loaded(*provider));
  }
}

TEST(LocalLlamaProvider, MemoryCheckUsesTheModelFilesOwnSize) {
  // 3000 MiB free would refuse the 2.4 GB default model; the small file loads with a shorter context.
  Machine machine;
  machine.avail_mib = 3000;
  const auto path = talvora_test::tiny_llama_chat_model();
  const MemoryFit expected = check_model_memory(local_model_memory_row(std::filesystem::file_size(path)), 16384, 3000);
  ASSERT_EQ(expected.kind, MemoryFit::Kind::ReducedContext);
  auto provider = provider_for(path, &machine);
  EXPECT_EQ(provider->context_window(), expected.n_ctx);
  EXPECT_TRUE(loaded(*provider));

  Machine tight;
  tight.avail_mib = 1000;
  auto refused = provider_for(path, &tight);
  auto r = refused->complete(kQuestion, options(2), CancellationToken::never());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LlmError::backend("not enough free memory for the local LLM: need ~2648 MiB, 1000 MiB available"));
}

TEST(LocalLlamaProvider, ThreadCountFollowsCoresPowerAndCooling) {
  struct Case {
    std::uint64_t logical;
    std::optional<std::uint64_t> physical, perf;
    std::optional<bool> on_ac, fanless;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {20, 14, 10, false, std::nullopt, 5},  // performance cores, halved on battery
      {32, 24, 24, true, false, 16},         // capped at 16
      {12, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 12},  // logical only; power unknown
      {8, 4, 0, true, true, 2},              // zero performance cores: physical; fanless halves
      {1, 1, std::nullopt, false, true, 1},  // never below one
  };
  for (const Case& c : cases) {
    SystemResources r;
    r.n_cpus = c.logical;
    r.n_physical_cpus = c.physical;
    r.n_perf_cores = c.perf;
    r.on_ac_power = c.on_ac;
    r.fanless = c.fanless;
    EXPECT_EQ(local_thread_count(r), c.expected) << c.logical;
  }
}

TokenSourceFactory scripted(std::vector<std::string> pieces, std::atomic<int>* fed = nullptr) {
  return [pieces = std::move(pieces), fed](const LlamaSession&, const GenerateParams&)
             -> Result<std::unique_ptr<TokenSource>> {
    auto source = std::make_unique<llm_test::ScriptedSource>(pieces);
    if (!fed) return std::unique_ptr<TokenSource>(std::move(source));
    // Counts what the loop fed back, to see where a stopped stream ended.
    struct Counting final : TokenSource {
      std::unique_ptr<llm_test::ScriptedSource> inner;
      std::atomic<int>* fed;
      Result<std::size_t> begin(std::string_view p) override { return inner->begin(p); }
      std::uint32_t context_length() const override { return inner->context_length(); }
      Result<SampledToken> sample() override { return inner->sample(); }
      talvora_offline_lib::Status accept(const SampledToken& t) override {
        ++*fed;
        return inner->accept(t);
      }
      talvora_offline_lib::Status inject_close() override { return inner->inject_close(); }
    };
    auto counting = std::make_unique<Counting>();
    counting->inner = std::move(source);
    counting->fed = fed;
    return std::unique_ptr<TokenSource>(std::move(counting));
  };
}

std::vector<std::string> deltas(const std::vector<ChatStreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.kind == ChatStreamEvent::Kind::Delta) out.push_back(e.text);
  return out;
}

TEST(LocalLlamaProvider, StreamSendsVisibleTextOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    ThinkBudget budget;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"tags split across pieces, tail held back then flushed",
       {"Hi", " <thi", "nk>secret</th", "ink>\n\n", "caf\xC3", "\xA9", " tail <th"},
       ThinkBudget::off(),
       {"Hi", " ", "\n\n", "caf", "\xC3\xA9", " tail ", "<th"}},
      {"budget: nothing until the block closes", {"plan", "</think>", "\n\nanswer"}, ThinkBudget::natural(50),
       {"\n\nanswer"}},
      {"budget: a block that never closes sends nothing", {"thinking", " more"}, ThinkBudget::natural(50), {}},
  };
  for (const Case& c : cases) {
    auto provider = provider_for(talvora_test::tiny_llama_chat_model(), &g_small_machine, scripted(c.pieces));
    auto [tx, rx] = token_stream();
    auto st = provider->stream(kQuestion, options(50, c.budget), tx, CancellationToken::never());
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    tx = {};
    const auto events = drain(rx);
    EXPECT_EQ(deltas(events), c.expected) << c.name;
    std::uint64_t bytes = 0;
    for (const auto& d : c.expected) bytes += d.size();
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back(), ChatStreamEvent::done(bytes)) << c.name;
  }
}

// A source whose sampling fails with a given text.
class FailingSource final : public TokenSource {
 public:
  explicit FailingSource(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> begin(std::string_view) override { return std::size_t{4}; }
  std::uint32_t context_length() const override { return 4096; }
  Result<SampledToken> sample() override { return talvora_offline_lib::err(text_); }
  talvora_offline_lib::Status accept(const SampledToken&) override { return {}; }
  talvora_offline_lib::Status inject_close() override { return {}; }

 private:
  std::string text_;
};

// Only the generation's token makes a cancellation: a failure whose text happens to read
// "cancelled" stays a failure of the backend.
TEST(LocalLlamaProvider, CancellationIsTheTokensNotTheText) {
  auto failing = [](std::string text) -> TokenSourceFactory {
    return [text](const LlamaSession&, const GenerateParams&) -> Result<std::unique_ptr<TokenSource>> {
      return std::make_unique<FailingSource>(text);
    };
  };
  auto provider = provider_for(talvora_test::tiny_llama_chat_model(), &g_small_machine, failing("cancelled"));
  auto failed = provider->complete(kQuestion, options(4), CancellationToken::never());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), LlmError::backend("cancelled"));

  CancellationToken cancel;
  cancel.cancel();
  auto quiet = provider_for(talvora_test::tiny_llama_chat_model(), &g_small_machine, scripted({"a", "b"}));
  auto stopped = quiet->complete(kQuestion, options(4), cancel);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), LlmError::cancelled());
}

TEST(LocalLlamaProvider, DroppedReceiverStopsTheGeneration) {
  std::vector<std::string> pieces(2000, "word ");
  std::atomic<int> fed{0};
  auto provider = provider_for(talvora_test::tiny_llama_chat_model(), &g_small_machine, scripted(pieces, &fed));
  auto [tx, rx] = token_stream();
  auto first = std::make_shared<std::optional<ChatStreamEvent>>();
  std::thread consumer([rx = std::move(rx), first]() mutable {
    *first = rx.recv();
    // rx goes out of scope here: the receiver is gone.
  });
  auto st = provider->stream(kQuestion, options(2000), std::move(tx), CancellationToken::never());
  consumer.join();
  EXPECT_TRUE(st);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->text, "word ");
  EXPECT_LT(fed.load(), 200);  // stopped soon after, not at 2000
}

// A generation holds the slot while it runs: a caller that only sizes its prompt is answered with
// the loaded session's length meanwhile, not once the generation has ended.
TEST(LocalLlamaProvider, AGenerationUnderWayDoesNotHoldUpTheContextLength) {
  std::vector<std::string> pieces(2000, "word ");
  std::atomic<int> fed{0};
  auto provider = provider_for(talvora_test::tiny_llama_chat_model(), &g_small_machine, scripted(pieces, &fed));
  auto [tx, rx] = token_stream(1);
  // Nobody reads the stream yet: the generation waits for room in it, on the slot.
  std::thread generation([provider, tx = std::move(tx)]() mutable {
    (void)provider->stream(kQuestion, options(2000), std::move(tx), CancellationToken::never());
  });
  const bool running = talvora_test::eventually([&] { return fed.load() > 0; });
  auto sized = std::async(std::launch::async, [provider] { return provider->context_window(); });
  const bool answered = sized.wait_for(20s) == std::future_status::ready;
  static_cast<void>(drain(rx));
  generation.join();
  ASSERT_TRUE(running);
  ASSERT_TRUE(answered) << "sizing a prompt waited for the generation under way";
  EXPECT_EQ(sized.get(), 16384u);
}

TEST(LocalLlamaProvider, ConcurrentFirstCallsAndTheRedactionSlotShareTheBackend) {
  auto provider = provider_for(talvora_test::tiny_llama_chat_model());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = provider->complete(kQuestion, options(2), CancellationToken::never());
      if (!r) {
        ++failures;
        ADD_FAILURE() << r.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // The redaction pass loads its own slot while the provider holds an idle model, and back.
  RedactionLlmState redaction;
  ASSERT_TRUE(load_into_slot(redaction.slot, [] {
    return init_llama_session(talvora_test::tiny_llama_chat_model().string(), 512, 2);
  }));
  EXPECT_TRUE(redaction.slot.lock()->has_value());
  EXPECT_FALSE(loaded(*provider));
  auto again = provider->complete(kQuestion, options(2), CancellationToken::never());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(redaction.slot.lock()->has_value());

  // Two owners using the one model at the same time take turns; neither sees a failure.
  auto other = provider_for(talvora_test::tiny_llama_chat_model());
  std::vector<std::thread> users;
  for (auto* p : {provider.get(), other.get()}) {
    users.emplace_back([&, p] {
      for (int i = 0; i < 6; ++i) {
        auto r = p->complete(kQuestion, options(2), CancellationToken::never());
        if (!r) {
          ++failures;
          ADD_FAILURE() << r.error().message();
        }
      }
    });
  }
  for (auto& t : users) t.join();
  EXPECT_EQ(failures.load(), 0);

  // A replacement provider loads while the previous one still holds its model.
  auto replacement = provider_for(talvora_test::tiny_llama_chat_model());
  auto r = replacement->complete(kQuestion, options(2), CancellationToken::never());
  EXPECT_TRUE(r) << r.error().message();
}

TEST(LocalLlamaProvider, GrammarIsHonoured) {
  auto provider = provider_for(talvora_test::tiny_llama_chat_model());
  for (std::uint32_t seed : {7u, 8u, 9u}) {
    GenerationOptions o = options(48);
    o.seed = seed;
    o.temperature = 1.0F;
    o.grammar = R"(root ::= "{\"answer\": " ("true" | "false") "}")";
    auto text = provider->complete(kQuestion, o, CancellationToken::never());
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_TRUE(*text == R"({"answer": true})" || *text == R"({"answer": false})") << *text;
  }
}

}  // namespace
