/*
 * Has a language model read a job's pseudonymized transcript and report what could still identify
 * someone. The run loads segments, registry and overrides, writes codes or labels over the coded
 * mentions, packs the numbered lines into chunks, questions the model chunk by chunk and saves the
 * sorted findings. The bracketed number is the segment position; it is repeated when a long line
 * is split and used again to place a finding. The compute permit is held for the whole run, the
 * database lock only while loading and saving. An unreadable reply costs one chunk, but a provider
 * error ends the run with nothing saved.
 */
#include "pii_detect/control.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <map>

#include "app/app_state.hpp"
#include "app/transcription_events.hpp"
#include "compute/gate.hpp"
#include "db/db_state.hpp"
#include "jobs/listing.hpp"
#include "llm/budget.hpp"
#include "llm/dispatch.hpp"
#include "pii/code_splice.hpp"
#include "pii/normalize.hpp"
#include "pii/registry.hpp"
#include "pii/sweep.hpp"
#include "pii_detect/llm_common.hpp"
#include "settings/settings_state.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::pii_detect {
namespace {

namespace json = util::json;
namespace reg = talvora_offline_lib::pii;
using reg::Finding;
using reg::FindingKind;
using reg::Severity;

constexpr std::string_view kStage = "pii-detect-job";

// A P1 / ORG12 / ÉQ3 code: one to six capitals, then one to three ASCII digits.
bool looks_like_code(std::string_view s) {
  // Capitals are consumed from the front, and what is left must be digits alone: "ORG12" leaves
  // "12" and passes, while "P1a" leaves "1a" and "P1234" leaves four bytes, so both fail.
  std::size_t letters = 0;
  while (!s.empty()) {
    const auto d = util::text::first_code_point(s);
    const bool capital = (d.cp >= U'A' && d.cp <= U'Z') || (d.cp >= 0xC0 && u_hasBinaryProperty(static_cast<UChar32>(d.cp), UCHAR_UPPERCASE));
    if (!capital) break;
    ++letters;
    s.remove_prefix(d.len);
  }
  // The empty test matters because all_of is true for an empty range, which would let a bare "P"
  // through.
  if (letters < 1 || letters > 6 || s.empty() || s.size() > 3) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Cuts a numbered line into numbered windows of at most `limit` bytes each, at a space where one
// stands in the latter half of a window, else at a character boundary.
std::vector<std::string> line_windows(const std::string& line, std::size_t limit) {
  if (line.size() <= limit) return {line};
  const std::size_t close = line.find("] ");
  const std::size_t prefix_len = close == std::string::npos ? 0 : close + 2;
  // Four bytes is the longest UTF-8 character, so any window that is built has room for at least
  // one. A line without a "] " prefix, or with too little room behind it, comes back whole and
  // over the limit.
  if (prefix_len == 0 || prefix_len + 4 > limit) return {line};  // cut by the packer instead
  const std::string prefix = line.substr(0, prefix_len);
  std::string_view rest = std::string_view(line).substr(prefix_len);
  // With a limit of 100 and the prefix "[12] " the room is 95 bytes, and a space is used as the
  // cut only from offset 48 on. An earlier space would leave a needlessly short window.
  const std::size_t room = limit - prefix_len;
  std::vector<std::string> out;
  while (!rest.empty()) {
    if (rest.size() <= room) {
      out.push_back(prefix + std::string(rest));
      break;
    }
    // Reading rest[cut] is in range because `rest` is longer than `room` here. The loop steps back
    // over continuation bytes so that no character is split.
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
    const std::size_t space = rest.rfind(' ', cut);
    if (space != std::string_view::npos && space > room / 2) cut = space;
    // Zero remains only when the bytes from 1 up to `room` are all continuation bytes, which valid
    // UTF-8 cannot contain. The cut is then one decoded character.
    if (cut == 0) cut = util::text::first_code_point(rest).len;
    // Each window repeats the prefix, so a finding in any piece still leads to the same segment
    // position.
    out.push_back(prefix + std::string(util::text::trim(rest.substr(0, cut))));
    rest = util::text::trim(rest.substr(cut));
  }
  return out;
}

// A plain cast would wrap -1 to a huge position, so negatives become 0.
std::uint64_t clamp_position(std::int64_t p) { return p < 0 ? 0 : static_cast<std::uint64_t>(p); }

// Progress of the check, in the runs map and as events; the entry is removed on every way out.
class RunEntry {
 public:
  RunEntry(app::AppState& state, std::string job_id) : state_(state), job_id_(std::move(job_id)) {
    set(0.0);
  }
  // Covers the early error returns. On success pii_control_run has already called remove() before
  // it saves.
  ~RunEntry() { remove(); }
  // Kept apart from emit() because the map and the events get different values for the last chunk.
  void set(double percent) {
    if (state_.pii_runs) state_.pii_runs->set(job_id_, percent);
  }
  void remove() {
    if (state_.pii_runs) state_.pii_runs->erase(job_id_);
  }
  void emit(double percent) {
    if (!state_.events) return;
    app::emit_transcription_event(*state_.events, app::event::Progress{std::string(kStage), percent, job_id_});
  }

 private:
  app::AppState& state_;
  std::string job_id_;
};

// Filled in one locked section, so the model can then work for a long time without the database.
struct Loaded {
  std::vector<ControlSegment> segments;
  reg::PiiRegistry registry;
  std::vector<reg::OccurrenceOverride> overrides;
};

}  // namespace

// Yields one line per segment with non-blank text, in the given order. The sweep and the
// replacements both work on the trimmed text, so their offsets agree.
std::vector<std::string> pseudonymized_lines(std::span<const ControlSegment> segments,
                                             std::span<const reg::PiiEntity> entities,
                                             std::span<const reg::OccurrenceOverride> overrides) {
  // Overrides name a segment id but are matched by position through this map. An override whose id
  // is not among the segments is ignored.
  std::map<std::int64_t, std::uint64_t> position_of;
  for (const auto& s : segments) position_of.emplace(s.id, s.position);
  const reg::SweepIndex index = reg::build_sweep_index(entities);
  std::vector<std::string> out;
  for (const auto& segment : segments) {
    const std::string_view trimmed = util::text::trim(segment.text);
    if (trimmed.empty()) continue;
    std::vector<reg::OccurrenceOverride> mine;
    for (const auto& o : overrides) {
      const auto p = position_of.find(o.segment_id);
      if (p != position_of.end() && p->second == segment.position) mine.push_back(o);
    }
    std::vector<reg::PiiOccurrence> occ = reg::sweep_segment(index, trimmed, mine);
    // Only exact mentions are replaced, which includes those a user's include decision made exact.
    // Weaker matches stay readable, so the model can still report them.
    std::erase_if(occ, [](const reg::PiiOccurrence& o) { return o.confidence != reg::OccurrenceConfidence::exact; });
    // Replacing from the end backwards keeps the remaining offsets valid: changing the length of
    // 10..15 does not move 0..4, while the reverse order would shift the later range.
    std::stable_sort(occ.begin(), occ.end(), [](const auto& a, const auto& b) { return a.start > b.start; });
    std::string text(trimmed);
    for (const auto& o : occ) {
      const auto e = std::find_if(entities.begin(), entities.end(), [&](const auto& x) { return x.id == o.entity_id; });
      // Suggested entities take part in the sweep too, but their text stays as it is.
      if (e == entities.end() || e->status != reg::EntityStatus::coded) continue;
      const bool has_label = e->label && !util::text::trim(*e->label).empty();
      text = reg::splice_utf16_range(text, o.start, std::max(o.start, o.end), has_label ? *e->label : e->code);
    }
    // Each entry must be a single line: a line break inside a segment would start a line without a
    // number and upset the newline count in control_chunks.
    std::replace(text.begin(), text.end(), '\n', ' ');
    out.push_back(fmt::format("[{}] {}", segment.position, text));
  }
  return out;
}

// The first chunk gets half the budget and later ones the full budget. The result is empty when
// the budget is 0, there are no lines or the packer returns nothing.
std::vector<std::string> control_chunks(std::span<const std::string> lines, std::size_t budget) {
  if (budget == 0 || lines.empty()) return {};
  const std::size_t half = std::max<std::size_t>(budget / 2, 1);
  // Windows of at most half the budget fit any chunk, so no chunk ever cuts a line.
  std::vector<std::string> windows;
  for (const auto& line : lines) {
    for (auto& w : line_windows(line, half)) windows.push_back(std::move(w));
  }
  // Everything is packed at half size, but only the first chunk is kept; the windows after it are
  // packed again at full size.
  std::vector<std::string> first = llm::pack_lines_to_chunks(windows, half);
  if (first.empty()) return {};
  std::vector<std::string> out{first.front()};
  // Converts the first chunk back into a number of windows: three windows joined by line breaks
  // hold two '\n', so 2 + 1 = 3 and packing resumes at index 3. This relies on windows that
  // contain no line break themselves.
  const std::size_t taken = static_cast<std::size_t>(std::count(out[0].begin(), out[0].end(), '\n')) + 1;
  if (taken < windows.size()) {
    std::span<const std::string> rest(windows);
    for (auto& c : llm::pack_lines_to_chunks(rest.subspan(taken), budget)) out.push_back(std::move(c));
  }
  return out;
}

// The field order and the letters for kind and severity must match control_grammar() and
// read_control_reply(), which reads the fields by position. The policy sentence fills the scope
// line that rule 6 refers to.
std::string control_system_prompt(settings::PiiPolicy policy) {
  return fmt::format(
      "You are a privacy reviewer performing a final check on a transcript that has already been pseudonymized.\n"
      "Identifiers have been replaced with short codes such as P1, ORG2 or LOC3. Those codes are correct and are NOT "
      "a problem \u2014 never report them.\n"
      "Read the excerpt as a whole and find anything that could still let a reader work out who someone is.\n"
      "Report two kinds of risk:\n"
      "m (missed) \u2014 a name, place, organization, number or other direct identifier that was not replaced.\n"
      "i (indirect) \u2014 no name, but enough detail to single someone out: a role that is unique in a small "
      "organization, an unusual event tied to one person, a relationship or biographical detail that narrows the "
      "field to one individual.\n"
      "Scope already decided (do not second-guess it): {}\n"
      "Reply with one row per finding: [line, surface, kind, letter, reason, severity]. Category letters: P person, "
      "O organization, L place, I id number, D date, R role, G age, X other. Severity: h, m or l.\n"
      "Rules:\n"
      "1. Quote the surface exactly as it appears in the excerpt, character for character.\n"
      "2. Never report a code (P1, ORG2, LOC3 and similar) \u2014 those are the solution, not the problem.\n"
      "3. Do not report pronouns on their own.\n"
      "4. Say plainly in the reason, in a few words, how a reader could use it to identify someone.\n"
      "5. Prefer precision over volume. A reviewer shown ten false alarms stops reading the eleventh, which is the "
      "one that mattered.\n"
      "6. Never report something the scope above deliberately leaves uncoded.\n"
      "7. Work in the transcript's language; never translate the surface.\n"
      "8. If nothing identifying remains, return an empty list.",
      policy_review_sentence(policy));
}

std::string control_user_text(std::string_view chunk) {
  return fmt::format("Pseudonymized transcript excerpt. Each line starts with its index in brackets.\n\n{}", chunk);
}

// Admits one object with the key "f" and a list of six-field rows, such as {"f":[[12,"the
// mayor","i","R","only one in town","h"]]}. The list may be empty, as prompt rule 8 asks. The
// rules for ws, int, string and cat are not defined in this text, so the common rules appended
// below have to supply them.
std::string control_grammar() {
  std::string g =
      "root ::= \"{\" ws \"\\\"f\\\"\" ws \":\" ws \"[\" ws (row (ws \",\" ws row)*)? ws \"]\" ws \"}\"\n"
      "row ::= \"[\" ws int ws \",\" ws string ws \",\" ws kind ws \",\" ws cat ws \",\" ws string ws \",\" ws sev ws "
      "\"]\"\n"
      "kind ::= \"\\\"m\\\"\" | \"\\\"i\\\"\"\n"
      "sev ::= \"\\\"h\\\"\" | \"\\\"m\\\"\" | \"\\\"l\\\"\"\n"
      "\n";
  g += grammar_common_rules();
  return g;
}

// Works in two passes. A field of the wrong type in any row fails the whole reply; after that,
// rows with unusable content are skipped one by one. `chunk` must be the text the model was shown,
// because findings are located in it.
Result<std::vector<Finding>> read_control_reply(std::string_view reply, std::string_view chunk) {
  const std::string_view object = TRY(extract_json_object(reply));
  auto rows = reply_rows(object, "f", 6);
  if (!rows) return err("json: " + rows.error());
  struct Row {
    std::uint64_t line = 0;
    std::string surface, kind, letter, reason, severity;
  };
  std::vector<Row> decoded;
  for (const auto& v : rows->items()) {
    const auto& e = v.items();
    Row r;
    Status ok = json::decode_json(e[0], r.line);
    if (ok) ok = json::decode_json(e[1], r.surface);
    if (ok) ok = json::decode_json(e[2], r.kind);
    if (ok) ok = json::decode_json(e[3], r.letter);
    if (ok) ok = json::decode_json(e[4], r.reason);
    if (ok) ok = json::decode_json(e[5], r.severity);
    if (!ok) return err("json: " + ok.error());
    decoded.push_back(std::move(r));
  }
  const std::vector<NumberedLine> table = numbered_line_table(chunk);
  std::vector<std::string> seen;
  std::vector<Finding> out;
  // The cap applies to rows looked at, not findings kept, so skipped rows use it up as well.
  for (std::size_t i = 0; i < decoded.size() && i < kControlMaxRows; ++i) {
    const Row& r = decoded[i];
    std::string surface = strip_quotes(util::text::trim(r.surface));
    // Codes the model reports against its instructions are dropped here, for example "P1".
    if (surface.empty() || scalar_count(surface) > kControlMaxSurfaceChars || looks_like_code(surface)) continue;
    std::string norm = reg::normalize_surface(surface);
    // Duplicates are judged by normalised surface within this reply only, so two chunks can each
    // report the same one. A norm is remembered only once its row is kept, so a row rejected below
    // does not block a later valid one.
    if (norm.empty() || std::find(seen.begin(), seen.end(), norm) != seen.end()) continue;
    // The finding stores the line located here, not the number the model claimed. A row that
    // cannot be located is dropped.
    const auto line = locate_in_lines(table, r.line, norm);
    if (!line) continue;
    FindingKind kind{};
    // Long names are accepted beside the letters of the grammar. An unknown kind has no default
    // and drops the row.
    if (r.kind == "indirect_identifier" || r.kind == "i") {
      kind = FindingKind::indirect_identifier;
    } else if (r.kind == "missed_identifier" || r.kind == "m") {
      kind = FindingKind::missed_identifier;
    } else {
      continue;
    }
    // Unlike the kind, an unknown severity does not cost the row: it counts as medium, as "m"
    // does.
    const Severity severity = (r.severity == "high" || r.severity == "h")  ? Severity::high
                              : (r.severity == "low" || r.severity == "l") ? Severity::low
                                                                            : Severity::medium;
    seen.push_back(std::move(norm));
    out.push_back(Finding{*line, std::move(surface), kind,
                          read_reply_category(r.letter).value_or(reg::PiiCategory::other),
                          std::string(util::text::trim(r.reason)), severity});
  }
  return out;
}

// Larger severity values come first, then lower line indexes. The sort is stable, so ties keep the
// order of the chunks and of the rows in a reply.
void sort_findings(std::vector<Finding>& findings) {
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    if (a.severity != b.severity) return a.severity > b.severity;
    return a.index < b.index;
  });
}

