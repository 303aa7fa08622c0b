/*
 * Offers three commands on the resident speech model: a test transcription, a prewarm, and the pin
 * that keeps the model loaded for dictation. Each one gets the SttState, finds the model in the
 * catalog, looks whether it is installed and calls ensure_loaded, in that order, so a wrong id or
 * a missing download is noticed before a load starts. The two prewarm commands also ask who holds
 * the engine and leave a job's model in place. File access and loading are given the cancel token
 * and deadline of the command.
 */
#include "pipeline/stt/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/event_sink.hpp"
#include "app/transcription_events.hpp"
#include "models/catalog.hpp"
#include "models/engine_choice.hpp"
#include "models/models_folder.hpp"
#include "pipeline/decode.hpp"
#include "pipeline/stt/load_step.hpp"
#include "transcript/word.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::pipeline::stt {
namespace {

using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;

constexpr std::string_view kLogTarget = "talvora_offline_lib::pipeline::stt";

// Turns a missing state into an error that names the command, so callers can dereference the
// pointer once TRY has passed.
Result<SttState*> stt_of(app::AppState& state, std::string_view command) {
  if (!state.stt) return err(fmt::format("state `whisper` is not managed for command `{}`", command));
  return state.stt.get();
}

void log_event(app::AppState& state, std::string message) {
  // Without an event sink the message is dropped; logging never makes a command fail.
  if (!state.events) return;
  app::emit_transcription_event(*state.events, app::event::Log{"info", std::move(message), std::nullopt});
}

Json chunk_json(const TranscribedChunk& c) {
  Json j = Json::object();
  j["start_s"] = c.start;
  j["end_s"] = c.end;
  j["text"] = c.text;
  Json words = Json::array();
  for (const Word& w : c.words) words.push_back(transcript::to_json(w));
  j["words"] = std::move(words);
  return j;
}

// The last component of a path as text; empty for a path that ends in a separator or "..".
std::string file_name_of(std::string_view path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  return name == ".." ? std::string() : name;
}

// Picks the model the next job would use, from the settings and the models installed right now, so
// a prewarm loads what a job is likely to need.
Result<std::string> next_job_model(app::AppState& state, const OutsideLimits& limits) {
  const auto looked = TRY(models::InstalledModels::look(state.data_dir, limits.cancel, limits.deadline));
  return models::resolve_job_engine(state.settings.get(), looked.as_fn(), {});
}

// Where the model's file lies and whether the model is installed, in one look at the models folder.
struct ModelLook {
  std::filesystem::path path;
  bool installed = false;
};

Result<ModelLook> look_at_model(app::AppState& state, const models::ModelEntry& entry, const OutsideLimits& limits) {
  // The lambda holds copies of the folder, file name, id and limits, so the work refers to nothing
  // that belongs to the caller. The limits are given twice: to the wait around the work and to the
  // steps inside it.
  return util::outside::run_result(
      "look at the models folder",
      [data_dir = state.data_dir, filename = std::string(entry.filename), id = std::string(entry.id),
       limits]() -> Result<ModelLook> {
        const std::filesystem::path path = TRY(models::models_dir(data_dir, limits.cancel, limits.deadline)) / filename;
        return ModelLook{path, TRY(models::model_installed(data_dir, id, limits.cancel, limits.deadline))};
      },
      limits.cancel, limits.deadline);
}

std::string hold_text(const EngineHold& hold) {
  return fmt::format("{} ({})", hold.model_id, hold.model_path.string());
}

// A request without `path` or `model_id` is refused; `language` and `hotwords` may be left out.
constexpr auto kTranscribeTestFields = util::json::fields<TranscribeTestRequest>(
    "struct TranscribeTestRequest", util::json::required("path", &TranscribeTestRequest::path),
    util::json::required("model_id", &TranscribeTestRequest::model_id),
    util::json::optional("language", &TranscribeTestRequest::language),
    util::json::optional("hotwords", &TranscribeTestRequest::hotwords));

}  // namespace

Status decode_json(const util::json::Value& v, TranscribeTestRequest& out) {
  return util::json::decode_fields(v, out, kTranscribeTestFields);
}

