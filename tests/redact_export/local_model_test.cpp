// The language model in the redaction pass, on a real library and the generated GGUF model: which
// provider lets it take part, the default model loaded into the redaction slot under the memory
// check and reused by later passes, and the batched detector run end to end on the local model.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "db/db_state.hpp"
#include "db/segments.hpp"
#include "llm/dispatch.hpp"
#include "llm/log_capture.hpp"
#include "llm/providers/factories.hpp"
#include "llm/session.hpp"
#include "platform/fake/fake_system_probe.hpp"
#include "redact_export/detect.hpp"
#include "redact_export/llm_detect.hpp"
#include "redact_export/local_model.hpp"
#include "startup/headless.hpp"
#include "support/app_harness.hpp"
#include "support/test_models.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace db = talvora_offline_lib::db;
namespace llm = talvora_offline_lib::llm;
namespace re = talvora_offline_lib::redact_export;
using Json = nlohmann::ordered_json;

// Counts every request: a remote provider must never get one from the redaction pass.
class RemoteProvider final : public llm::LlmProvider {
 public:
  std::atomic<int> requests{0};
  std::string_view id() const override { return "anthropic"; }
  llm::ProviderCapabilities capabilities() const override { return {0, true, false}; }
  llm::LlmResult<std::string> complete(std::vector<llm::LlmMessage>, llm::GenerationOptions,
                                       const tl::util::runtime::CancellationToken&) override {
    ++requests;
    return "[]";
  }
  llm::LlmResult<void> stream(std::vector<llm::LlmMessage>, llm::GenerationOptions, llm::TokenSender,
                              const tl::util::runtime::CancellationToken&) override {
    ++requests;
    return {};
  }
  llm::LlmResult<llm::ProviderTestReport> test_connection() override {
    ++requests;
    return llm::ProviderTestReport{};
  }
};

class RedactionModel : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    ::unsetenv("TALVORA_MODELS_DIR");
    probe_ = std::make_shared<tl::platform::FakeSystemProbe>();
    probe_->free_memory = 0;  // not measurable: fits
    ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .system_probe = probe_, .start_background_tasks = false}));
    exec("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
         "created_at, updated_at) VALUES ('a', 'N', '/a.wav', 'en', 0, 1, 'm', 'done', 1, 1)");
    std::vector<db::Segment> a = {{"S", "Mail jo@ex.com or call (555) 123-4567.", {}, "local", 0.0, 10.0},
                                  {"S", "Alice Stone met Bob at Acme.", {}, "local", 10.0, 12.0},
                                  {"S", "  ", {}, "local", 12.0, 13.0}};
    ASSERT_TRUE(app_->state().db->with([&](db::Conn& c) { return db::write_segments(c, "a", a); }));
  }

  void install_default_model() {
    const auto models = dir_.path() / "data" / "models";
    std::filesystem::create_directories(models);
    std::filesystem::create_symlink(talvora_test::tiny_llama_chat_model(), models / std::string(re::kRedactionModelFile));
  }
  void use_provider(llm::ProviderHandle p) { app_->state().llm_dispatch->replace(std::move(p)); }
  llm::RedactionLlmState& slot() { return *app_->state().redaction_llm; }
  // The context of the session in the redaction slot; 0 when the slot is empty.
  std::uint32_t loaded_ctx() {
    auto guard = slot().slot.lock();
    return guard->has_value() ? (*guard)->n_ctx() : 0;
  }
  std::int64_t pattern_rows() {
    return integer("SELECT COUNT(*) FROM redactions WHERE entity_type IN ('email', 'phone', 'ssn', 'credit_card')");
  }

  std::shared_ptr<tl::platform::FakeSystemProbe> probe_;
};

TEST_F(RedactionModel, RemoteProviderIsNeverCalledEvenWithTheModelInstalled) {
  install_default_model();
  auto remote = std::make_shared<RemoteProvider>();
  use_provider(remote);
  EXPECT_EQ(ok("detect_redactions", {{"request", {{"job_id", "a"}}}}), (Json{{"inserted", 2}, {"total", 2}}));
  EXPECT_EQ(ok("bulk_detect_redactions", {{"request", {{"job_ids", {"a"}}}}})["total_inserted"], 0);
  EXPECT_EQ(remote->requests.load(), 0);
  EXPECT_EQ(loaded_ctx(), 0u);
  EXPECT_EQ(pattern_rows(), 2);
}

