// The argument records of the tools: an object of named members (unknown members ignored, null as
// absent for the optional ones) or an array of the fields in declaration order.
#include "util/json_fields.hpp"
#include "assistant/tools.hpp"

namespace talvora_offline_lib::assistant {
namespace {

namespace j = util::json;

// Binds JSON member names to the fields of the tools' argument records and decodes a JSON value by
// those bindings. Each constexpr table lists one record's fields, and the decode_json overload for
// that record passes its table to decode_fields. decode_and_run in call_tool.cpp calls decode_json
// with a record of the tool's type, so overload resolution picks the table. ProposedEdit and
// SpanArg are not the arguments of a dispatched tool themselves, yet have tables and overloads of
// their own. Because a record may also arrive as an array, the order of the fields in a table is
// part of what callers depend on.
constexpr auto kTranscribe = j::fields<TranscribeArgs>("struct TranscribeArgs", j::required("paths", &TranscribeArgs::paths),
                                                       j::optional("folder", &TranscribeArgs::folder));
constexpr auto kJobStatus = j::fields<JobStatusArgs>("struct JobStatusArgs", j::required("job_ids", &JobStatusArgs::job_ids));
// In array form the second place belongs to from_segment, so a caller who wants just max_chars
// sends null there: [job, null, 4000].
constexpr auto kGetTranscript = j::fields<GetTranscriptArgs>(
    "struct GetTranscriptArgs", j::required("job_id", &GetTranscriptArgs::job_id),
    j::optional("from_segment", &GetTranscriptArgs::from_segment), j::optional("max_chars", &GetTranscriptArgs::max_chars));
constexpr auto kSearch = j::fields<SearchArgs>("struct SearchArgs", j::required("query", &SearchArgs::query),
                                               j::optional("folder", &SearchArgs::folder),
                                               j::optional("limit", &SearchArgs::limit));
// With no required member, an empty object decodes too and leaves the tool to list without a
// filter value from the caller.
constexpr auto kList = j::fields<ListArgs>("struct ListArgs", j::optional("when", &ListArgs::when),
                                           j::optional("folder", &ListArgs::folder), j::optional("limit", &ListArgs::limit));
constexpr auto kGet = j::fields<GetArgs>("struct GetArgs", j::required("id", &GetArgs::id));
// Shared by save_meeting_notes and save_context, so a change to these members changes both tools.
constexpr auto kSave = j::fields<SaveArgs>("struct SaveArgs", j::required("id", &SaveArgs::id),
                                           j::required("markdown", &SaveArgs::markdown),
                                           j::required("base_version", &SaveArgs::base_version));
// append may be left out, while the three members before it must be given.
constexpr auto kUserNotes = j::fields<UserNotesArgs>(
    "struct UserNotesArgs", j::required("id", &UserNotesArgs::id), j::required("markdown", &UserNotesArgs::markdown),
    j::required("base_version", &UserNotesArgs::base_version), j::defaulted("append", &UserNotesArgs::append));
// All ten members are optional, so decoding cannot reject a call for naming too little. What to do
// when id or base_version is absent is left to the tool body.
constexpr auto kPrepare = j::fields<PrepareArgs>(
    "struct PrepareArgs", j::optional("id", &PrepareArgs::id), j::optional("base_version", &PrepareArgs::base_version),
    j::optional("title", &PrepareArgs::title), j::optional("when", &PrepareArgs::when),
    j::optional("folder", &PrepareArgs::folder), j::optional("people", &PrepareArgs::people),
    j::optional("agenda", &PrepareArgs::agenda), j::optional("vocabulary", &PrepareArgs::vocabulary),
    j::optional("language", &PrepareArgs::language), j::optional("files", &PrepareArgs::files));

// The JSON names old and new differ from the fields because new is a C++ keyword. The refusals of
// plan_edit_batch quote `old` to the caller, so a renamed member needs those texts changed as
// well.
constexpr auto kProposed = j::fields<ProposedEdit>(
    "struct ProposedEdit", j::required("segment_id", &ProposedEdit::segment_id), j::required("w", &ProposedEdit::w),
    j::required("old", &ProposedEdit::old_text), j::required("new", &ProposedEdit::new_text));
constexpr auto kSpan = j::fields<SpanArg>("struct SpanArg", j::required("segment_id", &SpanArg::segment_id),
                                          j::required("w", &SpanArg::w), j::required("words", &SpanArg::words));
// from_word stands last, not beside from_segment. As an array, [job, 12, null, 3] means
// from_segment 12, no max_chars and from_word 3.
constexpr auto kReview = j::fields<ReviewArgs>(
    "struct ReviewArgs", j::required("job_id", &ReviewArgs::job_id), j::optional("from_segment", &ReviewArgs::from_segment),
    j::optional("max_chars", &ReviewArgs::max_chars), j::optional("from_word", &ReviewArgs::from_word));
constexpr auto kPropose = j::fields<ProposeArgs>("struct ProposeArgs", j::required("job_id", &ProposeArgs::job_id),
                                                 j::required("base_version", &ProposeArgs::base_version),
                                                 j::required("edits", &ProposeArgs::edits));
constexpr auto kReplaceAll = j::fields<ReplaceAllArgs>(
    "struct ReplaceAllArgs", j::required("job_id", &ReplaceAllArgs::job_id),
    j::required("base_version", &ReplaceAllArgs::base_version), j::required("find", &ReplaceAllArgs::find),
    j::required("replace", &ReplaceAllArgs::replace));
// The required spans follow two optional members, so the array form must fill their places: [job,
// version, null, null, spans].
constexpr auto kHighlight = j::fields<HighlightArgs>(
    "struct HighlightArgs", j::required("job_id", &HighlightArgs::job_id),
    j::required("base_version", &HighlightArgs::base_version), j::optional("color", &HighlightArgs::color),
    j::optional("note", &HighlightArgs::note), j::required("spans", &HighlightArgs::spans));
constexpr auto kRename = j::fields<RenameSpeakerArgs>("struct RenameSpeakerArgs",
                                                      j::required("job_id", &RenameSpeakerArgs::job_id),
                                                      j::required("speaker", &RenameSpeakerArgs::speaker),
                                                      j::required("name", &RenameSpeakerArgs::name));

}  // namespace

// The overloads stand outside the unnamed namespace so that other source files can link to them,
// while the tables stay private to this one.
Status decode_json(const json::Value& v, ProposedEdit& out) { return j::decode_fields(v, out, kProposed); }
Status decode_json(const json::Value& v, SpanArg& out) { return j::decode_fields(v, out, kSpan); }
Status decode_json(const json::Value& v, ReviewArgs& out) { return j::decode_fields(v, out, kReview); }
Status decode_json(const json::Value& v, ProposeArgs& out) { return j::decode_fields(v, out, kPropose); }
Status decode_json(const json::Value& v, ReplaceAllArgs& out) { return j::decode_fields(v, out, kReplaceAll); }
Status decode_json(const json::Value& v, HighlightArgs& out) { return j::decode_fields(v, out, kHighlight); }
Status decode_json(const json::Value& v, RenameSpeakerArgs& out) { return j::decode_fields(v, out, kRename); }
// From here on come further records that tools take as their arguments. A new tool needs its
// record, a table above, an overload here and an entry in kDispatch.
Status decode_json(const json::Value& v, TranscribeArgs& out) { return j::decode_fields(v, out, kTranscribe); }
Status decode_json(const json::Value& v, JobStatusArgs& out) { return j::decode_fields(v, out, kJobStatus); }
Status decode_json(const json::Value& v, GetTranscriptArgs& out) { return j::decode_fields(v, out, kGetTranscript); }
Status decode_json(const json::Value& v, SearchArgs& out) { return j::decode_fields(v, out, kSearch); }
Status decode_json(const json::Value& v, ListArgs& out) { return j::decode_fields(v, out, kList); }
Status decode_json(const json::Value& v, GetArgs& out) { return j::decode_fields(v, out, kGet); }
Status decode_json(const json::Value& v, SaveArgs& out) { return j::decode_fields(v, out, kSave); }
Status decode_json(const json::Value& v, UserNotesArgs& out) { return j::decode_fields(v, out, kUserNotes); }
Status decode_json(const json::Value& v, PrepareArgs& out) { return j::decode_fields(v, out, kPrepare); }

}  // namespace talvora_offline_lib::assistant
