// The editor's commands on highlights, word reviews, speakers and timecode settings: each decodes
// its request, then runs its database step on the blocking pool under the database lock.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "db/db_state.hpp"
#include "editing/commands.hpp"
#include "editing/highlights.hpp"
#include "editing/speakers.hpp"
#include "editing/timecode.hpp"
#include "editing/word_reviews.hpp"
#include "util/json_fields.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::editing {
namespace {

using app::AppState;
using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;

// ---- requests

struct AddHighlightRequest {
  // The character span goes to insert_highlight exactly as received; the handler neither clamps
  // nor reorders it.
  std::string job_id;
  std::int64_t segment_id = 0;
  std::int64_t start_char = 0;
  std::int64_t end_char = 0;
  std::string color;
  std::optional<std::string> note;
};

// Carries the job id beside the highlight id, and both reach the database step, as in the other
// requests on an existing highlight.
struct DeleteHighlightRequest {
  std::string job_id;
  std::int64_t highlight_id = 0;
};

// Here color is required, unlike the note in the next request: a color change without a color has
// no meaning.
struct UpdateHighlightColorRequest {
  std::string job_id;
  std::int64_t highlight_id = 0;
  std::string color;
};

struct UpdateHighlightNoteRequest {
  std::string job_id;
  std::int64_t highlight_id = 0;
  // Stays an optional all the way to update_highlight_note, so no note and an empty note remain
  // two different values.
  std::optional<std::string> note;
};

// A word is addressed by its time span in milliseconds within the job, not by an id. The checked
// flag states the wanted value rather than asking for a toggle, so sending the request twice asks
// for the same state.
struct SetWordCheckedRequest {
  std::string job_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool checked = false;
};

// The caller supplies the speaker's key as well as the name to show. Later requests refer to the
// speaker by that key, so the display name can change without touching them.
struct AddSpeakerRequest {
  std::string job_id;
  std::string speaker_key;
  std::string display_name;
  // When it is left out, the empty optional is passed on and no default color is filled in here.
  std::optional<std::string> color;
};

// The key selects the speaker and only the display name is sent as new; there is no field for
// changing the key.
struct RenameSpeakerRequest {
  std::string job_id;
  std::string speaker_key;
  std::string display_name;
};

struct UpdateSegmentSpeakerRequest {
  std::string job_id;
  std::int64_t segment_id = 0;
  std::string speaker_key;
  // An empty optional means the caller stated no expectation. It is handed on as such and not
  // replaced by 0, which would be a version of its own.
  std::optional<std::int64_t> expected_edit_version;
};

// One segment's counter as the caller last saw it.
struct ExpectedVersion {
  std::int64_t segment_id = 0;
  std::int64_t edit_version = 0;
};

// The speaker to merge from is src and the one to merge into is dst. Both are plain strings, so
// swapping them would compile and merge the wrong way round.
struct MergeSpeakersRequest {
  std::string job_id;
  std::string src_speaker_key;
  std::string dst_speaker_key;
  // One entry per segment the caller wants compared. The handler turns a missing list into an
  // empty one, so the database step cannot tell these two apart.
  std::optional<std::vector<ExpectedVersion>> expected_edit_versions;
};

struct PruneOrphanSpeakersRequest {
  std::string job_id;
};

// The one editor request with camelCase keys.
struct UpdateProjectTimecodeRequest {
  std::string jobId;
  bool enabled = false;
  double offsetSeconds = 0.0;
  // Frame rate and drop-frame may each be left out; the empty optionals reach the settings
  // unchanged, so "not given" stays distinct from 0 and from false.
  std::optional<double> frameRate;
  std::optional<bool> dropFrame;
};

// Each table ties a JSON key to the member that receives it. The key strings are the contract with
// the caller: a member can be renamed freely, but changing a string changes what the command
// accepts. A new request field needs an entry here as well as a member, or it keeps its default
// value.
constexpr auto kAddHighlightFields = json::fields<AddHighlightRequest>(
    "struct AddHighlightRequest", json::required("job_id", &AddHighlightRequest::job_id),
    json::required("segment_id", &AddHighlightRequest::segment_id),
    json::required("start_char", &AddHighlightRequest::start_char),
    json::required("end_char", &AddHighlightRequest::end_char), json::required("color", &AddHighlightRequest::color),
    json::optional("note", &AddHighlightRequest::note));
constexpr auto kDeleteHighlightFields = json::fields<DeleteHighlightRequest>(
    "struct DeleteHighlightRequest", json::required("job_id", &DeleteHighlightRequest::job_id),
    json::required("highlight_id", &DeleteHighlightRequest::highlight_id));
constexpr auto kUpdateHighlightColorFields = json::fields<UpdateHighlightColorRequest>(
    "struct UpdateHighlightColorRequest", json::required("job_id", &UpdateHighlightColorRequest::job_id),
    json::required("highlight_id", &UpdateHighlightColorRequest::highlight_id),
    json::required("color", &UpdateHighlightColorRequest::color));
// The note is listed as optional, in step with its std::optional member; the two ids must be
// present.
constexpr auto kUpdateHighlightNoteFields = json::fields<UpdateHighlightNoteRequest>(
    "struct UpdateHighlightNoteRequest", json::required("job_id", &UpdateHighlightNoteRequest::job_id),
    json::required("highlight_id", &UpdateHighlightNoteRequest::highlight_id),
    json::optional("note", &UpdateHighlightNoteRequest::note));
constexpr auto kSetWordCheckedFields = json::fields<SetWordCheckedRequest>(
    "struct SetWordCheckedRequest", json::required("job_id", &SetWordCheckedRequest::job_id),
    json::required("start_ms", &SetWordCheckedRequest::start_ms),
    json::required("end_ms", &SetWordCheckedRequest::end_ms),
    json::required("checked", &SetWordCheckedRequest::checked));
constexpr auto kAddSpeakerFields = json::fields<AddSpeakerRequest>(
    "struct AddSpeakerRequest", json::required("job_id", &AddSpeakerRequest::job_id),
    json::required("speaker_key", &AddSpeakerRequest::speaker_key),
    json::required("display_name", &AddSpeakerRequest::display_name),
    json::optional("color", &AddSpeakerRequest::color));
constexpr auto kRenameSpeakerFields = json::fields<RenameSpeakerRequest>(
    "struct RenameSpeakerRequest", json::required("job_id", &RenameSpeakerRequest::job_id),
    json::required("speaker_key", &RenameSpeakerRequest::speaker_key),
    json::required("display_name", &RenameSpeakerRequest::display_name));
constexpr auto kUpdateSegmentSpeakerFields = json::fields<UpdateSegmentSpeakerRequest>(
    "struct UpdateSegmentSpeakerRequest", json::required("job_id", &UpdateSegmentSpeakerRequest::job_id),
    json::required("segment_id", &UpdateSegmentSpeakerRequest::segment_id),
    json::required("speaker_key", &UpdateSegmentSpeakerRequest::speaker_key),
    json::optional("expected_edit_version", &UpdateSegmentSpeakerRequest::expected_edit_version));
// Describes one element of the list in the merge request, not a request of its own.
constexpr auto kExpectedVersionFields = json::fields<ExpectedVersion>(
    "struct ExpectedVersion", json::required("segment_id", &ExpectedVersion::segment_id),
    json::required("edit_version", &ExpectedVersion::edit_version));
constexpr auto kMergeSpeakersFields = json::fields<MergeSpeakersRequest>(
    "struct MergeSpeakersRequest", json::required("job_id", &MergeSpeakersRequest::job_id),
    json::required("src_speaker_key", &MergeSpeakersRequest::src_speaker_key),
    json::required("dst_speaker_key", &MergeSpeakersRequest::dst_speaker_key),
    json::optional("expected_edit_versions", &MergeSpeakersRequest::expected_edit_versions));
constexpr auto kPruneOrphanSpeakersFields = json::fields<PruneOrphanSpeakersRequest>(
    "struct PruneOrphanSpeakersRequest", json::required("job_id", &PruneOrphanSpeakersRequest::job_id));
// The keys are camelCase to match what the caller sends for this request; writing them in the
// style of the other tables would make the lookup miss.
constexpr auto kUpdateProjectTimecodeFields = json::fields<UpdateProjectTimecodeRequest>(
    "struct UpdateProjectTimecodeRequest", json::required("jobId", &UpdateProjectTimecodeRequest::jobId),
    json::required("enabled", &UpdateProjectTimecodeRequest::enabled),
    json::required("offsetSeconds", &UpdateProjectTimecodeRequest::offsetSeconds),
    json::optional("frameRate", &UpdateProjectTimecodeRequest::frameRate),
    json::optional("dropFrame", &UpdateProjectTimecodeRequest::dropFrame));

// One overload per type, all with the same shape, so the type of the output argument alone selects
// the field table. A new request type needs its own struct, table and overload.
Status decode_json(const json::Value& v, AddHighlightRequest& out) {
  return json::decode_fields(v, out, kAddHighlightFields);
}
Status decode_json(const json::Value& v, DeleteHighlightRequest& out) {
  return json::decode_fields(v, out, kDeleteHighlightFields);
}
Status decode_json(const json::Value& v, UpdateHighlightColorRequest& out) {
  return json::decode_fields(v, out, kUpdateHighlightColorFields);
}
Status decode_json(const json::Value& v, UpdateHighlightNoteRequest& out) {
  return json::decode_fields(v, out, kUpdateHighlightNoteFields);
}
Status decode_json(const json::Value& v, SetWordCheckedRequest& out) {
  return json::decode_fields(v, out, kSetWordCheckedFields);
}
Status decode_json(const json::Value& v, AddSpeakerRequest& out) {
  return json::decode_fields(v, out, kAddSpeakerFields);
}
Status decode_json(const json::Value& v, RenameSpeakerRequest& out) {
  return json::decode_fields(v, out, kRenameSpeakerFields);
}
Status decode_json(const json::Value& v, UpdateSegmentSpeakerRequest& out) {
  return json::decode_fields(v, out, kUpdateSegmentSpeakerFields);
}
// Belongs to the elements of expected_edit_versions, so each entry of the list is decoded by its
// own table.
Status decode_json(const json::Value& v, ExpectedVersion& out) {
  return json::decode_fields(v, out, kExpectedVersionFields);
}
Status decode_json(const json::Value& v, MergeSpeakersRequest& out) {
  return json::decode_fields(v, out, kMergeSpeakersFields);
}
Status decode_json(const json::Value& v, PruneOrphanSpeakersRequest& out) {
  return json::decode_fields(v, out, kPruneOrphanSpeakersFields);
}
Status decode_json(const json::Value& v, UpdateProjectTimecodeRequest& out) {
  return json::decode_fields(v, out, kUpdateProjectTimecodeFields);
}

// The command's database step: on the blocking pool ("join {command}: {cause}" when the task
// fails), under the database lock ("db mutex: {cause}" when it is poisoned).
template <typename F>
auto db_step(AppState& s, std::string_view command, F&& body) {
  // Everything is captured by reference, including the handler's locals inside body. That holds
  // because run_blocking hands back the body's result, so the handler is still waiting, with its
  // locals alive, while the step runs. A variant that returned early would leave these references
  // dangling.
  return util::runtime::run_blocking(command, [&] { return s.db->with(body); });
}

// Wraps a single answer under a name: the key "removed" with the value 3 gives {"removed": 3}.
// Commands with nothing to report return JSON null instead.
Json object_with(std::string_view key, Json value) {
  Json o = Json::object();
  o[std::string(key)] = std::move(value);
  return o;
}

// ---- commands

void register_highlight_commands(app::CommandTable& table) {
  // The pattern for every command here: decode "request", run one database step, shape the answer.
  // TRY leaves the handler on the first error, so a request that does not decode never reaches the
  // database.
  table.add("add_highlight", Dispatch::task, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    // Not const, unlike most handlers, because the strings are moved out of it in the next
    // statement.
    auto r = TRY(a.get<AddHighlightRequest>("request"));
    // Filled by position, so the order must follow the members of NewHighlight. Segment id, start
    // and end have the same type, and a swap among them would compile unnoticed. After this, r's
    // strings are moved from and only h may be used.
    const NewHighlight h{std::move(r.job_id), r.segment_id, r.start_char, r.end_char, std::move(r.color),
                         std::move(r.note)};
    // The value from insert_highlight becomes the "id" of the answer, which the caller needs for
    // later color, note and delete requests.
    return object_with("id", TRY(db_step(s, "add_highlight", [&](db::Conn& c) { return insert_highlight(c, h); })));
  });

