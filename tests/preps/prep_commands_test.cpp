// The meeting-prep and notes commands through the real command table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "app/fake_windows.hpp"
#include "app/file_opener.hpp"
#include "db/db_state.hpp"
#include "preps/store.hpp"
#include "support/app_harness.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace db = talvora_offline_lib::db;
namespace preps = talvora_offline_lib::preps;
using Json = nlohmann::ordered_json;

// Starts a fresh application on a temporary data folder for each test, with fake windows and no
// background tasks. Tests send commands through the harness, and reach into the tables with SQL
// where they need a state the commands would not produce, such as fixed timestamps or damaged
// JSON.
class PrepCommands : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    windows_ = std::make_shared<tl::app::FakeWindows>();
    ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .windows = windows_, .start_background_tasks = false}));
  }

  // Gives the first column of the first row as text. The two markers keep a missing row apart from
  // a NULL value, which matters when a test must show that a row survived and only its link was
  // cleared. A failing query is recorded as a test failure and reads as an empty string.
  std::string text(std::string_view sql) {
    auto r = app_->state().db->with([&](db::Conn& c) -> tl::Result<std::string> {
      auto st = TRY(c.prepare(sql));
      if (!TRY(st.step())) return std::string("NO ROW");
      if (st.is_null(0)) return std::string("NULL");
      return TRY(st.get<std::string>(0));
    });
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or("");
  }

  // Writes a finished job straight into the table, so no media file has to exist. The creation
  // time is also the update time, which lets a test see from the default of 1000 that a job was
  // not touched.
  void insert_job(const std::string& id, const std::string& path = "/media/a.wav", std::int64_t created_at = 1000) {
    exec("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
         "created_at, updated_at) VALUES ('" + id + "', '" + id + "', '" + path +
         "', 'auto', 0, 0, 'whisper-small', 'done', " + std::to_string(created_at) + ", " +
         std::to_string(created_at) + ")");
  }

  std::string save(Json prep) { return ok("save_meeting_prep", {{"prep", std::move(prep)}})["id"]; }

  // The name may hold a subfolder, since the parents are created first. The temporary stream
  // closes at the end of its statement, so the content is on disk before the path is returned.
  std::filesystem::path write_file(const std::string& name, const std::string& content) {
    auto p = dir_.path() / "docs" / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p;
  }

  std::shared_ptr<tl::app::FakeWindows> windows_;
};

TEST_F(PrepCommands, SavesReadsAndUpdatesAPrep) {
  // The input carries spaces to trim, null and false options, and an unknown key "x", all of which
  // must be gone from the answer and from the stored text.
  const Json saved = ok("save_meeting_prep",
                        {{"prep",
                          {{"title", "Board"},
                           {"planned_at", 5000},
                           {"notes_md", "Agenda"},
                           {"language", " nl "},
                           {"people", {"Ann"}},
                           {"vocabulary", {{{"term", "roadmap"}, {"source", "notes"}, {"ticked", true},
                                            {"kind", nullptr}, {"count", nullptr}, {"chosen", false}, {"x", 1}}}},
                           {"context_md", "  background  "}}}});
  const std::string id = saved["id"];
  EXPECT_EQ(id.size(), 36u);
  // The saved answer leaves out "files" altogether; a read by id has it, as an empty list when
  // nothing is attached.
  EXPECT_FALSE(saved.contains("files"));
  EXPECT_EQ(saved.size(), 14u);
  EXPECT_EQ(saved["language"], "nl");
  EXPECT_EQ(saved["context_md"], "background");
  EXPECT_EQ(saved["context_updated_by"], "user");
  EXPECT_EQ(saved["vocabulary"].dump(), R"([{"term":"roadmap","source":"notes","ticked":true}])");
  EXPECT_EQ(text("SELECT vocabulary_json FROM meeting_preps"), saved["vocabulary"].dump());

  // Values that no save sends are planted here, to show that an update keeps the maker and the
  // creation time.
  exec("UPDATE meeting_preps SET made_by = 'helper', created_at = 1");
  // An update replaces the ordinary fields as a whole: planned_at is not sent, so the 5000 from
  // before becomes null. The context note is the exception. It is taken on the first save and
  // ignored here, because it has a command of its own.
  const Json again = ok("save_meeting_prep", {{"prep", {{"id", id}, {"title", "Board 2"}, {"context_md", "ignored"}}}});
  EXPECT_EQ(again["title"], "Board 2");
  EXPECT_EQ(again["created_at"], 1);
  EXPECT_EQ(again["context_md"], "background");
  EXPECT_EQ(again["made_by"], "helper");
  EXPECT_EQ(again["planned_at"], nullptr);

  const Json read = ok("get_meeting_prep", {{"prepId", id}});
  EXPECT_EQ(read["files"], Json::array());
  // An unknown id is answered with null, not with an error.
  EXPECT_EQ(ok("get_meeting_prep", {{"prepId", "nope"}}), nullptr);
}

