#include "startup/prewarm.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "compute/gate.hpp"
#include "embeddings/model.hpp"
#include "llm/dispatch.hpp"
#include "models/folder_load.hpp"
#include "util/outside_path.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::startup {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::startup::prewarm";

template <typename T>
Result<std::shared_ptr<T>> state_of(const std::shared_ptr<T>& state, std::string_view key) {
  if (!state) return err(fmt::format("state `{}` is not managed for command `prewarm_models`", key));
  return state;
}

}  // namespace

Status decode_json(const util::json::Value& v, PrewarmTarget& out) {
  return util::json::decode_enum(v, out, kPrewarmTargetNames, "enum PrewarmTarget");
}

std::string prewarm_all(llm::LlmDispatch& dispatch, const compute::ComputeGate& gate, PrewarmSlot& slot,
                        PrewarmTarget target,
                        embeddings::EmbedState* embed, const embeddings::EmbedLoadOptions* load) {
  const std::string_view target_name = kPrewarmTargetNames[static_cast<std::size_t>(target)];
  const llm::ProviderHandle provider = dispatch.current();
  std::string outcome;
  if (!gate.permit_free()) {
    outcome = kPrewarmComputeBusy;
  } else if (auto permit = slot.try_take(); !permit) {
    outcome = kPrewarmInFlight;
  } else {
    // The embedding branch runs beside the language model's prewarm, on a thread of its own: a
    // load from the models folder may wait minutes, and no fixed pool waits for it.
    std::future<Status> embedded;
    if (target == PrewarmTarget::askAnything && embed && load) {
      embedded = std::async(std::launch::async, [embed, load] { return embeddings::prewarm_embedding(*embed, *load); });
    }
    if (auto warmed = provider->prewarm(); !warmed) {
      TLOG_WARN(kLogTarget, "llm prewarm failed", {"error", warmed.error().display()});
    }
    if (embedded.valid()) {
      Status e;
      try {
        e = embedded.get();
      } catch (...) {
        e = err(util::runtime::detail::join_error("embedding prewarm", std::current_exception()));
      }
      if (!e) TLOG_WARN(kLogTarget, "embedding prewarm failed", {"error", e.error()});
    }
  }
  TLOG_INFO(kLogTarget, "prewarm_models", {"target", target_name}, {"outcome", outcome});
  return outcome;
}

void register_prewarm_commands(app::CommandTable& table) {
  table.add("prewarm_models", app::Dispatch::sync, {"target"},
            [](const app::CommandArgs& args, app::AppState& state) -> Result<app::Json> {
              auto embed = TRY(state_of(state.embed, "embed"));
              auto dispatch = TRY(state_of(state.llm_dispatch, "llmDispatch"));
              auto gate = TRY(state_of(state.compute_gate, "gate"));
              auto slot = TRY(state_of(state.prewarm, "prewarm"));
              const PrewarmTarget target = TRY(args.get<PrewarmTarget>("target"));
              embeddings::EmbedLoadOptions load{.app_data_dir = state.data_dir,
                                                .events = state.events,
                                                .probe = state.system_probe,
                                                .cancel = state.shutdown};
              // The run loads models, which may wait minutes for a models folder on a mount that
              // stopped answering: on a thread of its own, never on a fixed pool, counted among
              // util::outside's work so the process's end waits for it, and bounded by the
              // longest wait for a load or by shutdown.
              std::thread([embed, dispatch, gate, slot, target, load, shutdown = state.shutdown] {
                (void)util::outside::run(
                    "prewarm the models",
                    [embed, dispatch, gate, slot, target, load] {
                      return prewarm_all(*dispatch, *gate, *slot, target, embed.get(), &load);
                    },
                    shutdown, util::runtime::kNoDeadline, models::kModelLoadWait);
              }).detach();
              return app::Json(nullptr);
            });
}

}  // namespace talvora_offline_lib::startup
