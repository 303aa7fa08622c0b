/*
 * Stores and reads the llm_analysis row and converts its JSON columns. The columns can be read in
 * two ways: the raw readers keep each element as it was parsed, so an edit can write back entries
 * this code does not understand, while the display readers decode to records and skip what does
 * not fit. Raw readers report malformed text as an error; display readers turn it into empty
 * lists. The database functions expect the caller to supply the connection and add their own
 * context to errors.
 */
#include "analysis/records.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace talvora_offline_lib::analysis {

namespace json = util::json;
using Json = nlohmann::ordered_json;

// An unknown text reads as idle, so an unexpected stored value does not block reading the row.
AnalysisStatus parse_analysis_status(std::string_view text) {
  if (text == "running") return AnalysisStatus::running;
  if (text == "stale") return AnalysisStatus::stale;
  if (text == "completed") return AnalysisStatus::completed;
  return AnalysisStatus::idle;
}

std::string_view status_text(AnalysisStatus status) {
  switch (status) {
    case AnalysisStatus::running: return "running";
    case AnalysisStatus::stale: return "stale";
    case AnalysisStatus::completed: return "completed";
    // Leaves the switch for the shared return below. There is no default label, which lets a
    // compiler warn when a new status is added without a text.
    case AnalysisStatus::idle: break;
  }
  return "idle";
}

// A missing row is an empty optional, not an error. The inner lambda gathers the failures of
// prepare, bind, step and the column reads so that one context text covers them all.
Result<std::optional<LlmAnalysisRow>> get_llm_analysis(db::Conn& conn, std::string_view job_id) {
  auto read = [&]() -> Result<std::optional<LlmAnalysisRow>> {
    auto st = TRY(conn.prepare(
        "SELECT job_id, last_run_at, last_snapshot_hash, pending_vocab_json, pending_speakers_json, "
        "dismissed_terms_json, status FROM llm_analysis WHERE job_id = ?1"));
    TRY(st.bind(1, job_id));
    if (!TRY(st.step())) return std::optional<LlmAnalysisRow>{};
    LlmAnalysisRow row;
    // Column numbers follow the order of the SELECT list and must change together with it. Only
    // the run time and the hash may be NULL here; the other columns are read as plain text.
    row.job_id = TRY(st.get<std::string>(0));
    row.last_run_at = TRY(st.get<std::optional<std::int64_t>>(1));
    row.last_snapshot_hash = TRY(st.get<std::optional<db::Blob>>(2));
    row.pending_vocab_json = TRY(st.get<std::string>(3));
    row.pending_speakers_json = TRY(st.get<std::string>(4));
    row.dismissed_terms_json = TRY(st.get<std::string>(5));
    row.status = parse_analysis_status(TRY(st.get<std::string>(6)));
    return std::optional<LlmAnalysisRow>(std::move(row));
  };
  auto row = TRY_CTX(read(), "get llm_analysis");
  return row;
}

namespace {

// Binds the job id as ?1 and the new text as ?2, so each statement passed in must number its
// parameters that way.
Status update_column(db::Conn& conn, std::string_view sql, std::string_view context, std::string_view job_id,
                     std::string_view text) {
  TRY_CTX(conn.execute(sql, job_id, text), "{}", context);
  return {};
}

}  // namespace

// An UPDATE creates nothing: for a job without a row it changes no rows and still succeeds. The
// pending results and dismissed terms are untouched.
Status set_analysis_idle(db::Conn& conn, std::string_view job_id) {
  TRY_CTX(conn.execute("UPDATE llm_analysis SET status = 'idle' WHERE job_id = ?1", job_id), "set llm_analysis idle");
  return {};
}

// Replaces the whole column with the given text without checking that it is valid JSON; the caller
// supplies an encoded value. The two setters below work the same way.
Status set_pending_speakers_json(db::Conn& conn, std::string_view job_id, std::string_view text) {
  return update_column(conn, "UPDATE llm_analysis SET pending_speakers_json = ?2 WHERE job_id = ?1",
                       "set pending_speakers_json", job_id, text);
}

Status set_pending_vocab_json(db::Conn& conn, std::string_view job_id, std::string_view text) {
  return update_column(conn, "UPDATE llm_analysis SET pending_vocab_json = ?2 WHERE job_id = ?1",
                       "set pending_vocab_json", job_id, text);
}

Status set_dismissed_terms_json(db::Conn& conn, std::string_view job_id, std::string_view text) {
  return update_column(conn, "UPDATE llm_analysis SET dismissed_terms_json = ?2 WHERE job_id = ?1",
                       "set dismissed_terms_json", job_id, text);
}

// Touches the rows of all jobs and cannot tell a live run from a leftover one, so it belongs
// before any run starts. Returns how many rows were changed.
Result<std::int64_t> reset_stale_running(db::Conn& conn) {
  auto changed = TRY_CTX(conn.execute("UPDATE llm_analysis SET status = 'idle' WHERE status = 'running'"),
                         "reset stale llm_analysis");
  return changed;
}

// ---- records