TEST_F(RedactionModel, DisabledProviderCountsAsNone) {
  install_default_model();
  use_provider(std::make_shared<llm::NoopProvider>());
  EXPECT_EQ(ok("detect_redactions", {{"request", {{"job_id", "a"}}}}), (Json{{"inserted", 2}, {"total", 2}}));
  EXPECT_EQ(loaded_ctx(), 0u);
  EXPECT_FALSE(slot().last_use.get());
}

// With the local provider active the default model's file is what loads, into the redaction slot,
// whatever file the provider itself is set to; the next pass reuses it and only refreshes its use.
TEST_F(RedactionModel, LocalProviderLoadsTheDefaultModelOnceAndRunsIt) {
  use_provider(llm::make_local_llama_provider(dir_.path() / "elsewhere.gguf", tl::settings::ChatTemplate::qwen3));
  EXPECT_EQ(ok("detect_redactions", {{"request", {{"job_id", "a"}}}})["inserted"], 2);  // no file: patterns only
  EXPECT_EQ(loaded_ctx(), 0u);

  install_default_model();
  const Json first = ok("detect_redactions", {{"request", {{"job_id", "a"}}}});
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(loaded_ctx(), 16384u);
  EXPECT_EQ(pattern_rows(), 2);
  EXPECT_EQ(first["total"], integer("SELECT COUNT(*) FROM redactions WHERE job_id = 'a'"));
  const llama_model* model = slot().slot.lock()->value().model();
  const auto used = slot().last_use.get();
  ASSERT_TRUE(used);

  EXPECT_EQ(ok("detect_redactions", {{"request", {{"job_id", "a"}}}})["total"], first["total"]);
  EXPECT_EQ(slot().slot.lock()->value().model(), model);  // not loaded again
  EXPECT_GT(*slot().last_use.get(), *used);

  // Without the file, a session already in the slot is left alone and not used.
  std::filesystem::remove(dir_.path() / "data" / "models" / std::string(re::kRedactionModelFile));
  const auto before = slot().last_use.get();
  ok("detect_redactions", {{"request", {{"job_id", "a"}}}});
  EXPECT_EQ(slot().last_use.get(), before);
  EXPECT_EQ(loaded_ctx(), 16384u);
}

TEST_F(RedactionModel, MemoryCheckShortensOrRefusesTheLoad) {
  install_default_model();
  use_provider(llm::make_local_llama_provider(dir_.path() / "elsewhere.gguf", tl::settings::ChatTemplate::qwen3));

  probe_->free_memory = 4000ull << 20;  // needs 5029 MiB
  EXPECT_EQ(ok("detect_redactions", {{"request", {{"job_id", "a"}}}})["inserted"], 2);
  EXPECT_EQ(loaded_ctx(), 0u);

  app_->events().take();
  probe_->free_memory = 6000ull << 20;
  ok("detect_redactions", {{"request", {{"job_id", "a"}}}});
  EXPECT_EQ(loaded_ctx(), 10240u);
  std::vector<Json> logs;
  for (const auto& e : app_->events().take()) {
    if (e.name == "transcription-event") logs.push_back(Json::parse(e.payload_json));
  }
  EXPECT_EQ(logs, (std::vector<Json>{{{"event", "log"},
                                      {"level", "warn"},
                                      {"message", "AI model context reduced to 10240 tokens to fit available memory "
                                                  "(6000 MiB free)"}}}));
}