TEST_F(PrepCommands, NormalisesTheLanguage) {
  // Spaces are trimmed before the comparison, and "auto" or nothing is stored as null. The
  // comparison is case-sensitive, so "Auto" passes through as if it were a language.
  const std::vector<std::pair<Json, Json>> cases = {
      {" en ", "en"}, {"auto", nullptr}, {" auto ", nullptr}, {"", nullptr}, {"   ", nullptr}, {"Auto", "Auto"},
      {nullptr, nullptr}};
  for (const auto& [given, stored] : cases) {
    const Json saved = ok("save_meeting_prep", {{"prep", {{"title", "t"}, {"language", given}}}});
    EXPECT_EQ(saved["language"], stored) << given;
  }
}

TEST_F(PrepCommands, RefusesABadPrepBeforeStoringAnything) {
  // Leaving a field out and sending null for it are different things: notes_md may be absent, as
  // in other tests here, but null is refused. The vocabulary case fails because its term has no
  // source.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"notes_md", "x"}}, "missing field `title`"},
      {{{"title", "t"}, {"planned_at", 1.5}}, "invalid args `prep`"},
      {{{"title", "t"}, {"planned_at", "soon"}}, "invalid args `prep`"},
      {{{"title", "t"}, {"notes_md", nullptr}}, "invalid args `prep`"},
      {{{"title", "t"}, {"people", {1}}}, "invalid args `prep`"},
      {{{"title", "t"}, {"vocabulary", {{{"term", "a"}, {"ticked", true}}}}}, "invalid args `prep`"},
  };
  for (const auto& [prep, part] : cases) {
    const std::string e = error("save_meeting_prep", {{"prep", prep}});
    EXPECT_NE(e.find(part), std::string::npos) << prep.dump() << " -> " << e;
  }
  EXPECT_EQ(integer("SELECT COUNT(*) FROM meeting_preps"), 0);
}

TEST_F(PrepCommands, AFailedSaveLeavesNoHalfSavedPrep) {
  // The trigger lets the new row in and refuses the context update that follows it. The count of
  // zero then shows that both steps share one transaction, so the insert is undone with the
  // update.
  exec("CREATE TRIGGER no_context BEFORE UPDATE OF context_md ON meeting_preps "
       "BEGIN SELECT RAISE(ABORT, 'context refused'); END");
  const std::string e = error("save_meeting_prep", {{"prep", {{"title", "t"}, {"context_md", "bg"}}}});
  EXPECT_NE(e.find("save context of prep"), std::string::npos) << e;
  EXPECT_EQ(integer("SELECT COUNT(*) FROM meeting_preps"), 0);
}

TEST_F(PrepCommands, ListsUpcomingPrepsInOrderUntilAJobTakesThem) {
  EXPECT_EQ(ok("list_meeting_preps"), Json::array());
  const std::string undated_early = save({{"title", "undated early"}});
  // Only one prep exists at this point, so the statement needs no condition. Setting its creation
  // time to 1 makes it clearly older than the next one, even if both were saved within the same
  // clock tick.
  exec("UPDATE meeting_preps SET created_at = 1");
  const std::string undated_late = save({{"title", "undated late"}});
  // Has 2 terms to count: "Ann" once, since " ann " and the ticked "ANN" repeat it in another
  // case, and "roadmap". The name with a comma, the empty name and the unticked "budget" add
  // nothing.
  const std::string past = save({{"title", "past"},
                                 {"planned_at", 10},
                                 {"people", {"Ann", " ann ", "Bo, Cy", ""}},
                                 {"vocabulary",
                                  {{{"term", "ANN"}, {"source", "s"}, {"ticked", true}},
                                   {{"term", "roadmap"}, {"source", "s"}, {"ticked", true}},
                                   {{"term", "budget"}, {"source", "s"}, {"ticked", false}}}}});
  Json list = ok("list_meeting_preps");
  // Planned preps come before undated ones, even when the planned time has long passed; undated
  // ones follow by creation time.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], past);
  EXPECT_EQ(list[0]["term_count"], 2);
  EXPECT_EQ(list[1]["id"], undated_early);
  EXPECT_EQ(list[2]["id"], undated_late);

  insert_job("j1");
  // A prep counts as taken only while a job points at it, so deleting the job below brings it back
  // to the list.
  exec("UPDATE jobs SET prep_id = '" + past + "'");
  EXPECT_EQ(ok("list_meeting_preps").size(), 2u);
  exec("DELETE FROM jobs");
  EXPECT_EQ(ok("list_meeting_preps").size(), 3u);
}

