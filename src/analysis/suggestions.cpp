/*
 * Carries out the user's decisions on suggested speaker names and text corrections. Each of the
 * four commands decodes its request, then runs one database step on a blocking worker through
 * on_db. That step opens an immediate transaction, makes its change, takes the decided suggestion
 * out of the job's pending list and commits last, so an error on the way leaves neither half
 * behind. An accepted correction goes into both the segment text and the stored word list, which
 * must keep saying the same thing. The rewrite helpers open no transaction and count on their
 * caller's.
 */
#include "analysis/suggestions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "analysis/correction_match.hpp"
#include "analysis/records.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "editing/segment_edits.hpp"
#include "jobs/listing.hpp"
#include "transcript/word.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "vocabulary/store.hpp"

namespace talvora_offline_lib::analysis {

namespace json = util::json;
using Json = nlohmann::ordered_json;

namespace {

// Logging alone does not fail a step: record_dismissal calls this directly for the dismissed list
// and goes on, while unreadable pending lists go through unreadable_suggestions, which also
// returns an error.
void log_unreadable(std::string_view job_id, std::string_view column, std::string_view cause) {
  TLOG_WARN(kLogTarget, "stored analysis list unreadable; left as stored", {"job_id", job_id}, {"column", column},
            {"error", cause});
}

// A decision on a suggestion that cannot be found in its unreadable list must not look as if it
// took effect: the command fails, and its transaction takes back any write made before.
Status unreadable_suggestions(std::string_view job_id, std::string_view column, std::string_view cause) {
  // The reader's own reason goes to the log only; the caller gets the fixed kUnreadableSuggestions
  // text.
  log_unreadable(job_id, column, cause);
  return err(std::string(kUnreadableSuggestions));
}

// Rewrites the speaker envelope without the suggestions for `speaker_key`; an envelope that cannot be
// read stays as it is and fails the step.
Status rewrite_speaker_envelope(db::Conn& conn, std::string_view job_id, std::string_view speaker_key) {
  auto row = TRY(get_llm_analysis(conn, job_id));
  // Without a row nothing is pending, so this counts as success and a name accepted in the same
  // transaction is still committed.
  if (!row) return {};
  auto envelope = read_raw_speaker_envelope(row->pending_speakers_json);
  if (!envelope) return unreadable_suggestions(job_id, "pending_speakers_json", envelope.error());
  remove_speaker_suggestions(*envelope, speaker_key);
  return set_pending_speakers_json(conn, job_id, encode_raw_speaker_envelope(*envelope));
}

// Removes the pending corrections whose `original` lower-cases to `lower_original`; other entries,
// unreadable ones included, stay in order. A list that cannot be read stays as it is and fails the
// step.
Status rewrite_pending_corrections(db::Conn& conn, const LlmAnalysisRow& row, std::string_view lower_original) {
  auto pending = read_raw_array(row.pending_vocab_json);
  if (!pending) return unreadable_suggestions(row.job_id, "pending_vocab_json", pending.error());
  // `lower_original` must arrive lower-cased, as only the stored side is converted here: "katte"
  // removes entries for "Katte" and "KATTE" alike, whatever correction they propose. Returning
  // false keeps an element, which is how those without a readable `original` survive.
  std::erase_if(*pending, [&](const json::Value& entry) {
    if (!entry.is_object()) return false;
    const json::Value* original = entry.find("original");
    return original && original->is_string() && util::to_lower(original->as_string()) == lower_original;
  });
  return set_pending_vocab_json(conn, row.job_id, encode_raw_array(*pending));
}

// A segment's text after a correction, and whether the correction changed anything in it (its
// redactions and highlights then follow the difference through write_segment_text).
struct CorrectedText {
  std::string text;
  bool changed = false;
};

// Builds the new text by copying the stretch before each hit, then its replacement, and finally
// the tail. For "a fife b" with "fife" to "five" the hit is 2 to 6: "a " is copied, "five" added,
// and " b" follows from offset 6. The hits have to come in ascending order without overlap, or
// `h.begin - copied` would wrap around.
CorrectedText correct_text(std::string_view text, std::string_view original, std::string_view correction) {
  CorrectedText out;
  std::size_t copied = 0;
  for (const auto& h : find_correction_hits(text, original, correction)) {
    const std::string_view matched = text.substr(h.begin, h.end - h.begin);
    out.text.append(text.substr(copied, h.begin - copied));
    // The replacement is given per hit and may equal what already stands there; such a hit alone
    // must not cause a segment write.
    if (matched != h.replacement) out.changed = true;
    out.text += h.replacement;
    copied = h.end;
  }
  out.text.append(text.substr(copied));
  return out;
}

// Counts the steps from white space into a word, so leading, trailing and doubled spaces add
// nothing: " I  owe " gives 2. It decodes whole code points so that white space outside ASCII
// separates words too.
std::size_t count_words(std::string_view text) {
  std::size_t n = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = util::text::first_code_point(text.substr(i));
    const bool space = util::text::is_white_space(d.cp);
    if (!space && !in_word) ++n;
    in_word = !space;
    // A decoded length of 0 still moves on by one byte, otherwise the loop would never end.
    i += d.len == 0 ? 1 : d.len;
  }
  return n;
}

// The spaces a stored word begins with (some engines write " word").
std::string_view leading_spaces(std::string_view word) {
  // A word made only of spaces yields an empty prefix. The result is a view into `word`, so it
  // must be copied before that word is overwritten.
  const std::size_t n = word.find_first_not_of(' ');
  return word.substr(0, n == std::string_view::npos ? 0 : n);
}

// The stored words with the correction made in them, so they keep saying what the text says: an
// occurrence inside one word changes that word; one over a run of words changes them one for one
// when the correction has as many words, else becomes one word over the run's time. A list that
// cannot be read is left as it is.
std::string correct_words(const std::string& words_json, std::string_view original, std::string_view correction) {
  auto words = transcript::parse_word_array(words_json);
  if (words.empty()) return words_json;
  // The window is at least one word wide; with a width of 0, `i += run` would not advance after a
  // replacement.
  const std::size_t run = std::max<std::size_t>(count_words(original), 1);
  std::vector<transcript::Word> out;
  for (std::size_t i = 0; i < words.size();) {
    // Fewer words remain than the original has, so the rest cannot hold a full occurrence and is
    // passed through.
    if (i + run > words.size()) {
      out.push_back(std::move(words[i++]));
      continue;
    }
    std::string joined;
    for (std::size_t k = 0; k < run; ++k) {
      if (k > 0) joined += ' ';
      joined += util::text::trim(words[i + k].word);
    }
    const std::string replaced = replace_correction(joined, original, correction);
    if (replaced == joined) {
      // Only the first word of the window is passed on, so the next window overlaps this one and
      // an occurrence starting one word later is still found. Moving it out is fine because no
      // later window reads index `i` again.
      out.push_back(std::move(words[i++]));
      continue;
    }
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < replaced.size();) {
      const std::size_t space = replaced.find(' ', at);
      const std::size_t stop = space == std::string::npos ? replaced.size() : space;
      // Skipping empty pieces keeps doubled spaces in the replaced text from counting as words,
      // which would upset the comparison with `run`.
      if (stop > at) parts.push_back(replaced.substr(at, stop - at));
      at = stop + 1;
    }
    if (parts.size() == run) {
      for (std::size_t k = 0; k < run; ++k) {
        // Copying the stored word keeps its own time and confidence; only the spelling changes,
        // behind the same leading spaces.
        transcript::Word w = words[i + k];
        w.word = std::string(leading_spaces(w.word)) + parts[k];
        out.push_back(std::move(w));
      }
    } else {
      transcript::Word w = words[i];
      w.word = std::string(leading_spaces(w.word)) + replaced;
      w.end = words[i + run - 1].end;
      w.confidence.reset();
      out.push_back(std::move(w));
    }
    // Steps over the whole run, so words just replaced are not matched a second time.
    i += run;
  }
  // If the new list cannot be serialized, the stored text is returned unchanged.
  return transcript::serialize_word_array(out).value_or(words_json);
}

