/*
 * Turns a document into candidate terms and tests terms against a tokenizer file, with one table
 * command for each. Both handlers first unpack their arguments, then hand the file work to
 * util::outside::run_result together with the command's cancel and deadline, so disk access stays
 * inside that wait. The two commands share no state.
 */
#include "vocab_candidates/commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "models/models_folder.hpp"
#include "onnx/tokenizer/tokenizer.hpp"
#include "pipeline/ingest/ingest.hpp"
#include "util/outside_path.hpp"
#include "util/text.hpp"
#include "vocab_candidates/candidates.hpp"

namespace talvora_offline_lib::vocab_candidates {
namespace {

using app::AppState;
using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;

// The three error kinds that mean "not a readable document type" all become the same drop hint;
// any other parse failure keeps its own message.
Result<Json> candidates_from_document(const std::filesystem::path& path, const std::optional<std::string>& language) {
  auto parsed = pipeline::ingest::parse_document(path);
  if (!parsed) {
    switch (parsed.error().kind()) {
      case pipeline::ingest::IngestError::Kind::NoExtension:
      case pipeline::ingest::IngestError::Kind::UnsupportedExtension:
      case pipeline::ingest::IngestError::Kind::AudioFile:
        return err(std::string(kDropHint));
      default:
        return err(parsed.error().display());
    }
  }
  // The newline between chunks keeps the last word of one from fusing with the first of the next:
  // "Anna" and "Bert" would otherwise be counted as "AnnaBert". The joined text goes on as a
  // single text.
  std::string text;
  for (std::size_t i = 0; i < parsed->chunks.size(); ++i) {
    if (i) text += '\n';
    text += parsed->chunks[i].text;
  }
  // A view into `language`, which outlives the extraction call below.
  std::optional<std::string_view> hint;
  if (language) hint = *language;
  return vocab_candidates_to_ipc_json(extract_vocab_candidates({std::move(text)}, hint));
}

}  // namespace

Result<std::vector<std::string>> unwritable_terms(const std::filesystem::path& tokenizer_file,
                                                  const std::vector<std::string>& terms) {
  auto tokenizer = onnx::tokenizer::Tokenizer::from_file(tokenizer_file);
  if (!tokenizer) return err("tokenizer " + util::text::lossy_path_text(tokenizer_file) + ": " + tokenizer.error());
  // May be unset, and then only a failed or empty encoding marks a term as unwritable.
  const auto unk = tokenizer->token_to_id("<unk>");
  std::vector<std::string> out;
  for (const auto& term : terms) {
    // Special tokens stay off: added ones could make an empty encoding look filled.
    auto ids = tokenizer->encode(term, /*add_special_tokens=*/false);
    // A failed encoding counts against that one term and does not end the loop. Ids {5, unk, 9}
    // are unwritable too, as one unknown piece is enough.
    const bool writable = ids && !ids->empty() && !(unk && std::find(ids->begin(), ids->end(), *unk) != ids->end());
    if (!writable) out.push_back(term);
  }
  return out;
}

void register_commands(app::CommandTable& table) {
  table.add("extract_vocabulary_candidates", app::OwnTask{app::deadlines::file_check}, {"path", "language"},
            [](const CommandArgs& a, AppState&) -> Result<Json> {
              const auto path = TRY(a.get<std::string>("path"));
              const auto language = TRY(a.get_optional<std::string>("language"));
              // The document is the user's, maybe on a mount that stopped answering.
              return util::outside::run_result(
                  "read the document",
                  [path, language] { return candidates_from_document(std::filesystem::path(path), language); },
                  a.cancel(), a.deadline(), util::outside::kWriteWait);
            });

  // The tokenizer lies in the models folder, which may be on a mount that stopped answering.
  table.add("unwritable_vocabulary_terms", app::OwnTask{app::deadlines::file_check}, {"terms"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    auto terms = TRY(a.get<std::vector<std::string>>("terms"));
    // The closure owns its data folder and terms, so it holds no reference to the state or to this
    // handler's locals.
    return util::outside::run_result(
        "look at the models folder",
        [data_dir = s.data_dir, terms = std::move(terms)]() -> Result<Json> {
          const auto folder = TRY(models::models_dir(data_dir));  // runs inside a wait on the models folder
          const auto file = folder / kParakeetTokenizerFile;
          // With an error code the check reports failure without throwing, and a failed check then
          // gives the same empty list as an absent file.
          std::error_code ec;
          // Before the model is downloaded there is nothing to compare with.
          if (!std::filesystem::is_regular_file(file, ec)) return Json::array();  // runs off the command thread
          return Json(TRY(unwritable_terms(file, terms)));
        },
        a.cancel(), a.deadline());
  });
}

}  // namespace talvora_offline_lib::vocab_candidates