TEST_F(PrepCommands, DeletingAPrepClearsItsLinksAndFiles) {
  const std::string id = save({{"title", "t"}});
  insert_job("j1");
  exec("UPDATE jobs SET prep_id = '" + id + "'");
  exec("INSERT INTO recording_preps (recording_id, prep_id) VALUES ('r1', '" + id + "')");
  exec("INSERT INTO meeting_prep_files (prep_id, path, display_name, terms_json, added_at) VALUES ('" + id +
       "', '/x.pdf', 'x.pdf', '[]', 1)");
  // The second call finds nothing to delete and still succeeds, so a repeated request does no
  // harm.
  EXPECT_EQ(ok("delete_meeting_prep", {{"prepId", id}}), nullptr);
  EXPECT_EQ(ok("delete_meeting_prep", {{"prepId", id}}), nullptr);
  // "NULL" and not "NO ROW": the job and the recording's row outlive the prep and lose just their
  // link, while the rows of attached files are deleted with it.
  EXPECT_EQ(text("SELECT prep_id FROM jobs"), "NULL");
  EXPECT_EQ(text("SELECT prep_id FROM recording_preps"), "NULL");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM meeting_prep_files"), 0);
  EXPECT_EQ(ok("get_prep_for_job", {{"jobId", "j1"}}), nullptr);
}

TEST_F(PrepCommands, ReadsDamagedListsAsEmptyAndRefusesWrongColumns) {
  const std::string id = save({{"title", "t"}});
  // Each value is damaged in its own way: an object where a list belongs, a term without its
  // source, and below it a list followed by a stray letter. One bad entry empties the whole list,
  // and the prep itself stays readable.
  exec("UPDATE meeting_preps SET people_json = '{\"a\":1}', "
       "vocabulary_json = '[{\"term\":\"x\",\"ticked\":true}]'");
  exec("INSERT INTO meeting_prep_files (prep_id, path, display_name, terms_json, added_at) VALUES ('" + id +
       "', '/x.pdf', 'x.pdf', '[]x', 1)");
  Json read = ok("get_meeting_prep", {{"prepId", id}});
  EXPECT_EQ(read["people"], Json::array());
  EXPECT_EQ(read["vocabulary"], Json::array());
  EXPECT_EQ(read["files"][0]["terms"], Json::array());

  // A term given as an array reads by position; the optional tail may be left off.
  exec("UPDATE meeting_preps SET vocabulary_json = '[[\"x\",\"notes\",true],[\"y\",\"s\",false,\"name\",3,true]]'");
  // Positions are term, source, ticked, kind, count and chosen. The first entry stops after three,
  // and its missing options are left out of the answer.
  EXPECT_EQ(ok("get_meeting_prep", {{"prepId", id}})["vocabulary"].dump(),
            R"([{"term":"x","source":"notes","ticked":true},{"term":"y","source":"s","ticked":false,"kind":"name","count":3,"chosen":true}])");

  // SQLite keeps text in an integer column when it cannot convert it. A wrong column type is an
  // error, unlike damaged JSON, and the two commands report it under different prefixes.
  exec("UPDATE meeting_preps SET created_at = 'soon'");
  EXPECT_TRUE(error("get_meeting_prep", {{"prepId", id}}).starts_with("get prep " + id + ": "));
  EXPECT_TRUE(error("list_meeting_preps").starts_with("decode prep row: "));
}

TEST(MergePrepNotes, PutsThePrepsNotesAboveWhatIsWritten) {
  // The prep's notes are trimmed at both ends, what was already written only at its start, so a
  // trailing newline stays. If the written text contains the prep's notes anywhere, it is returned
  // as it is; that makes linking the same prep twice harmless. When one side is blank, no
  // separator is added.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"  Agenda  ", "", "Agenda"},
      {"Agenda", "Mine", "Agenda\n\n---\n\nMine"},
      {"Agenda", "  \n Mine \n", "Agenda\n\n---\n\nMine \n"},
      {"Agenda", "my Agenda notes", "my Agenda notes"},
      {"  ", "Mine", "Mine"},
      {"Agenda", " \n ", "Agenda"},
      {"Beta", "Alpha", "Beta\n\n---\n\nAlpha"},
  };
  for (const auto& [prep, current, merged] : cases)
    EXPECT_EQ(preps::merge_prep_notes(prep, current), merged) << prep << " | " << current;
}