  table.add("delete_highlight", Dispatch::task, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto r = TRY(a.get<DeleteHighlightRequest>("request"));
    // TRY is used only for its early return on failure; on success the caller gets null. The
    // command name is repeated as text because it goes into the error message when the pool task
    // fails.
    TRY(db_step(s, "delete_highlight", [&](db::Conn& c) { return delete_highlight(c, r.job_id, r.highlight_id); }));
    return Json(nullptr);
  });

  table.add("update_highlight_color", Dispatch::task, {"request"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto r = TRY(a.get<UpdateHighlightColorRequest>("request"));
    TRY(db_step(s, "update_highlight_color",
                [&](db::Conn& c) { return update_highlight_color(c, r.job_id, r.highlight_id, r.color); }));
    return Json(nullptr);
  });

  table.add("update_highlight_note", Dispatch::task, {"request"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto r = TRY(a.get<UpdateHighlightNoteRequest>("request"));
    // Passes the optional itself rather than its content, so a request without a note needs no
    // special case here.
    TRY(db_step(s, "update_highlight_note",
                [&](db::Conn& c) { return update_highlight_note(c, r.job_id, r.highlight_id, r.note); }));
    return Json(nullptr);
  });
}

void register_word_review_commands(app::CommandTable& table) {
  table.add("set_word_checked", Dispatch::task, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto r = TRY(a.get<SetWordCheckedRequest>("request"));
    // Start comes before end in the call, and both are 64-bit integers, so the compiler would not
    // catch them in the wrong order.
    TRY(db_step(s, "set_word_checked",
                [&](db::Conn& c) { return set_word_checked(c, r.job_id, r.start_ms, r.end_ms, r.checked); }));
    return Json(nullptr);
  });
}