Result<reg::PiiState> pii_control_run(app::AppState& state, std::string_view job_id_view,
                                      const util::runtime::CancellationToken& cancel, util::runtime::Deadline deadline) {
  const std::string job_id(job_id_view);
  // Declared before the other resources and therefore released last, after the save and after the
  // run entry is gone.
  auto permit = TRY(compute::take_permit(state.compute_gate.get(), cancel, deadline));

  const settings::AppSettings current = state.settings->read();
  if (!current.pii_llm_enabled) return err(std::string(kControlLlmOff));
  // Without a dispatcher a no-op provider stands in, so the refusal check below has an object to
  // examine instead of a null handle.
  llm::ProviderHandle provider =
      state.llm_dispatch ? state.llm_dispatch->current() : std::make_shared<llm::NoopProvider>();
  if (auto refusal = provider_refusal(*provider, cancel)) {
    // No model configured is no local model: the check would read nothing and call that a result.
    const bool remote = refusal->kind == ProviderRefusal::Kind::remote_provider;
    return err(std::string(remote ? kControlRemote : kControlNoModel));
  }
  // Refers into the settings copy read above, so load and save use the same profile even if the
  // settings change during the run.
  const settings::Profile& settings_profile = current.pii;

  // Created only after the refusals, so a check that is turned away never shows up as running.
  RunEntry run(state, job_id);
  Loaded loaded = TRY(util::runtime::run_blocking("pii control load", [&]() -> Result<Loaded> {
    auto guard = state.db->lock();
    if (!guard) return err("db mutex: " + guard.error());
    db::Conn& c = guard->conn();
    Loaded out;
    for (auto& row : TRY(jobs::list_segments(c, job_id))) {
      out.segments.push_back({row.id, clamp_position(row.position), std::move(row.text)});
    }
    auto registry = TRY(reg::import_legacy_redactions(c, job_id, settings_profile));
    if (!registry) return err(std::string(kControlNoRegistry));
    out.registry = std::move(*registry);
    out.overrides = TRY(reg::load_pii_overrides(c, job_id));
    return out;
  }));

  reg::ControlResult result;
  result.run_at = util::now_ms();
  const std::vector<std::string> lines =
      pseudonymized_lines(loaded.segments, loaded.registry.entities, loaded.overrides);
  std::vector<std::string> chunks;
  // A transcript without text skips the model entirely, yet a result with zero chunks and no
  // findings is still saved.
  if (!lines.empty()) {
    if (auto warm = provider->prewarm(); !warm) return err(warm.error().display());
    const std::uint64_t context = provider->context_window();
    const std::uint64_t budget =
        std::min<std::uint64_t>(llm::llm_char_budget(context, kControlReserveTokens), kControlChunkCap);
    chunks = control_chunks(lines, static_cast<std::size_t>(budget));
    // There are lines at this point, so no chunks means that the budget left no room. Returning an
    // error keeps an unread transcript from being recorded as one without findings.
    if (chunks.empty()) {
      TLOG_WARN(kControlLogTarget, "pii control skipped: context too small", {"job_id", job_id},
                {"context_tokens", context});
      return err(std::string(kControlContextTooSmall));
    }
  }

  // The policy comes from the job's registry, not from the current settings.
  const std::string system = control_system_prompt(loaded.registry.profile.policy);
  const std::string grammar = control_grammar();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Counted before the call, so the total includes the chunks whose replies turn out unusable.
    ++result.chunks;
    llm::GenerationOptions options;
    options.temperature = kLlmTemperature;
    options.seed = kLlmSeed;
    options.max_tokens = kControlAnswerTokens;
    options.grammar = grammar;
    options.think_budget = llm::ThinkBudget::off();
    auto reply = provider->complete(
        {{llm::LlmRole::System, system}, {llm::LlmRole::User, control_user_text(chunks[i])}}, std::move(options),
        cancel);
    // Leaves before the save, so findings from earlier chunks are discarded, and the destructor of
    // `run` removes the progress entry.
    if (!reply) return err(reply.error().display());
    TLOG_DEBUG(kControlLogTarget, "pii control reply", {"chunk", i}, {"chunk_bytes", chunks[i].size()},
               {"reply_bytes", reply->size()});
    auto findings = read_control_reply(*reply, chunks[i]);
    if (findings) {
      for (auto& f : *findings) result.findings.push_back(std::move(f));
    } else {
      // The failure is stored with the result, so an incomplete check can be told from a full one,
      // and the findings of other chunks are kept.
      ++result.failed_chunks;
      TLOG_WARN(kControlLogTarget,
                fmt::format("pii control chunk {} unusable: {}", i, loggable_reason(findings.error())));
    }
    // Three chunks give 33.3, 66.7 and 100. The event is capped at 99 because the 100 is sent only
    // after the result is saved.
    const double p = static_cast<double>(i + 1) * 100.0 / static_cast<double>(chunks.size());
    run.set(p);
    run.emit(std::min(p, 99.0));
  }
  sort_findings(result.findings);
  // Done explicitly because the destructor would run only after the returned state has been built,
  // while the job was still listed as running.
  run.remove();

  reg::PiiState out = TRY(util::runtime::run_blocking("pii control save", [&]() -> Result<reg::PiiState> {
    auto guard = state.db->lock();
    if (!guard) return err("db mutex: " + guard.error());
    // Saving and rebuilding share one lock, so the returned state is read before another holder of
    // the lock can change the job.
    TRY(reg::save_pii_control(guard->conn(), job_id, result));
    return reg::build_pii_state(guard->conn(), job_id, settings_profile, std::nullopt);
  }));
  run.emit(100.0);
  TLOG_INFO(kControlLogTarget, "pii control done", {"job_id", job_id}, {"chunks", result.chunks},
            {"failed_chunks", result.failed_chunks}, {"findings", result.findings.size()});
  return out;
}

}  // namespace talvora_offline_lib::pii_detect