TEST_F(PrepCommands, LinkingAJobCarriesThePrepIntoIt) {
  exec("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f1', 'F', 1, 1), ('f2', 'G', 1, 1)");
  const std::string id = save({{"title", "t"},
                               {"notes_md", " Agenda "},
                               {"folder_id", "f1"},
                               {"people", {"Ann", " ann "}},
                               {"vocabulary",
                                {{{"term", "ANN"}, {"source", "s"}, {"ticked", true}},
                                 {{"term", "roadmap"}, {"source", "s"}, {"ticked", true}},
                                 {{"term", "budget"}, {"source", "s"}, {"ticked", false}}}}});
  insert_job("j1");
  insert_job("j2", "/media/b.wav");
  exec("UPDATE jobs SET folder_id = 'f2' WHERE id = 'j2'");
  exec("INSERT INTO meeting_notes (job_id, content_md, created_at, updated_at) VALUES ('j2', 'Mine', 1, 1)");
  // The second job is linked twice, and its notes below must still hold "Agenda" once.
  for (const char* job : {"j1", "j2", "j2"})
    EXPECT_EQ(ok("link_job_to_prep", {{"jobId", job}, {"prepId", id}}), nullptr);
  // Despite its name the column holds plain text joined with commas. People come before ticked
  // terms, and the first spelling wins: "Ann" stays, " ann " and "ANN" are dropped.
  EXPECT_EQ(text("SELECT hotwords_json FROM jobs WHERE id = 'j1'"), "Ann, roadmap");
  // The prep's folder goes to a job that has none; a job already filed in f2 stays there.
  EXPECT_EQ(text("SELECT folder_id FROM jobs WHERE id = 'j1'"), "f1");
  EXPECT_EQ(text("SELECT folder_id FROM jobs WHERE id = 'j2'"), "f2");
  EXPECT_EQ(text("SELECT content_md FROM meeting_notes WHERE job_id = 'j1'"), "Agenda");
  EXPECT_EQ(text("SELECT content_md FROM meeting_notes WHERE job_id = 'j2'"), "Agenda\n\n---\n\nMine");
  EXPECT_EQ(ok("get_prep_for_job", {{"jobId", "j1"}})["id"], id);

  // With both ids unknown the prep is reported, so it is looked up before the job.
  EXPECT_EQ(error("link_job_to_prep", {{"jobId", "nope"}, {"prepId", "nope"}}), "prep nope not found");
  EXPECT_EQ(error("link_job_to_prep", {{"jobId", "nope"}, {"prepId", id}}), "job nope not found");

  // A prep without hotwords clears the job's.
  const std::string bare = save({{"title", "bare"}});
  EXPECT_EQ(ok("link_job_to_prep", {{"jobId", "j1"}, {"prepId", bare}}), nullptr);
  EXPECT_EQ(text("SELECT hotwords_json FROM jobs WHERE id = 'j1'"), "NULL");
}

TEST_F(PrepCommands, AFailedNotesStepLeavesTheJobAsItWas) {
  exec("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f1', 'F', 1, 1)");
  const std::string id = save({{"title", "t"}, {"notes_md", "Agenda"}, {"people", {"Ann"}}, {"folder_id", "f1"}});
  insert_job("j1");
  // Creating the notes row is made to fail, so that the changes to the job's link, hotwords and
  // folder have to be rolled back with it.
  exec("CREATE TRIGGER no_notes BEFORE INSERT ON meeting_notes BEGIN SELECT RAISE(ABORT, 'notes refused'); END");
  const std::string e = error("link_job_to_prep", {{"jobId", "j1"}, {"prepId", id}});
  EXPECT_TRUE(e.starts_with("upsert_notes j1: ")) << e;
  // COALESCE is needed on each nullable column because joining with NULL makes the whole text NULL
  // in SQLite. The last part is the update time insert_job wrote.
  EXPECT_EQ(text("SELECT COALESCE(prep_id, 'NULL') || '|' || COALESCE(hotwords_json, 'NULL') || '|' || "
                 "COALESCE(folder_id, 'NULL') || '|' || updated_at FROM jobs"),
            "NULL|NULL|NULL|1000");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM meeting_notes"), 0);
}