// An immediate transaction takes SQLite's write lock at the start, so no other writer can change a
// list between reading it and writing it back. `what` only names the command in error texts.
Result<db::Tx> begin(db::Conn& conn, std::string_view what, std::string_view job_id) {
  auto tx = TRY_CTX(db::Tx::begin(conn, db::TxKind::immediate), "begin {} {}", what, job_id);
  return tx;
}

Status commit(db::Tx& tx, std::string_view what, std::string_view job_id) {
  TRY_CTX(tx.commit(), "commit {} {}", what, job_id);
  return {};
}

}  // namespace

// One statement covers both a new and an existing speaker; the conflict clause relies on (job_id,
// speaker_key) being unique. It opens no transaction, so apply_speaker_label can run it inside its
// own.
Status update_speaker_display_name(db::Conn& conn, std::string_view job_id, std::string_view speaker_key,
                                   std::string_view display_name) {
  TRY_CTX(conn.execute("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES (?1, ?2, ?3) "
                       "ON CONFLICT(job_id, speaker_key) DO UPDATE SET display_name = excluded.display_name",
                       job_id, speaker_key, util::strip_invisible_controls(display_name)),
          "update speaker display name {}", speaker_key);
  return {};
}

// The speaker's display name is not touched. Dismissing the same key twice succeeds, because
// removing nothing is not an error.
Status drop_speaker_label(db::Conn& conn, std::string_view job_id, std::string_view speaker_key) {
  auto tx = TRY(begin(conn, "dismiss_speaker_label", job_id));
  TRY(rewrite_speaker_envelope(conn, job_id, speaker_key));
  return commit(tx, "dismiss_speaker_label", job_id);
}