// What the pass logs when the model stays out: the remote provider by name, and nothing at all for
// a missing file. Nothing is loaded in either case. (The cases stop before any load: a forked child
// has none of its parent's pool threads.)
TEST(RedactionModelLog, WhyTheModelStaysOut) {
  struct Case {
    const char* name;
    bool remote;
    bool file;
    std::uint64_t free_mib;
    std::vector<std::string> expected;  // texts of the warnings, in order
  };
  const Case cases[] = {
      {"remote", true, true, 0, {"LLM-PII skipped: active provider is remote; running regex-only redaction"}},
      {"no file", false, false, 0, {}},
  };
  for (const Case& c : cases) {
    talvora_test::TempDir dir;
    const auto lines = talvora_test::log_lines_of([&] {
      ::unsetenv("TALVORA_MODELS_DIR");
      tl::app::AppState state;
      state.data_dir = dir.path();
      auto probe = std::make_shared<tl::platform::FakeSystemProbe>();
      probe->free_memory = c.free_mib << 20;
      state.system_probe = probe;
      if (c.remote) {
        state.llm_dispatch = std::make_shared<llm::LlmDispatch>(std::make_shared<RemoteProvider>());
      } else {
        state.llm_dispatch = std::make_shared<llm::LlmDispatch>(
            llm::make_local_llama_provider(dir.path() / "other.gguf", tl::settings::ChatTemplate::qwen3));
      }
      state.redaction_llm = std::make_shared<llm::RedactionLlmState>();
      if (c.file) {
        std::filesystem::create_directories(dir.path() / "models");
        std::filesystem::create_symlink(talvora_test::tiny_llama_chat_model(),
                                        dir.path() / "models" / std::string(re::kRedactionModelFile));
      }
      if (re::prepare_redaction_model(state, "job-1", tl::util::runtime::CancellationToken::never(),
                                      tl::util::runtime::kNoDeadline) || state.redaction_llm->slot.lock()->has_value()) std::abort();
    });
    const auto warned = talvora_test::lines_with(lines, "talvora_offline_lib::pipeline::orchestrator");
    ASSERT_EQ(warned.size(), c.expected.size()) << c.name;
    for (std::size_t k = 0; k < warned.size(); ++k) {
      EXPECT_NE(warned[k].find(c.expected[k]), std::string::npos) << c.name << ": " << warned[k];
      if (c.remote) {
        EXPECT_NE(warned[k].find("anthropic"), std::string::npos) << warned[k];
        EXPECT_NE(warned[k].find("job-1"), std::string::npos) << warned[k];
      }
    }
  }
}

// The generated model's words are noise: what is checked is the road. The prompt goes in under the
// reply grammar, the reply is read as rows numbered within the batch, and the detector keeps every
// pattern span around whatever the model said.
TEST(RedactionModelEndToEnd, BatchedDetectorOnTheLocalModel) {
  auto session = llm::init_llama_session(talvora_test::tiny_llama_chat_model().string(), 4096, 2);
  ASSERT_TRUE(session) << session.error();
  re::SessionProvider model(*session);
  ASSERT_TRUE(re::may_see_personal_data(model));

  const std::vector<std::string> batch = {"Alice Stone met Bob.", "Call (555) 123-4567.", "Acme, 12 High Street.",
                                          "Nothing here."};
  for (const std::size_t n : {std::size_t{1}, std::size_t{4}}) {
    const std::vector<std::string> passages(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
    auto reply = model.complete(re::pii_batch_messages(passages), re::pii_batch_options(n),
                                tl::util::runtime::CancellationToken::never());
    ASSERT_TRUE(reply) << reply.error().display();
    auto rows = re::read_pii_reply(*reply);
    ASSERT_TRUE(rows) << rows.error() << "\n" << *reply;
    ASSERT_TRUE(rows->has_value()) << *reply;
    EXPECT_LE((*rows)->size(), n);
    for (const auto& row : **rows) {
      EXPECT_GE(row.i, 1u);
      EXPECT_LE(row.i, n);
    }
  }

  std::vector<std::string> passages = batch;
  passages.push_back("Write to jo@ex.com today.");
  const auto spans = re::detect_pii_spans(passages, &model);
  ASSERT_EQ(spans.size(), 5u);
  const auto has = [](const std::vector<re::PiiSpan>& list, const re::PiiSpan& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  EXPECT_TRUE(has(spans[1], re::PiiSpan{"phone", 5, 19, 1.0f}));
  EXPECT_TRUE(has(spans[4], re::PiiSpan{"email", 9, 18, 1.0f}));
  for (const auto& list : spans) {
    for (std::size_t k = 1; k < list.size(); ++k) EXPECT_LE(list[k - 1].end, list[k].start);
  }
}

}  // namespace