TEST_F(PrepCommands, LinkingARecordingSeedsItsDraftAndTellsTheWindows) {
  const std::string a = save({{"title", "A"}, {"notes_md", "Alpha"}});
  const std::string b = save({{"title", "B"}, {"notes_md", "Beta"}});
  const std::string empty = save({{"title", "E"}});
  // Drops the events from setting up, so the payloads counted at the end come from the link calls
  // alone.
  app_->events().clear();

  EXPECT_EQ(ok("link_recording_to_prep", {{"recordingId", "r0"}, {"prepId", empty}}), nullptr);
  // The answer is the recording's draft after the merge, or null when there is none, as for the
  // prep without notes above.
  EXPECT_EQ(ok("link_recording_to_prep", {{"recordingId", "r1"}, {"prepId", a}}), "Alpha");
  EXPECT_EQ(ok("link_recording_to_prep", {{"recordingId", "r1"}, {"prepId", a}}), "Alpha");
  EXPECT_EQ(ok("link_recording_to_prep", {{"recordingId", "r1"}, {"prepId", b}}), "Beta\n\n---\n\nAlpha");
  // Going back to the first prep changes the link but not the text, since "Alpha" is already in
  // the draft.
  EXPECT_EQ(ok("link_recording_to_prep", {{"recordingId", "r1"}, {"prepId", a}}), "Beta\n\n---\n\nAlpha");
  EXPECT_EQ(ok("get_prep_for_recording", {{"recordingId", "r1"}})["id"], a);
  EXPECT_FALSE(ok("get_prep_for_recording", {{"recordingId", "r1"}}).contains("files"));

  // A refused link leaves the previous one in place, and it sends no event either.
  EXPECT_TRUE(error("link_recording_to_prep", {{"recordingId", "r1"}, {"prepId", "nope"}}).starts_with("link recording r1: "));
  EXPECT_EQ(ok("get_prep_for_recording", {{"recordingId", "r1"}})["id"], a);

  // Without a prepId the call unlinks the recording. The draft is kept, because the notes belong
  // to the recording by now.
  EXPECT_EQ(ok("link_recording_to_prep", {{"recordingId", "r1"}}), "Beta\n\n---\n\nAlpha");
  EXPECT_EQ(ok("get_prep_for_recording", {{"recordingId", "r1"}}), nullptr);
  EXPECT_EQ(ok("get_prep_for_recording", {{"recordingId", "never"}}), nullptr);

  std::vector<std::string> payloads;
  for (const auto& e : app_->events().take())
    if (e.name == "recording-prep-linked") payloads.push_back(e.payload_json);
  // Six successful link calls: one for r0, four that link r1 and one that unlinks it. A repeated
  // link is announced again, and unlinking is announced with a null prep_id.
  ASSERT_EQ(payloads.size(), 6u);
  EXPECT_EQ(payloads[1], R"({"recording_id":"r1","prep_id":")" + a + R"("})");
  EXPECT_EQ(payloads[5], R"({"recording_id":"r1","prep_id":null})");
}

TEST_F(PrepCommands, SavesTheContextNoteAsTheUsers) {
  const std::string id = save({{"title", "t"}});
  exec("UPDATE meeting_preps SET updated_at = 7, context_updated_by = 'helper'");
  EXPECT_EQ(ok("save_meeting_context", {{"prepId", id}, {"contentMd", ""}}), nullptr);
  // An empty note is stored as an empty string; were it NULL, the joined text would be NULL as
  // well. The writer changes from helper to user, and the update time stays at 7.
  EXPECT_EQ(text("SELECT context_md || '|' || context_updated_by || '|' || updated_at FROM meeting_preps"), "|user|7");
  EXPECT_EQ(error("save_meeting_context", {{"prepId", "nope"}, {"contentMd", "x"}}), "prep nope not found");
}

TEST_F(PrepCommands, SizesTheMeetingPopup) {
  EXPECT_EQ(error("set_meeting_popup_height", {{"height", 200}}), "meeting popup not found");
  auto popup = windows_->add("meeting-popup");
  // Heights are held between 80 and 420 and fractions are kept, so 10 becomes 80, 200.5 stays and
  // 1000 becomes 420. The width is fixed at 380.
  for (const auto& [asked, given] : std::vector<std::pair<double, double>>{
           {10, 80}, {80, 80}, {200.5, 200.5}, {420, 420}, {1000, 420}}) {
    EXPECT_EQ(ok("set_meeting_popup_height", {{"height", asked}}), nullptr);
    ASSERT_TRUE(popup->inner_size);
    EXPECT_EQ(*popup->inner_size, std::make_pair(380.0, given)) << asked;
  }
  EXPECT_NE(error("set_meeting_popup_height", {{"height", "tall"}}).find("invalid args `height`"), std::string::npos);
}

