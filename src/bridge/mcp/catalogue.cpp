/*
 * Builds the list of tools offered over MCP as ordered JSON, which keeps members in the order they
 * are inserted. Small helpers make the schema pieces, tool() wraps a finished schema with its name
 * and description, and the two list builders put the tools in order. build_tool_definitions joins
 * both lists and only then adds annotations, looked up by tool name. Nothing is cached or shared:
 * each call builds the whole list afresh.
 */
#include "bridge/mcp/catalogue.hpp"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string_view>
#include <vector>

namespace talvora_offline_lib::bridge::mcp {
namespace {

using Json = nlohmann::ordered_json;

// One argument of a tool: its name and the schema of its value. As a plain aggregate it lets the
// tables below write {"limit", typed("integer")}. The name is only a view, so it must point at
// text that outlives the call, as the literals here do.
struct Prop {
  std::string_view name;
  Json schema;
};

// The base of the other value schemas. typed("integer", "Default 8, max 25") gives
// {"type":"integer","description":"Default 8, max 25"}; an empty description leaves that member
// out. No minimum or maximum is written, so limits named in a description reach the assistant as
// words only and have to be kept true by hand.
Json typed(std::string_view type, std::string_view description = {}) {
  Json p = Json::object();
  p["type"] = type;
  if (!description.empty()) p["description"] = description;
  return p;
}

// The description belongs to the list as a whole; one for the single elements goes into items.
Json array_of(Json items, std::string_view description = {}) {
  Json p = typed("array", description);
  p["items"] = std::move(items);
  return p;
}

// Starts from a string schema and adds the permitted values in the order given. A default can only
// be told in the description, since no default member is written.
Json string_enum(std::initializer_list<std::string_view> values, std::string_view description) {
  Json p = typed("string", description);
  p["enum"] = Json::array();
  for (auto v : values) p["enum"].push_back(v);
  return p;
}

// Turns the argument table into an object schema. The names in required are copied as they stand
// and not compared with props, so a renamed argument must be changed in both lists. It also serves
// for nested objects, such as one element of edits or spans.
Json object_schema(std::initializer_list<Prop> props, std::initializer_list<std::string_view> required) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = Json::object();
  // Keys keep the order of the table. A name listed twice would keep its first place but take the
  // last schema.
  for (const auto& p : props) s["properties"][std::string(p.name)] = p.schema;
  // With no required arguments the member is left out instead of written as an empty array, which
  // JSON Schema draft 4 does not allow.
  if (required.size() > 0) {
    s["required"] = Json::array();
    for (auto r : required) s["required"].push_back(r);
  }
  return s;
}

// Leaves out the annotations; build_tool_definitions adds them later, so a list used without that
// step has none.
Json tool(std::string_view name, std::string_view description, Json schema) {
  Json t = Json::object();
  t["name"] = name;
  t["description"] = description;
  t["inputSchema"] = std::move(schema);
  return t;
}

// Shared by propose_edits, highlight and replace_all, so the three describe the value in the same
// words. It tells the assistant that a further round of edits can go on from the version the last
// one returned.
constexpr std::string_view kBaseVersion = "From review_transcript, or the previous propose_edits";

// The order of the calls is the order in the finished list. The descriptions also teach a
// sequence: transcribe gives job ids, job_status tells when they are done, and review_transcript
// gives the base_version that the correcting tools require.
Json transcript_tools() {
  Json tools = Json::array();
  // normalize_tool_paths in the relay finds the file list under the name paths, so renaming this
  // argument means changing it there too.
  tools.push_back(tool("transcribe",
                       "Transcribe local audio/video files offline in Morvane. Returns job ids at once; check "
                       "job_status, then read with get_transcript.",
                       object_schema({{"paths", array_of(typed("string"), "Local file paths (no URLs)")},
                                      {"folder", typed("string", "Shared Morvane folder (name or id). Leave out unless "
                                                                 "the user names one: the files then go to Unfiled")}},
                                     {"paths"})));
  tools.push_back(tool("job_status", "Status of Morvane transcription jobs.",
                       object_schema({{"job_ids", array_of(typed("string"))}}, {"job_ids"})));
  // Only job_id is required: a first call can leave out from_segment, and later pages pass the
  // segment id the previous page gave.
  tools.push_back(tool("get_transcript",
                       "Read a finished transcript as `[segment_id] mm:ss Speaker: text` lines, one page at a time.",
                       object_schema({{"job_id", typed("string")},
                                      {"from_segment", typed("integer", "Segment id to start at (from the previous page "
                                                                        "or a search hit)")},
                                      {"max_chars", typed("integer", "Page size; default 10000, max 40000")}},
                                     {"job_id"})));
  tools.push_back(tool("search",
                       "Search transcripts in the Morvane folders shared with assistants. Returns snippets with job "
                       "id, segment id, time and an morvane:// link to cite.",
                       object_schema({{"query", typed("string")},
                                      {"folder", typed("string", "Only this shared folder (name or id)")},
                                      {"limit", typed("integer", "Default 8, max 25")}},
                                     {"query"})));
  tools.push_back(tool("review_transcript",
                       "Read a finished transcript to correct it: words numbered per line, uncertain ones marked "
                       "\u27e6n|word\u27e7, the job's vocabulary, and the base_version propose_edits needs.",
                       object_schema({{"job_id", typed("string")},
                                      {"from_segment", typed("integer", "Segment id to start at (from the previous page)")},
                                      {"from_word", typed("integer", "Word number to start at within from_segment "
                                                                     "(from the previous page)")},
                                      {"max_chars", typed("integer", "Page size; default 20000, max 40000")}},
                                     {"job_id"})));
  // An edit is located by segment and word number, and also repeats the words it replaces. All
  // four members are required, new among them, so a deletion has to be spelled out:
  // {"segment_id":12,"w":3,"old":"um","new":""}.
  tools.push_back(tool(
      "propose_edits",
      "Propose corrections to a transcript read with review_transcript. Morvane applies some on its own and leaves "
      "the rest for the user to review in its editor.",
      object_schema(
          {{"job_id", typed("string")},
           {"base_version", typed("string", kBaseVersion)},
           {"edits", array_of(object_schema({{"segment_id", typed("integer")},
                                             {"w", typed("integer", "Number of the first word replaced, in its line")},
                                             {"old", typed("string", "The exact words replaced, without the \u27e6n|\u27e7 marks")},
                                             {"new", typed("string", "The replacement; empty to delete")}},
                                            {"segment_id", "w", "old", "new"}))}},
          {"job_id", "base_version", "edits"})));
  // Spans are located like edits, but name their text words instead of old, as nothing is
  // replaced. Colour and note sit beside the spans, so one call gives all its highlights the same
  // ones; two colours take two calls.
  tools.push_back(tool(
      "highlight",
      "Highlight words in a transcript read with review_transcript, e.g. spots the user should check by hand. "
      "Highlights never change the words.",
      object_schema(
          {{"job_id", typed("string")},
           {"base_version", typed("string", kBaseVersion)},
           {"color", string_enum({"yellow", "green", "blue", "pink", "violet", "orange"}, "Default yellow")},
           {"note", typed("string", "Optional note shown with every highlight of this call")},
           {"spans", array_of(object_schema({{"segment_id", typed("integer")},
                                             {"w", typed("integer", "Number of the first word, in its line")},
                                             {"words", typed("string", "The exact words to highlight, without the \u27e6n|\u27e7 marks")}},
                                            {"segment_id", "w", "words"}))}},
          {"job_id", "base_version", "spans"})));
  // Takes no segment or word numbers, as it covers the whole transcript, but still requires a
  // base_version.
  tools.push_back(tool("replace_all",
                       "Replace every occurrence of a word or phrase in a transcript, e.g. a name the recogniser gets "
                       "wrong each time. Case and surrounding punctuation are ignored when finding; each replacement "
                       "goes through the same rules as propose_edits.",
                       object_schema({{"job_id", typed("string")},
                                      {"base_version", typed("string", kBaseVersion)},
                                      {"find", typed("string", "The word(s) as transcribed")},
                                      {"replace", typed("string", "What to write instead")}},
                                     {"job_id", "base_version", "find", "replace"})));
  // Unlike the correcting tools it asks for no base_version; the speaker is picked by the name the
  // transcript shows.
  tools.push_back(tool("rename_speaker",
                       "Rename a speaker throughout a transcript, e.g. \"Speaker 1\" to the person's name once you "
                       "know who it is. Applies at once; the user can rename it back in Morvane's editor.",
                       object_schema({{"job_id", typed("string")},
                                      {"speaker", typed("string", "The speaker's name as the transcript shows it, e.g. "
                                                                  "\"Speaker 1\"")},
                                      {"name", typed("string", "The new name")}},
                                     {"job_id", "speaker", "name"})));
  return tools;
}

// Sorts a tool into one of three groups by its exact name: read-only, additive, or changing
// existing content. A name in neither list gets the most cautious hints, so a new tool counts as
// destructive until it is listed here, and renaming a listed tool without changing the list moves
// it to that group.
Json annotations_for(std::string_view name) {
  static constexpr std::string_view kReadOnly[] = {"job_status", "get_transcript", "search",
                                                   "review_transcript", "list_meetings", "get_meeting"};
  static constexpr std::string_view kAdditive[] = {"transcribe", "highlight"};
  Json a = Json::object();
  for (auto r : kReadOnly) {
    if (r != name) continue;
    // No destructiveHint is set here, because MCP gives that hint a meaning only for tools that
    // are not read-only.
    a["readOnlyHint"] = true;
    a["openWorldHint"] = false;
    return a;
  }
  bool additive = false;
  for (auto r : kAdditive) additive = additive || r == name;
  a["readOnlyHint"] = false;
  // Written out in both cases, because MCP takes a missing destructiveHint as true. transcribe
  // gets false; propose_edits, in neither list, gets true.
  a["destructiveHint"] = !additive;
  a["openWorldHint"] = false;
  return a;
}

}  // namespace