Status decode_json(const json::Value& v, TextCorrection& out) {
  // The name list given to the reader has to match the fields read below; a new field needs an
  // entry in both places and in to_ordered_json.
  json::RecordReader r(v, "struct TextCorrection",
                       {"original", "correction", "example_segment_id", "segment_edit_version", "example_excerpt",
                        "confidence"});
  // Decoding goes into a local that is moved out only after finish() succeeds, so a failure leaves
  // the caller's record unchanged.
  TextCorrection c;
  TRY(r.required("original", c.original));
  TRY(r.required("correction", c.correction));
  TRY(r.required("example_segment_id", c.example_segment_id));
  TRY(r.required("segment_edit_version", c.segment_edit_version));
  // The excerpt is the one member that may be absent; the others must be present for the
  // correction to be read.
  TRY(r.defaulted("example_excerpt", c.example_excerpt));
  TRY(r.required("confidence", c.confidence));
  TRY(r.finish());
  out = std::move(c);
  return {};
}

// Follows the same pattern as the correction: the evidence excerpt may be missing, and the output
// is assigned only on full success.
Status decode_json(const json::Value& v, SpeakerLabelSuggestion& out) {
  json::RecordReader r(v, "struct SpeakerLabelSuggestion",
                       {"speaker_key", "proposed_name", "evidence_segment_id", "segment_edit_version",
                        "evidence_excerpt", "confidence"});
  SpeakerLabelSuggestion s;
  TRY(r.required("speaker_key", s.speaker_key));
  TRY(r.required("proposed_name", s.proposed_name));
  TRY(r.required("evidence_segment_id", s.evidence_segment_id));
  TRY(r.required("segment_edit_version", s.segment_edit_version));
  TRY(r.defaulted("evidence_excerpt", s.evidence_excerpt));
  TRY(r.required("confidence", s.confidence));
  TRY(r.finish());
  out = std::move(s);
  return {};
}

// Both members are required here, so a snapshot entry without a display name is skipped by the
// display reader.
Status decode_json(const json::Value& v, SpeakerSnap& out) {
  json::RecordReader r(v, "struct SpeakerSnap", {"speaker_key", "display_name"});
  SpeakerSnap s;
  TRY(r.required("speaker_key", s.speaker_key));
  TRY(r.required("display_name", s.display_name));
  TRY(r.finish());
  out = std::move(s);
  return {};
}

// The ordered JSON type keeps members in the order they are assigned, so moving these lines
// changes the stored and returned text.
Json to_ordered_json(const TextCorrection& c) {
  Json j = Json::object();
  j["original"] = c.original;
  j["correction"] = c.correction;
  j["example_segment_id"] = c.example_segment_id;
  j["segment_edit_version"] = c.segment_edit_version;
  j["example_excerpt"] = c.example_excerpt;
  j["confidence"] = json::widen_f32(c.confidence);
  return j;
}

Json to_ordered_json(const SpeakerLabelSuggestion& s) {
  Json j = Json::object();
  j["speaker_key"] = s.speaker_key;
  j["proposed_name"] = s.proposed_name;
  j["evidence_segment_id"] = s.evidence_segment_id;
  j["segment_edit_version"] = s.segment_edit_version;
  j["evidence_excerpt"] = s.evidence_excerpt;
  j["confidence"] = json::widen_f32(s.confidence);
  return j;
}

Json to_ordered_json(const SpeakerSnap& s) {
  Json j = Json::object();
  j["speaker_key"] = s.speaker_key;
  j["display_name"] = s.display_name;
  return j;
}