TEST_F(PrepCommands, AttachesDetachesAndOpensLinkedFiles) {
  const std::string id = save({{"title", "t"}});
  // The capital extension is deliberate: file types are recognised without regard to case, and the
  // display name keeps the spelling on disk.
  const auto agenda = write_file("agenda.MD", "# Agenda\n\nKubernetes rollout with Marguerite Okonkwo and NATO.\n");
  const auto notes = write_file("notes.txt", "Quarterly Zanzibar review by Philippa Oyelaran.\n");
  const Json first = ok("attach_prep_file", {{"prepId", id}, {"path", agenda.string()}});
  EXPECT_EQ(first["display_name"], "agenda.MD");
  EXPECT_EQ(first["exists"], true);
  EXPECT_FALSE(first["terms"].empty());
  ok("attach_prep_file", {{"prepId", id}, {"path", notes.string()}});
  // A time no real attach would give, so that the 5 in the next answer shows the existing row was
  // kept when the same path was attached again.
  exec("UPDATE meeting_prep_files SET added_at = 5, library_job_id = NULL");
  const Json again = ok("attach_prep_file", {{"prepId", id}, {"path", agenda.string()}});
  EXPECT_EQ(again["added_at"], 5);

  const auto song = write_file("song.mp3", "x");
  const auto sheet = write_file("sheet.xlsx", "x");
  const auto bare = write_file("README", "x");
  // Audio, a spreadsheet and a name without an extension get the same message, and none of them
  // leaves a row behind.
  for (const auto& p : {song, sheet, bare})
    EXPECT_EQ(error("attach_prep_file", {{"prepId", id}, {"path", p.string()}}),
              "Add a PDF, Word, text, Markdown or subtitle file.");
  EXPECT_EQ(error("attach_prep_file", {{"prepId", "nope"}, {"path", notes.string()}}), "prep nope not found");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM meeting_prep_files"), 2);

  // Files first, in attach order, then the unsaved notes.
  const Json found = ok("prep_vocabulary_candidates", {{"prepId", id}, {"notesMd", "Xylophone Quintessa"}});
  std::string terms;
  for (const auto& c : found["candidates"]) terms += c["term"].get<std::string>() + ",";
  EXPECT_NE(terms.find("Okonkwo"), std::string::npos) << terms;
  EXPECT_NE(terms.find("Oyelaran"), std::string::npos) << terms;
  EXPECT_NE(terms.find("Quintessa"), std::string::npos) << terms;

  // The link and its terms outlive the file: the terms were stored at attach time, so the read
  // still has them and merely reports the file as gone.
  std::filesystem::remove(notes);
  Json read = ok("get_meeting_prep", {{"prepId", id}});
  ASSERT_EQ(read["files"].size(), 2u);
  EXPECT_EQ(read["files"][1]["exists"], false);
  EXPECT_FALSE(read["files"][1]["terms"].empty());

  auto* opener = dynamic_cast<tl::app::RecordingFileOpener*>(app_->state().file_opener.get());
  ASSERT_NE(opener, nullptr);
  // A path must equal the linked one character for character. A trailing slash or another case is
  // refused, even where it might lead to the same file.
  for (const std::string& wrong : {agenda.string() + "/", dir_.path().string() + "/docs/AGENDA.MD"})
    EXPECT_EQ(error("open_prep_file", {{"prepId", id}, {"path", wrong}}), wrong + " is not linked to this meeting");
  // Permission to open depends on the link and not on the disk, so the request reaches the opener
  // although the file was removed above.
  EXPECT_EQ(ok("open_prep_file", {{"prepId", id}, {"path", notes.string()}}), nullptr);
  EXPECT_EQ(opener->opened(), std::vector<std::string>{notes.string()});

  insert_job("lib1");
  EXPECT_EQ(ok("set_prep_file_library_job", {{"prepId", id}, {"path", agenda.string()}, {"jobId", "lib1"}}), nullptr);
  EXPECT_EQ(ok("get_meeting_prep", {{"prepId", id}})["files"][0]["library_job_id"], "lib1");

  // Detaching a path that was never attached is no error, and it still moves the prep's update
  // time on from 1.
  exec("UPDATE meeting_preps SET updated_at = 1");
  EXPECT_EQ(ok("detach_prep_file", {{"prepId", id}, {"path", "/not/attached.txt"}}), nullptr);
  EXPECT_GT(integer("SELECT updated_at FROM meeting_preps"), 1);
  EXPECT_EQ(ok("detach_prep_file", {{"prepId", id}, {"path", agenda.string()}}), nullptr);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM meeting_prep_files"), 1);
}

// Three names of equal weight, once each: the extractor ranks such a tie by first sight, so the
// answer's order is the order of the texts. Each rotation of the names through the two files and
// the notes gives the same order of places.
TEST_F(PrepCommands, CandidatesReadTheFilesInAttachOrderThenTheNotes) {
  const std::vector<std::string> names = {"Quintessa Morrow", "Zebedee Marlow", "Ottoline Farquhar"};
  // Turn 0 puts Quintessa Morrow, Zebedee Marlow and Ottoline Farquhar in the first file, the
  // second file and the notes; turn 1 starts with Zebedee Marlow. An order that came from the
  // names themselves, such as an alphabetical one, would fail in at least one turn.
  for (std::size_t turn = 0; turn < names.size(); ++turn) {
    const std::string& first = names[turn];
    const std::string& second = names[(turn + 1) % 3];
    const std::string& notes = names[(turn + 2) % 3];
    SCOPED_TRACE(first);
    // A new prep for each turn, with its files in a folder named after it, keeps the texts of
    // earlier turns out of the answer.
    const std::string id = save({{"title", "t"}});
    for (const auto& [file, name] : {std::pair{"first.txt", first}, std::pair{"second.txt", second}})
      ok("attach_prep_file",
         {{"prepId", id}, {"path", write_file(id + "/" + file, "We met " + name + " today.\n").string()}});
    const Json found = ok("prep_vocabulary_candidates",
                          {{"prepId", id}, {"notesMd", "We met " + notes + " today.\n"}, {"language", "en"}});
    std::vector<std::string> terms;
    for (const auto& c : found["candidates"]) terms.push_back(c["term"]);
    EXPECT_EQ(terms, (std::vector<std::string>{first, second, notes}));
  }
}