// The same text is read in two ways. Parakeet models get a list of terms, cut at commas,
// semicolons and line breaks; other models get the whole trimmed text as one prompt. Missing or
// blank text gives a default, empty hint.
DecodeHint hint_from_hotwords_text(std::string_view model_id, const std::optional<std::string>& hotwords) {
  if (!hotwords) return {};
  if (!is_parakeet_model(model_id)) {
    const std::string_view prompt = util::text::trim(*hotwords);
    if (prompt.empty()) return {};
    return PromptHint{std::string(prompt)};
  }
  HotwordHint hint;
  std::string_view rest = *hotwords;
  while (true) {
    // "Kafka, etcd;;Helm" is cut into "Kafka", "etcd", an empty piece and "Helm"; the empty piece
    // is skipped, which leaves three terms.
    const std::size_t cut = rest.find_first_of(",;\n");
    const std::string_view piece = util::text::trim(rest.substr(0, cut));
    if (!piece.empty()) hint.terms.emplace_back(piece);
    // The last piece has no separator behind it. The loop must end before remove_prefix, since
    // npos + 1 wraps to 0 and the same piece would be read forever.
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // A text of separators alone, such as ", ;", yields no terms and counts as no hint.
  if (hint.terms.empty()) return {};
  return hint;
}

Result<Json> transcribe_test(app::AppState& state, const TranscribeTestRequest& request, const OutsideLimits& limits) {
  SttState& stt = *TRY(stt_of(state, "transcribe_test"));
  const models::ModelEntry* entry = models::catalog_entry(request.model_id);
  // The catalog is asked first, so an unknown id fails without touching the disk.
  if (!entry) return err(fmt::format("unknown model {}", request.model_id));
  const ModelLook model = TRY(look_at_model(state, *entry, limits));
  const std::filesystem::path& model_path = model.path;
  // The message lists the files expected in the model's folder, so the user can see what is
  // absent.
  if (!model.installed)
    return err(fmt::format("model {} is not downloaded yet ({})", request.model_id,
                           models::expected_files_text(request.model_id, model_path.parent_path())));

  log_event(state, fmt::format("transcribe_test: {} on {}", request.model_id, request.path));
  // The media is the user's, maybe on a mount that stopped answering.
  pipeline::DecodedAudio audio = TRY(util::outside::run_result(
      "decode the media", [path = request.path] { return pipeline::decode_to_f32(path); }, limits.cancel,
      limits.deadline, util::outside::kWriteWait));
  // Loading comes after decoding, so media that cannot be read fails before a model is loaded for
  // it. The returned flag is passed on as `warm_load`.
  const bool warm_load = TRY(stt.ensure_loaded(request.model_id, model_path, {limits.cancel, limits.deadline}));
  // The view points into `request`, which must outlive the transcription.
  const std::optional<std::string_view> language =
      request.language ? std::optional<std::string_view>(*request.language) : std::nullopt;
  // Moves the samples out of `audio`; only its duration and decode time may be used from here on.
  SttTranscript transcript =
      TRY(stt.stt_transcribe(request.model_id, model_path, std::move(audio.samples), language, std::nullopt,
                             hint_from_hotwords_text(request.model_id, request.hotwords), false, {},
                             {limits.cancel, limits.deadline}));

  // Inference time divided by audio length: 1500 ms for 6 s of audio gives 0.25, and below 1 is
  // faster than real time. Audio of no length gives 0 instead of a division by zero.
  const double rtf =
      audio.duration_s > 0.0 ? static_cast<double>(transcript.inference_ms) / 1000.0 / audio.duration_s : 0.0;
  log_event(state, fmt::format("transcribed {} ({:.2f}s) on {} in {} ms (RTF={:.3f}, warm={}, gpu={})",
                               file_name_of(request.path), audio.duration_s, request.model_id, transcript.inference_ms,
                               rtf, warm_load, transcript.gpu_enabled));

  // The object is an ordered_json, so the fields are written out in the order they are set here.
  Json out = Json::object();
  out["path"] = request.path;
  out["model_id"] = request.model_id;
  out["language"] = transcript.language;
  out["duration_s"] = audio.duration_s;
  out["decode_ms"] = audio.decode_ms;
  out["transcribe_ms"] = transcript.inference_ms;
  out["rtf"] = rtf;
  out["warm_load"] = warm_load;
  out["gpu_enabled"] = transcript.gpu_enabled;
  out["text"] = transcript.text;
  Json chunks = Json::array();
  for (const auto& c : transcript.chunks) chunks.push_back(chunk_json(c));
  out["chunks"] = std::move(chunks);
  return out;
}

// True means that the model is loaded. False means that there was nothing to do for now, because
// it is not downloaded or a job holds another model; an unknown id or a failed load is an error.
Result<bool> prewarm_asr(app::AppState& state, const std::optional<std::string>& requested, const OutsideLimits& limits) {
  SttState& stt = *TRY(stt_of(state, "prewarm_asr"));
  // A model named by the caller wins and saves the look through the installed models; otherwise
  // the next job's model is taken.
  const std::string model_id = requested ? *requested : TRY(next_job_model(state, limits));
  const models::ModelEntry* entry = models::catalog_entry(model_id);
  if (!entry) return err(fmt::format("unknown model {}", model_id));
  const ModelLook model = TRY(look_at_model(state, *entry, limits));
  const std::filesystem::path& model_path = model.path;
  if (!model.installed) {
    TLOG_INFO(kLogTarget, "asr prewarm skipped — model not downloaded yet", {"model_id", model_id});
    return false;
  }
  // A running job's model is never replaced by a prewarm.
  if (const auto hold = stt.engine_holder(); hold && hold->model_id != model_id) {
    TLOG_INFO(kLogTarget, "asr prewarm skipped — a job holds the engine", {"model_id", model_id},
              {"leased", hold_text(*hold)});
    return false;
  }
  TRY(stt.ensure_loaded(model_id, model_path, {limits.cancel, limits.deadline}));
  TLOG_INFO(kLogTarget, "asr prewarm: ensure_loaded complete", {"model_id", model_id});
  return true;
}

// Switching on loads the next job's model and pins it; switching off only takes the pin away. A
// model that is not downloaded is an error here, while prewarm_asr answers false for it.
Status set_dictation_prewarm(app::AppState& state, bool enabled, const OutsideLimits& limits) {
  SttState& stt = *TRY(stt_of(state, "set_dictation_prewarm"));
  if (!enabled) {
    // Handled before the model is looked up, so the pin can be released even when no model is
    // installed. The model is not unloaded here; the idle watchdog may do that later.
    stt.set_prewarm_pinned(false);
    TLOG_INFO(kLogTarget, "dictation: prewarm pin released; idle watchdog re-enabled");
    return {};
  }
  const std::string model_id = TRY(next_job_model(state, limits));
  const models::ModelEntry* entry = models::catalog_entry(model_id);
  if (!entry) return err(fmt::format("{} missing from registry", model_id));
  const ModelLook model = TRY(look_at_model(state, *entry, limits));
  const std::filesystem::path& model_path = model.path;
  if (!model.installed) return err(models::not_downloaded_text(model_id, model_path.parent_path()));
  if (const auto hold = stt.engine_holder(); hold && hold->model_id != model_id) {
    // The pin keeps whatever is resident, normally the job's model, from the idle unloader.
    stt.set_prewarm_pinned(true);
    TLOG_INFO(kLogTarget, "dictation: prewarm deferred, a job holds the engine; pinned", {"leased", hold_text(*hold)});
    // Reports success with only the pin set; the wanted model has not been loaded by this call.
    return {};
  }
  TRY(stt.ensure_loaded(model_id, model_path, {limits.cancel, limits.deadline}));
  // The pin comes after the load, so a load that fails or is cancelled leaves the pin as it was.
  stt.set_prewarm_pinned(true);
  TLOG_INFO(kLogTarget, "dictation: prewarm complete + pinned (idle watchdog disabled)");
  return {};
}

// The names in braces are the argument keys the caller sends, and they must match the ones each
// handler reads. The three commands run as tasks of their own under the model_work deadline, and
// each handler passes its cancel token and deadline on as the limits.
void register_commands(app::CommandTable& table) {
  table.add("transcribe_test", app::OwnTask{app::deadlines::model_work}, {"request"},
            [](const CommandArgs& args, app::AppState& state) -> Result<Json> {
    const auto request = TRY(args.get<TranscribeTestRequest>("request"));
    return transcribe_test(state, request, {args.cancel(), args.deadline()});
  });
  table.add("prewarm_asr", app::OwnTask{app::deadlines::model_work}, {"modelId"},
            [](const CommandArgs& args, app::AppState& state) -> Result<Json> {
    // Without a `modelId` the optional stays empty, and prewarm_asr picks the model itself.
    const auto model_id = TRY(args.get_optional<std::string>("modelId"));
    return Json(TRY(prewarm_asr(state, model_id, {args.cancel(), args.deadline()})));
  });
  // Turning it on loads the speech model, perhaps behind a job that holds the engine.
  table.add("set_dictation_prewarm", app::OwnTask{app::deadlines::model_work}, {"enabled"},
            [](const CommandArgs& args, app::AppState& state) -> Result<Json> {
    const bool enabled = TRY(args.get<bool>("enabled"));
    TRY(set_dictation_prewarm(state, enabled, {args.cancel(), args.deadline()}));
    // There is no value to report, so success is answered with JSON null.
    return Json(nullptr);
  });
}

}  // namespace talvora_offline_lib::pipeline::stt