namespace {

template <typename T>
Json list_json(std::span<const T> items) {
  Json a = Json::array();
  // Overload resolution picks the conversion for T. An empty span gives [], not null.
  for (const T& item : items) a.push_back(to_ordered_json(item));
  return a;
}

// Every element of `items` that reads as T; the others are skipped.
template <typename T>
std::vector<T> readable(std::span<const json::Value> items) {
  std::vector<T> out;
  for (const json::Value& item : items) {
    // A fresh record per element, so nothing from a rejected element can carry over into the next
    // one.
    T rec{};
    if (decode_json(item, rec)) out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace

// The member is created at the end of the object, or overwritten in place if it already exists.
void write_speaker_snaps(Json& object, std::string_view member, std::span<const SpeakerSnap> snaps) {
  object[std::string(member)] = list_json(snaps);
}

void write_speaker_label_suggestions(Json& object, std::string_view member,
                                     std::span<const SpeakerLabelSuggestion> suggestions) {
  object[std::string(member)] = list_json(suggestions);
}

void write_text_corrections(Json& object, std::string_view member, std::span<const TextCorrection> corrections) {
  object[std::string(member)] = list_json(corrections);
}

std::string encode_corrections(std::span<const TextCorrection> corrections) {
  return json::to_compact(list_json(corrections));
}

// The member names are the ones read_raw_speaker_envelope looks for. Exceptions from building the
// JSON become an error result, so the caller can stop before it writes to the database.
Result<std::string> encode_speakers_envelope(const PersistedSpeakers& envelope) {
  try {
    Json j = Json::object();
    write_speaker_snaps(j, "snapshot", envelope.snapshot);
    write_speaker_label_suggestions(j, "suggestions", envelope.suggestions);
    return json::to_compact(j);
  } catch (const std::exception& e) {
    return err(fmt::format("encode speakers envelope: {}", e.what()));
  }
}

// ---- raw forms

Result<std::vector<json::Value>> read_raw_array(std::string_view text) {
  // Strict about the outer form only: text that does not parse or is not an array is an error,
  // while the elements may be of any kind.
  json::Value v = TRY(json::parse(text));
  if (!v.is_array()) return err(json::invalid_type(v, "a sequence"));
  return v.items();
}

// The counterpart of read_raw_array: elements go back in the same order, including those that no
// record type could read.
std::string encode_raw_array(std::span<const json::Value> items) {
  Json a = Json::array();
  for (const json::Value& item : items) a.push_back(item.to_json());
  return json::to_compact(a);
}

// Accepts three shapes: an object with snapshot and suggestions, an array holding those two lists
// by position, and a bare array of suggestions. Missing parts stay empty.
Result<RawSpeakerEnvelope> read_raw_speaker_envelope(std::string_view text) {
  json::Value v = TRY(json::parse(text));
  RawSpeakerEnvelope out;
  if (v.is_object()) {
    bool seen_snapshot = false;
    bool seen_suggestions = false;
    for (const json::Member& m : v.members()) {
      const bool is_snapshot = m.key == "snapshot";
      if (!is_snapshot && m.key != "suggestions") continue;  // other members are not ours
      bool& seen = is_snapshot ? seen_snapshot : seen_suggestions;
      // A repeated list is refused rather than letting the later one win, since a following write
      // would then lose the first.
      if (seen) return err(json::duplicate_field(m.key, m.key_pos));
      seen = true;
      // A null member is refused as well; only leaving the member out means an empty list.
      if (!m.value.is_array()) return err(json::invalid_type(m.value, "a sequence"));
      (is_snapshot ? out.snapshot : out.suggestions) = m.value.items();
    }
    return out;
  }
  if (!v.is_array()) return err(json::invalid_type(v, "struct PersistedSpeakers"));
  const auto& items = v.items();
  // [[s],[g]] is read by position, while [{...}] is a bare list because its element is an object.
  // For [] the test is also true and both lists stay empty. Three inner arrays fail the size test
  // and are taken as suggestions, which the display reader then skips.
  const bool two_lists =
      items.size() <= 2 && std::all_of(items.begin(), items.end(), [](const json::Value& i) { return i.is_array(); });
  if (two_lists) {
    if (!items.empty()) out.snapshot = items[0].items();
    if (items.size() > 1) out.suggestions = items[1].items();
    return out;
  }
  // The form written before the envelope existed: a bare list of suggestions.
  out.suggestions = items;
  return out;
}

// Removes each suggestion for the speaker, not just the first. Elements that are not objects, or
// whose key is missing or not a string, are kept because they cannot be matched.
void remove_speaker_suggestions(RawSpeakerEnvelope& envelope, std::string_view speaker_key) {
  std::erase_if(envelope.suggestions, [&](const json::Value& s) {
    if (!s.is_object()) return false;
    const json::Value* key = s.find("speaker_key");
    return key && key->is_string() && key->as_string() == speaker_key;
  });
}

// Writes the object form with both members, even when empty. A row read from either array shape is
// thus converted on its next write, and unknown members of an object are not carried over.
std::string encode_raw_speaker_envelope(const RawSpeakerEnvelope& envelope) {
  Json j = Json::object();
  j["snapshot"] = Json::array();
  for (const auto& s : envelope.snapshot) j["snapshot"].push_back(s.to_json());
  j["suggestions"] = Json::array();
  for (const auto& s : envelope.suggestions) j["suggestions"].push_back(s.to_json());
  return json::to_compact(j);
}

// ---- display readers

PersistedSpeakers parse_persisted_speakers(std::string_view text) {
  // An error in the outer form discards both lists, even if one of them was readable; a bad
  // element costs only itself.
  auto raw = read_raw_speaker_envelope(text);
  if (!raw) return {};
  PersistedSpeakers out;
  out.snapshot = readable<SpeakerSnap>(raw->snapshot);
  out.suggestions = readable<SpeakerLabelSuggestion>(raw->suggestions);
  return out;
}

std::vector<TextCorrection> parse_pending_corrections(std::string_view text) {
  auto raw = read_raw_array(text);
  if (!raw) return {};
  return readable<TextCorrection>(*raw);
}

// Other elements are skipped without an error: ["a", 3, "b"] gives "a" and "b". Duplicates and
// order are kept.
std::vector<std::string> parse_string_list(std::string_view text) {
  auto raw = read_raw_array(text);
  if (!raw) return {};
  std::vector<std::string> out;
  for (const auto& item : *raw)
    if (item.is_string()) out.push_back(item.as_string());
  return out;
}

}  // namespace talvora_offline_lib::analysis