TEST_F(PrepCommands, NotesAndDraftsGoWhereTheRecordingIs) {
  insert_job("j1");
  EXPECT_EQ(ok("get_meeting_notes", {{"jobId", "j1"}}), nullptr);
  // Saved but empty notes read back as an empty string, while null means that none were ever
  // saved.
  EXPECT_EQ(ok("save_meeting_notes", {{"jobId", "j1"}, {"contentMd", ""}}), nullptr);
  EXPECT_EQ(ok("get_meeting_notes", {{"jobId", "j1"}}), "");
  EXPECT_TRUE(error("save_meeting_notes", {{"jobId", "nope"}, {"contentMd", "x"}}).starts_with("upsert_notes nope: "));

  EXPECT_EQ(ok("save_meeting_note_draft", {{"recordingId", "r1"}, {"contentMd", "typed"}}), nullptr);
  EXPECT_EQ(ok("get_meeting_note_draft", {{"recordingId", "r1"}}), "typed");
  EXPECT_EQ(ok("get_meeting_note_draft", {{"recordingId", "r2"}}), nullptr);

  const auto folder = app_->state().data_dir / "recordings" / "r1";
  // Three jobs compete for the notes of r1. The one from recording.mov is the oldest but has
  // another file name; of the two for recording.wav the earlier, created at 2000, receives them,
  // although it was inserted last.
  insert_job("late", (folder / "recording.wav").string(), 3000);
  insert_job("mov", (folder / "recording.mov").string(), 500);
  insert_job("early", (folder / "recording.wav").string(), 2000);
  EXPECT_EQ(ok("save_meeting_note_draft", {{"recordingId", "r1"}, {"contentMd", "after"}}), nullptr);
  EXPECT_EQ(ok("get_meeting_notes", {{"jobId", "early"}}), "after");
  EXPECT_EQ(ok("get_meeting_notes", {{"jobId", "mov"}}), nullptr);
  // The old draft is not rewritten once a job takes the notes, so it still holds what was typed
  // before.
  EXPECT_EQ(ok("get_meeting_note_draft", {{"recordingId", "r1"}}), "typed");

  // An id is an id: a path (absolute or climbing out) never routes the notes to another job.
  const auto elsewhere = app_->state().data_dir.parent_path() / "other";
  insert_job("outside", (elsewhere / "recording.wav").string(), 4000);
  for (const std::string& id : std::vector<std::string>{elsewhere.string(), "../other", "r1/../r1", ""}) {
    EXPECT_EQ(error("save_meeting_note_draft", {{"recordingId", id}, {"contentMd", "stolen"}}),
              "recordingId is not a recording id") << id;
  }
  EXPECT_EQ(ok("get_meeting_notes", {{"jobId", "outside"}}), nullptr);

  exec("UPDATE jobs SET enhanced_notes_by = 'helper', enhanced_notes_md = 'old' WHERE id = 'j1'");
  // Empty enhanced notes are stored as NULL, unlike ordinary notes, and the mark of who made them
  // is kept.
  EXPECT_EQ(ok("save_enhanced_notes", {{"jobId", "j1"}, {"contentMd", ""}}), nullptr);
  EXPECT_EQ(text("SELECT COALESCE(enhanced_notes_md, 'NULL') || '|' || enhanced_notes_by FROM jobs WHERE id = 'j1'"),
            "NULL|helper");
  EXPECT_EQ(error("save_enhanced_notes", {{"jobId", "nope"}, {"contentMd", "x"}}), "job not found: nope");
}

// The recording's job takes the draft at enqueue; what is typed for the recording afterwards goes
// to that job's notes, and no new draft appears.
TEST_F(PrepCommands, ARecordingsJobTakesItsDraftAndTheNotesTypedAfter) {
  const auto media = app_->state().data_dir / "recordings" / "r1" / "recording.wav";
  // The recording is in the library's folder: a job is made for it only while it is there.
  std::filesystem::create_directories(media.parent_path());
  std::ofstream(media) << "RIFF";
  EXPECT_EQ(ok("save_meeting_note_draft", {{"recordingId", "r1"}, {"contentMd", "typed during"}}), nullptr);
  const std::string job =
      ok("enqueue_job", {{"request", {{"path", media.string()}, {"session_id", "r1"}, {"origin", "meeting"}}}});
  EXPECT_EQ(ok("get_meeting_notes", {{"jobId", job}}), "typed during");
  // Null here means the draft was moved and not copied; the text now lives in the job's notes
  // alone.
  EXPECT_EQ(ok("get_meeting_note_draft", {{"recordingId", "r1"}}), nullptr);

  EXPECT_EQ(ok("save_meeting_note_draft", {{"recordingId", "r1"}, {"contentMd", "typed after"}}), nullptr);
  // A later save replaces the job's notes, so the text from the draft is not kept in front of it.
  EXPECT_EQ(ok("get_meeting_notes", {{"jobId", job}}), "typed after");
  EXPECT_EQ(ok("get_meeting_note_draft", {{"recordingId", "r1"}}), nullptr);
}