Status apply_speaker_label(db::Conn& conn, std::string_view job_id, std::string_view speaker_key,
                           std::string_view proposed_name) {
  auto tx = TRY(begin(conn, "accept_speaker_label", job_id));
  TRY(update_speaker_display_name(conn, job_id, speaker_key, proposed_name));
  // Runs after the name is written, so an unreadable envelope here returns before the commit and
  // the new name is taken back as well.
  TRY(rewrite_speaker_envelope(conn, job_id, speaker_key));
  return commit(tx, "accept_speaker_label", job_id);
}

// Blankness is judged on trimmed text, but the comparison is exact, so a pair differing only in
// case, such as "katte" and "Katte", passes.
Status validate_correction(std::string_view original, std::string_view correction) {
  if (util::text::trim(original).empty()) return err("original is empty");
  if (util::text::trim(correction).empty()) return err("correction is empty");
  if (original == correction) return err("correction must differ from original");
  return {};
}

Result<AcceptCorrectionResult> apply_correction(db::Conn& conn, std::string_view job_id, std::string_view original,
                                                std::string_view correction, bool add_to_vocab,
                                                std::int64_t added_at) {
  auto tx = TRY(begin(conn, "accept_correction", job_id));
  AcceptCorrectionResult result;
  const auto segments = TRY(jobs::list_segments(conn, job_id));
  for (const auto& segment : segments) {
    const CorrectedText corrected = correct_text(segment.text, original, correction);
    // Segments the correction leaves as they were are neither written nor counted.
    if (!corrected.changed) continue;
    const std::string words = correct_words(segment.words_json, original, correction);
    TRY(editing::write_segment_text(conn, {.job_id = job_id,
                                           .segment_id = segment.id,
                                           .text = corrected.text,
                                           .words_json = words}));
    ++result.segments_modified;
  }
  if (add_to_vocab) {
    // The right spelling becomes the term and the misheard one its variant, for example 'Sturkopf'
    // with 'Stufkopf', scoped to this job alone.
    const vocabulary::VocabularyTermInput term{.term = std::string(correction),
                                               .variants = {std::string(original)},
                                               .kind = vocabulary::VocabularyKind::typo_correction,
                                               .scope_kind = vocabulary::VocabularyScope::job,
                                               .scope_id = std::string(job_id),
                                               .added_from_job_id = std::string(job_id)};
    result.vocabulary_id = TRY(vocabulary::upsert_vocabulary_term(conn, term, added_at));
  }
  const std::string lower = util::to_lower(original);
  // This runs even when no segment changed, so an accepted suggestion leaves the pending list
  // either way.
  if (auto row = TRY(get_llm_analysis(conn, job_id))) TRY(rewrite_pending_corrections(conn, *row, lower));
  TRY(commit(tx, "accept_correction", job_id));
  return result;
}

// `lower_original` must already be lower-cased: it is compared exactly with the dismissed terms
// and stored as given.
Status record_dismissal(db::Conn& conn, std::string_view job_id, std::string_view lower_original) {
  auto tx = TRY(begin(conn, "dismiss_correction", job_id));
  auto row = TRY(get_llm_analysis(conn, job_id));
  // Leaving without a commit loses nothing, as no write has been made yet.
  if (!row) return {};
  if (auto dismissed = read_raw_array(row->dismissed_terms_json); dismissed) {
    const bool present = std::any_of(dismissed->begin(), dismissed->end(), [&](const json::Value& v) {
      return v.is_string() && v.as_string() == lower_original;
    });
    // A term dismissed before is not added again, so repeated dismissals do not grow the list.
    if (!present) dismissed->push_back(json::Value(lower_original));
    TRY(set_dismissed_terms_json(conn, job_id, encode_raw_array(*dismissed)));
  } else {
    // An unreadable dismissed list does not block the decision; the suggestion is still removed
    // from the pending list below.
    log_unreadable(job_id, "dismissed_terms_json", dismissed.error());
  }
  TRY(rewrite_pending_corrections(conn, *row, lower_original));
  return commit(tx, "dismiss_correction", job_id);
}