void register_speaker_commands(app::CommandTable& table) {
  table.add("add_speaker", Dispatch::task, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto r = TRY(a.get<AddSpeakerRequest>("request"));
    // Key and display name are neighbouring strings; their order here decides which one identifies
    // the speaker.
    TRY(db_step(s, "add_speaker",
                [&](db::Conn& c) { return add_speaker(c, r.job_id, r.speaker_key, r.display_name, r.color); }));
    return Json(nullptr);
  });

  table.add("rename_speaker", Dispatch::task, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto r = TRY(a.get<RenameSpeakerRequest>("request"));
    TRY(db_step(s, "rename_speaker",
                [&](db::Conn& c) { return rename_speaker(c, r.job_id, r.speaker_key, r.display_name); }));
    return Json(nullptr);
  });

  table.add("update_segment_speaker", Dispatch::task, {"request"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto r = TRY(a.get<UpdateSegmentSpeakerRequest>("request"));
    // The expected version is handed to the same step that makes the change, so both happen in one
    // hold of the database lock. Comparing it in a separate step would let another command in
    // between.
    const auto version = TRY(db_step(s, "update_segment_speaker", [&](db::Conn& c) {
      return update_segment_speaker(c, r.job_id, r.segment_id, r.speaker_key, r.expected_edit_version);
    }));
    // The counter goes back to the caller, who can use it as the expected version in a later
    // request.
    return object_with("edit_version", version);
  });

  table.add("merge_speakers", Dispatch::task, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto r = TRY(a.get<MergeSpeakersRequest>("request"));
    std::vector<SegmentVersion> expected;
    // Translates the request's entries into the type the database function takes, which keeps the
    // JSON shape out of that layer. Since value_or returns a vector by value, the loop owns what
    // it walks over; a missing list simply gives no rounds.
    for (const auto& e : r.expected_edit_versions.value_or(std::vector<ExpectedVersion>{}))
      expected.push_back({e.segment_id, e.edit_version});
    // The whole merge is one step under one hold of the lock, so no other command that goes
    // through db_step sees it half done.
    const auto moved = TRY(db_step(s, "merge_speakers", [&](db::Conn& c) {
      return merge_speakers(c, r.job_id, r.src_speaker_key, r.dst_speaker_key, expected);
    }));
    return object_with("updated_segments", moved);
  });

  table.add("prune_orphan_speakers", Dispatch::task, {"request"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto r = TRY(a.get<PruneOrphanSpeakersRequest>("request"));
    // Takes only the job id, so the choice of speakers to remove is left to the database step and
    // the caller learns just its result.
    const auto removed =
        TRY(db_step(s, "prune_orphan_speakers", [&](db::Conn& c) { return prune_orphan_speakers(c, r.job_id); }));
    return object_with("removed", removed);
  });
}

void register_timecode_commands(app::CommandTable& table) {
  table.add("update_project_timecode", Dispatch::task, {"request"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
    auto r = TRY(a.get<UpdateProjectTimecodeRequest>("request"));
    // Also filled by position; the job id is moved out of r, so later code must read it from
    // settings. The offset is a double in seconds, not in milliseconds as in the word review
    // request.
    const TimecodeSettings settings{std::move(r.jobId), r.enabled, r.offsetSeconds, r.frameRate, r.dropFrame};
    TRY(db_step(s, "update_project_timecode", [&](db::Conn& c) { return update_project_timecode(c, settings); }));
    return Json(nullptr);
  });
}

}  // namespace

// The one function here visible outside this source; the groups above are local to it. A new group
// of commands has to be called from here, or its commands are never added to the table.
void register_annotation_commands(app::CommandTable& table) {
  register_highlight_commands(table);
  register_word_review_commands(table);
  register_speaker_commands(table);
  register_timecode_commands(table);
}

}  // namespace talvora_offline_lib::editing