// The file checks of a prep read and of an attach run without the database lock: a stalled
// folder holds up only that call.
TEST_F(PrepCommands, OtherCommandsAnswerWhileLinkedFilesAreBeingChecked) {
  const std::string id = save({{"title", "t"}});
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
       "INSERT INTO meeting_prep_files (prep_id, path, display_name, terms_json, added_at) "
       "SELECT '" + id + "', '/slow/' || i || '.pdf', i || '.pdf', '[]', i FROM n");
  insert_job("j1");
  exec("UPDATE jobs SET prep_id = '" + id + "'");
  const auto late = write_file("late.txt", "Quarterly Zanzibar review.\n");

  const std::vector<std::pair<std::string, Json>> cases = {
      {"get_meeting_prep", {{"prepId", id}}},
      {"get_prep_for_job", {{"jobId", "j1"}}},
      {"attach_prep_file", {{"prepId", id}, {"path", late.string()}}},
  };
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(command);
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
    // Each check reports that it has begun and then sleeps until released. Waiting on the
    // condition variable gives up the mutex, so further checks can get in and release() can take
    // it. The probe refers to variables of this loop turn, so it must be removed before the turn
    // ends.
    preps::set_file_probe([&](const std::string&) {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return false;
    });
    // May be called twice, since it only sets a flag and wakes the sleepers.
    auto release = [&] {
      std::lock_guard lock(m);
      released = true;
      cv.notify_all();
    };

    // The async policy makes the command start on its own thread at once; a deferred one would not
    // run until get().
    auto slow = std::async(std::launch::async, [&] { return call(command, args); });
    bool checking = false;
    {
      std::unique_lock lock(m);
      checking = cv.wait_for(lock, std::chrono::minutes(2), [&] { return entered; });
    }
    bool answered = false;
    std::optional<tl::Result<Json>> listed;
    if (checking) {
      // list_jobs runs on a second thread as well, so that a command stuck behind the database
      // lock shows up as a timeout and not as a hanging test.
      auto listing = std::async(std::launch::async, [&] { return call("list_jobs"); });
      answered = listing.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
      // The checks are let go before listing.get(): if list_jobs did wait for them, get() would
      // otherwise never return.
      release();
      listed = listing.get();
    }
    // Also covers the case where no check began in time and the block above was skipped;
    // slow.get() could hang on a late one.
    release();
    auto result = slow.get();
    preps::set_file_probe({});
    // The assertions come after both threads are done and the probe is gone. Leaving earlier would
    // make the future's destructor wait for a check that nobody releases.
    ASSERT_TRUE(checking) << "the files were never checked";
    EXPECT_TRUE(answered) << "list_jobs waited for the file checks";
    EXPECT_TRUE(listed && listed->has_value());
    ASSERT_TRUE(result.has_value()) << result.error();
    if (command == "attach_prep_file")
      EXPECT_EQ((*result)["path"], late.string());
    else
      EXPECT_EQ((*result)["files"].size(), 1000u);
  }
}

// A folder that never answers (a network mount that went away): the read answers at all, with the
// files it could not check shown as missing, while the check is still stuck.
TEST_F(PrepCommands, AFileCheckThatNeverReturnsDoesNotHoldTheRead) {
  const std::string id = save({{"title", "t"}});
  exec("INSERT INTO meeting_prep_files (prep_id, path, display_name, terms_json, added_at) "
       "VALUES ('" + id + "', '/gone/notes.pdf', 'notes.pdf', '[]', 1)");
  // The probe holds its own copy of the shared future and no reference to a local, because a stuck
  // check may outlast the read that started it.
  auto stuck = std::make_shared<std::promise<void>>();
  auto stuck_until = stuck->get_future().share();
  preps::set_file_probe([stuck_until](const std::string&) {
    stuck_until.wait();
    // Says the file exists, so the false expected at the end can only come from the read giving up
    // on the check.
    return true;
  });
  auto read = std::async(std::launch::async, [&] { return call("get_meeting_prep", {{"prepId", id}}); });
  // Generous: the answer must come at all while the check is stuck.
  const bool answered = read.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  // Has to come before the assertion: if the read is still waiting, returning from the test would
  // block in the destructor of its future.
  stuck->set_value();
  preps::set_file_probe({});
  ASSERT_TRUE(answered) << "the read waited for the stuck check";
  const auto result = read.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ((*result)["files"].size(), 1u);
  EXPECT_EQ((*result)["files"][0]["exists"], false);
}

}  // namespace