namespace {

using app::CommandArgs;
using app::Dispatch;

// The table, not the struct, decides which members a request must have, so two commands can share
// one struct. A decoding failure is reported as an invalid `request` argument.
template <typename R, typename Table>
Result<R> request_of(const CommandArgs& args, const Table& table) {
  const json::Value v = TRY(args.get<json::Value>("request"));
  R out;
  if (auto st = json::decode_fields(v, out, table); !st) return err(args.invalid_args("request", st.error()));
  return out;
}

// Shared by both speaker commands; a dismissal leaves `proposed_name` empty and does not read it.
struct SpeakerRequest {
  std::string job_id;
  std::string speaker_key;
  std::string proposed_name;
};
constexpr auto kDismissSpeakerFields =
    json::fields<SpeakerRequest>("struct DismissSpeakerRequest", json::required("job_id", &SpeakerRequest::job_id),
                                 json::required("speaker_key", &SpeakerRequest::speaker_key));
constexpr auto kAcceptSpeakerFields =
    json::fields<SpeakerRequest>("struct AcceptSpeakerRequest", json::required("job_id", &SpeakerRequest::job_id),
                                 json::required("speaker_key", &SpeakerRequest::speaker_key),
                                 json::required("proposed_name", &SpeakerRequest::proposed_name));

// Shared by both correction commands; a dismissal fills only `job_id` and `original`.
struct CorrectionRequest {
  std::string job_id;
  std::string original;
  std::string correction;
  bool add_to_vocab = false;
};
constexpr auto kDismissCorrectionFields = json::fields<CorrectionRequest>(
    "struct DismissCorrectionRequest", json::required("job_id", &CorrectionRequest::job_id),
    json::required("original", &CorrectionRequest::original));
constexpr auto kAcceptCorrectionFields = json::fields<CorrectionRequest>(
    "struct AcceptCorrectionRequest", json::required("job_id", &CorrectionRequest::job_id),
    json::required("original", &CorrectionRequest::original),
    json::required("correction", &CorrectionRequest::correction),
    json::defaulted("add_to_vocab", &CorrectionRequest::add_to_vocab));

// The work captures its surroundings by reference, so it relies on run_blocking returning only
// once the work is done. Forwarding `f` may move from it, hence it is to run once.
template <typename F>
auto on_db(app::AppState& state, std::string_view step, F&& f) {
  return util::runtime::run_blocking(step, [&] { return state.db->with(std::forward<F>(f)); });
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The command names and the "request" argument are what callers use, so changing one here breaks
// them. Three commands answer null on success; accept_correction returns an object.
void register_suggestion_commands(app::CommandTable& table) {
  table.add("dismiss_speaker_label", Dispatch::task, {"request"},
            [](const CommandArgs& args, app::AppState& state) -> Result<Json> {
              auto r = TRY(request_of<SpeakerRequest>(args, kDismissSpeakerFields));
              TRY(on_db(state, "dismiss_speaker_label",
                        [&](db::Conn& c) { return drop_speaker_label(c, r.job_id, r.speaker_key); }));
              return Json(nullptr);
            });
  table.add("accept_speaker_label", Dispatch::task, {"request"},
            [](const CommandArgs& args, app::AppState& state) -> Result<Json> {
              auto r = TRY(request_of<SpeakerRequest>(args, kAcceptSpeakerFields));
              TRY(on_db(state, "accept_speaker_label", [&](db::Conn& c) {
                return apply_speaker_label(c, r.job_id, r.speaker_key, r.proposed_name);
              }));
              return Json(nullptr);
            });
  table.add("dismiss_correction", Dispatch::task, {"request"},
            [](const CommandArgs& args, app::AppState& state) -> Result<Json> {
              auto r = TRY(request_of<CorrectionRequest>(args, kDismissCorrectionFields));
              // Lower-cased here because record_dismissal expects that form for both lists.
              const std::string lower = util::to_lower(r.original);
              TRY(on_db(state, "dismiss_correction", [&](db::Conn& c) { return record_dismissal(c, r.job_id, lower); }));
              return Json(nullptr);
            });
  table.add("accept_correction", Dispatch::task, {"request"},
            [](const CommandArgs& args, app::AppState& state) -> Result<Json> {
              auto r = TRY(request_of<CorrectionRequest>(args, kAcceptCorrectionFields));
              // Checked before any database work, so a refused pair never opens a transaction.
              TRY(validate_correction(r.original, r.correction));
              // Taken before the database step is started, so time spent waiting for it does not
              // shift the stored value.
              const std::int64_t added_at = unix_seconds_now();
              auto result = TRY(on_db(state, "accept_correction", [&](db::Conn& c) {
                return apply_correction(c, r.job_id, r.original, r.correction, r.add_to_vocab, added_at);
              }));
              Json out = Json::object();
              out["segments_modified"] = result.segments_modified;
              // Null tells the caller that no vocabulary term was requested.
              out["vocabulary_id"] = result.vocabulary_id ? Json(*result.vocabulary_id) : Json(nullptr);
              return out;
            });
}

}  // namespace talvora_offline_lib::analysis