// get_meeting is the hub of these tools: it supplies the version each of the writing tools asks
// for. The definitions come back without annotations.
Json build_meeting_tool_definitions() {
  Json tools = Json::array();
  // Everything is optional, so the empty list at the end makes object_schema write no required
  // member.
  tools.push_back(tool("list_meetings",
                       "List meetings in Morvane: upcoming preps, recent recordings, or recordings waiting for follow-up.",
                       object_schema({{"when", string_enum({"upcoming", "recent", "waiting"}, "Default: upcoming and recent")},
                                      {"folder", typed("string", "Only this shared folder (name or id)")},
                                      {"limit", typed("integer", "Recordings listed; default 10, max 50")}},
                                     {})));
  tools.push_back(tool("get_meeting",
                       "One meeting as context: its prep (agenda, people, vocabulary, files), the user's notes, "
                       "enhanced notes, context note, and the transcript's job id.",
                       object_schema({{"id", typed("string", "Prep id or job id")}}, {"id"})));
  // One tool both creates and updates, told apart by id. base_version is needed only together with
  // id, which a flat required list cannot express, so the rule stands in the description. The
  // descriptions also tell apart the fields that replace what is there (people, agenda) from
  // vocabulary, which is added to.
  tools.push_back(tool(
      "prepare_meeting",
      "Create a meeting prep in Morvane, or update one not recorded yet. The user records the meeting from it; people "
      "and vocabulary help the transcript.",
      object_schema({{"id", typed("string", "Prep to update")},
                     {"base_version", typed("string", "Needed with id; from get_meeting or the last prepare_meeting")},
                     {"title", typed("string")},
                     {"when", typed("string", "Local date and time, e.g. 2026-11-05 14:00")},
                     {"folder", typed("string", "Shared folder (name or id); Unfiled when left out")},
                     {"people", array_of(typed("string"), "Who attends; replaces the list")},
                     {"agenda", typed("string", "Markdown the user sees in their meeting notes; replaces it")},
                     {"vocabulary", array_of(typed("string"), "Names and terms to spell right; added to the prep's")},
                     {"language", typed("string", "Spoken language code, e.g. nl; auto-detected by default")},
                     {"files", array_of(typed("string"), "Local documents to link (PDF, Word, text, Markdown)")}},
                    {})));
  // The three saving tools from here on share the names id, markdown and base_version, but each
  // base_version is a different one from get_meeting: notes, user notes or context. The
  // description is what tells the assistant which to send.
  tools.push_back(tool("save_meeting_notes",
                       "Save enhanced notes for a recorded meeting; Morvane shows them as its Enhanced notes. The "
                       "user's own notes are never changed.",
                       object_schema({{"id", typed("string", "Job id or prep id")},
                                      {"markdown", typed("string")},
                                      {"base_version", typed("string", "notes version from get_meeting")}},
                                     {"id", "markdown", "base_version"})));
  // append is optional and boolean; by the description, leaving it out means the notes are
  // replaced. That is why the tool stays out of the additive list in annotations_for.
  tools.push_back(tool("save_user_notes",
                       "Write the notes the user took in a recorded meeting (My notes in Morvane): replace them, or "
                       "add below them with append. Change the user's own words only where they asked you to.",
                       object_schema({{"id", typed("string", "Job id or prep id")},
                                      {"markdown", typed("string")},
                                      {"base_version", typed("string", "user notes version from get_meeting")},
                                      {"append", typed("boolean", "Add markdown below the user's notes instead of "
                                                                  "replacing them")}},
                                     {"id", "markdown", "base_version"})));
  tools.push_back(tool("save_context",
                       "Replace a meeting's context note: background worth keeping with it (mail excerpts, document "
                       "references, what was decided). Markdown.",
                       object_schema({{"id", typed("string", "Prep id or job id")},
                                      {"markdown", typed("string")},
                                      {"base_version", typed("string", "context version from get_meeting")}},
                                     {"id", "markdown", "base_version"})));
  return tools;
}

Json build_tool_definitions() {
  Json tools = transcript_tools();
  // The temporary list lives until the loop ends, so its elements can be moved out instead of
  // copied.
  for (auto& t : build_meeting_tool_definitions()) tools.push_back(std::move(t));
  // Runs after the lists are joined, so both kinds of tool pass through the same lookup and
  // annotations comes last in each definition.
  for (auto& t : tools) t["annotations"] = annotations_for(t["name"].get<std::string>());
  return tools;
}

}  // namespace talvora_offline_lib::bridge::mcp
