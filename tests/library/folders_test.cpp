// The folder commands through the real command table over a real library database.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "library_test_util.hpp"
#include "util/uuid.hpp"

namespace library_test {
namespace {

// Calls the folder commands and checks their answers against rows read directly from the database.
// Folders form a tree through parent_id, where null means top level, and jobs point into it
// through folder_id. Test rows are planted with the fixed time 1000, so a later updated_at shows
// that a command wrote the row and an unchanged one that it did not. Refused requests are followed
// by such a check, to show that nothing was half done.
class Folders : public LibraryApp {
 protected:
  Json create(const Json& request) { return ok("create_folder", {{"request", request}}); }
  std::string create_error(const Json& request) { return error("create_folder", {{"request", request}}); }
  // Success answers null, so a failure is turned into the string "failed" to stay distinct from
  // it.
  Json move(const std::string& id, const Json& new_parent) {
    return call("move_folder", {{"request", {{"folder_id", id}, {"new_parent_id", new_parent}}}})
        .value_or(Json("failed"));
  }
  std::string move_error(const std::string& id, const Json& new_parent) {
    return error("move_folder", {{"request", {{"folder_id", id}, {"new_parent_id", new_parent}}}});
  }
  // A top-level folder gives the text "NULL", because text() spells out an SQL null; an empty
  // string would mean that the query itself failed.
  std::string parent_of(const std::string& id) { return text("SELECT parent_id FROM folders WHERE id = '" + id + "'"); }
  std::int64_t folder_count() { return integer("SELECT COUNT(*) FROM folders"); }
};

TEST_F(Folders, CreateTrimsNamesAndListOrdersWithoutCase) {
  EXPECT_EQ(ok("list_folders"), Json::array());

  const Json beta = create({{"name", "  beta  "}});
  ASSERT_TRUE(beta.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : beta.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "parent_id", "created_at", "updated_at"}));
  EXPECT_EQ(beta["name"], "beta");
  EXPECT_TRUE(beta["parent_id"].is_null());
  // Both times come out equal on creation, so a folder that was never edited can be told by them.
  EXPECT_EQ(beta["created_at"], beta["updated_at"]);
  const std::string id = beta["id"];
  EXPECT_TRUE(tl::util::is_uuid(id)) << id;
  // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group: 8 + 1 + 4 + 1
  // characters come before it.
  EXPECT_EQ(id[14], '4');  // version 4
  EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);

  const Json alpha = create({{"name", "Alpha"}, {"parent_id", nullptr}});
  const Json alpha2 = create(Json::array({"alpha2", id}));  // the array form, as a child of beta
  EXPECT_EQ(alpha2["parent_id"], id);
  const Json twin = create({{"name", "beta"}});  // names need not be unique
  EXPECT_NE(twin["id"], beta["id"]);

  const Json list = ok("list_folders");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], alpha);
  // The list is flat and goes by name alone: alpha2 comes before beta although it is beta's child.
  EXPECT_EQ(list[1], alpha2);
  // The two folders named beta may come in either order, so only their names are compared.
  EXPECT_EQ(list[2]["name"], "beta");
  EXPECT_EQ(list[3]["name"], "beta");
  EXPECT_EQ(text(fmt::format("SELECT name FROM folders WHERE id = '{}'", id)), "beta");
}

TEST_F(Folders, CreateRefusesBlankNamesAndMissingParents) {
  insert_folder("p");
  // The wide space U+3000 counts as blank too. An empty parent id is looked up like any other and
  // not found; only null or an absent field means top level.
  const struct {
    Json request;
    std::string error;
  } cases[] = {
      {{{"name", " \t\u3000\n"}}, "folder name cannot be empty"},
      {{{"name", "x"}, {"parent_id", ""}}, "parent folder not found: "},
      {{{"name", "x"}, {"parent_id", " p"}}, "parent folder not found:  p"},  // used as given, not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(create_error(c.request), c.error) << c.request.dump();
  // Only the planted folder is left, so no refused request added a row.
  EXPECT_EQ(folder_count(), 1);

  // Argument decoding: the command layer's wording around the reader's.
  EXPECT_NE(create_error({{"parent_id", "p"}}).find("missing field `name`"), std::string::npos);
  EXPECT_NE(create_error(Json::array({"x", "p", 1})).find("invalid length 3"), std::string::npos);
  EXPECT_NE(
      create_error(Json::array({"x"})).find("invalid length 1, expected struct CreateFolderRequest with 2 elements"),
      std::string::npos);
  EXPECT_NE(create_error("x").find("struct CreateFolderRequest"), std::string::npos);
  // Sent as raw text, because a Json object cannot hold the same key twice.
  auto raw = app_->call("create_folder", R"({"request":{"name":"a","name":"b"}})");
  ASSERT_FALSE(raw.has_value());
  EXPECT_NE(raw.error().get<std::string>().find("duplicate field `name`"), std::string::npos);
}

// Every folder name is stored cleaned, whether typed, renamed or brought by a bundle: no control
// character, nothing invisible, no name made of path pieces, none longer than a job name may be.
TEST_F(Folders, NamesAreCleanedAndCappedOnCreateAndRename) {
  // Control characters turn into spaces, while invisible and direction marks vanish without
  // leaving one. Strings holding a zero byte are built with an explicit length, since a plain
  // literal would end at it. The cap counts bytes: 1023 letters plus a two-byte é make 1025 and
  // are refused, although that is only 1024 characters.
  const struct {
    std::string given;
    std::string stored;  // empty: refused with `refusal`
    std::string refusal;
  } cases[] = {
      {std::string("a\0b", 3), "a b", ""},
      {"Line\nbreak\u0085end\t", "Line break end", ""},
      {"2024/25 review", "2024/25 review", ""},
      {"\u202eweiv\u200b er\u2066", "weiv er", ""},
      {".hidden", ".hidden", ""},
      {std::string(1024, 'n'), std::string(1024, 'n'), ""},
      {"..", "", "folder name cannot be only dots and slashes"},
      {" / . \\ ", "", "folder name cannot be only dots and slashes"},
      {std::string("\0\x1f", 2), "", "folder name cannot be empty"},
      {std::string(1025, 'n'), "", "folder name is longer than 1024 bytes"},
      {std::string(1023, 'n') + "\u00e9", "", "folder name is longer than 1024 bytes"},
  };
  // One folder is renamed again in every round, so each name passes through both commands and must
  // come out the same.
  insert_folder("f", std::nullopt, "Before");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.substr(0, 20));
    if (c.stored.empty()) {
      EXPECT_EQ(create_error({{"name", c.given}}), c.refusal);
      // The same refusal text is expected from both commands.
      EXPECT_EQ(error("rename_folder", {{"request", {{"folder_id", "f"}, {"name", c.given}}}}), c.refusal);
      continue;
    }
    EXPECT_EQ(create({{"name", c.given}})["name"], c.stored);
    EXPECT_EQ(ok("rename_folder", {{"request", {{"folder_id", "f"}, {"name", c.given}}}}), Json(nullptr));
    EXPECT_EQ(text("SELECT name FROM folders WHERE id = 'f'"), c.stored);
  }
  // Looks over the whole table at the end. The cast to BLOB makes length count bytes; on text
  // SQLite counts characters and stops at the first zero byte.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM folders WHERE instr(name, char(0)) > 0 OR length(CAST(name AS BLOB)) > 1024"),
            0);
}

TEST_F(Folders, RenameSetsNameAndTime) {
  insert_folder("f", std::nullopt, "Same");
  EXPECT_EQ(ok("rename_folder", {{"request", {{"folder_id", "f"}, {"name", "Same"}}}}), Json(nullptr));
  // Renaming to the same name still counts as an edit and moves the time, while created_at keeps
  // its value.
  EXPECT_GT(integer("SELECT updated_at FROM folders WHERE id = 'f'"), 1000);
  EXPECT_EQ(integer("SELECT created_at FROM folders WHERE id = 'f'"), 1000);

  ok("rename_folder", {{"request", {{"folder_id", "f"}, {"name", "  Renamed\t"}}}});
  EXPECT_EQ(text("SELECT name FROM folders WHERE id = 'f'"), "Renamed");
  EXPECT_EQ(error("rename_folder", {{"request", {{"folder_id", "f"}, {"name", "  "}}}}), "folder name cannot be empty");
  EXPECT_EQ(error("rename_folder", {{"request", {{"folder_id", "nope"}, {"name", "x"}}}}), "folder not found: nope");
  // Neither the blank name nor the unknown id changed the stored name.
  EXPECT_EQ(text("SELECT name FROM folders WHERE id = 'f'"), "Renamed");
}

TEST_F(Folders, DeleteRemovesTheSubtreeAndUnfilesItsJobs) {
  insert_folder("a");
  insert_folder("b", "a");
  insert_folder("c", "b");
  insert_folder("other");
  for (const char* id : {"ja", "jb", "jc", "jo"}) insert_job(id);
  // substr counts from 1, so 'ja' is filed under 'a', 'jb' under 'b' and 'jc' under 'c': one job
  // on each level of the subtree.
  exec("UPDATE jobs SET folder_id = substr(id, 2) WHERE id IN ('ja', 'jb', 'jc');"
       "UPDATE jobs SET folder_id = 'other' WHERE id = 'jo'");

  EXPECT_EQ(ok("delete_folder", {{"folderId", "a"}}), Json(nullptr));
  EXPECT_EQ(folder_count(), 1);
  // Deleting folders never deletes jobs: all four remain, and the three from the subtree have lost
  // their folder.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs"), 4);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE folder_id IS NULL"), 3);
  EXPECT_EQ(text("SELECT folder_id FROM jobs WHERE id = 'jo'"), "other");
  EXPECT_EQ(integer("SELECT MAX(updated_at) FROM jobs"), 1000);  // unfiling is not an edit of the job

  // A second delete of the same folder is an error, not a silent success.
  EXPECT_EQ(error("delete_folder", {{"folderId", "a"}}), "folder not found: a");
  EXPECT_NE(error("delete_folder").find("folderId"), std::string::npos);
}

TEST_F(Folders, MoveRefusesCyclesAndMovesSubtrees) {
  insert_folder("a");
  insert_folder("b", "a");
  insert_folder("c", "b");
  insert_folder("d");

  // The chain is a, b, c from the top down. Putting a under c or b would cut the whole chain loose
  // from the top level as a ring.
  EXPECT_EQ(move_error("a", "c"), "cannot move a folder into one of its descendants");
  EXPECT_EQ(move_error("a", "b"), "cannot move a folder into one of its descendants");
  EXPECT_EQ(move_error("a", "a"), "cannot move a folder into itself");
  EXPECT_EQ(move_error("a", "nope"), "parent folder not found: nope");
  EXPECT_EQ(move_error("nope", "d"), "folder not found: nope");
  EXPECT_EQ(parent_of("a"), "NULL");
  // Covers all five refusals at once: had one of them written a row, the largest time would be
  // above 1000.
  EXPECT_EQ(integer("SELECT MAX(updated_at) FROM folders"), 1000);

  // Only b's own parent changes. Its child c still points to b and so moves along without being
  // written.
  EXPECT_EQ(move("b", "d"), Json(nullptr));  // c comes along, untouched
  EXPECT_EQ(parent_of("b"), "d");
  EXPECT_EQ(parent_of("c"), "b");
  EXPECT_GT(integer("SELECT updated_at FROM folders WHERE id = 'b'"), 1000);
  EXPECT_EQ(integer("SELECT updated_at FROM folders WHERE id = 'c'"), 1000);

  // The tree is now d, b, c, so a is no longer above c and the move refused earlier is allowed.
  EXPECT_EQ(move("a", "c"), Json(nullptr));  // no longer a descendant
  EXPECT_EQ(parent_of("a"), "c");
  EXPECT_EQ(ok("move_folder", {{"request", {{"folder_id", "b"}}}}), Json(nullptr));  // absent: top level
  EXPECT_EQ(parent_of("b"), "NULL");
}

TEST_F(Folders, MoveAllowsAtMost256AncestorsAboveTheNewParent) {
  // r0 at the top, r1 under it ... r257: r256 has 256 ancestors, r257 has 257.
  std::string sql =
      "INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES ('r0', 'r0', NULL, 1000, 1000)";
  // Each row names the one before it as its parent: i = 1 gives r1 under r0, and i = 257 gives
  // r257 under r256. One statement inserts the whole chain.
  for (int i = 1; i <= 257; ++i) sql += fmt::format(", ('r{}', 'r{}', 'r{}', 1000, 1000)", i, i, i - 1);
  exec(sql);
  insert_folder("x");
  insert_folder("y");

  // The last depth that is allowed: the walk up from r256 passes r255 down to r0, exactly 256
  // ancestors.
  EXPECT_EQ(move("x", "r256"), Json(nullptr));
  EXPECT_EQ(parent_of("x"), "r256");
  // One level deeper there are 257 ancestors, and the move is refused before the row is touched.
  EXPECT_EQ(move_error("y", "r257"), "folder tree depth exceeded 256 — cycle suspected");
  EXPECT_EQ(parent_of("y"), "NULL");
  EXPECT_EQ(integer("SELECT updated_at FROM folders WHERE id = 'y'"), 1000);

  // A loop in the stored rows that does not pass through the moved folder ends the walk the same way.
  insert_folder("l1");
  insert_folder("l2", "l1");
  // The ring has to be closed by an update, as l1 was planted before l2 existed.
  exec("UPDATE folders SET parent_id = 'l2' WHERE id = 'l1'");
  EXPECT_EQ(move_error("y", "l1"), "folder tree depth exceeded 256 — cycle suspected");
  // Here the moved folder lies on the ring: the walk from l1 meets l2 at its first step, so the
  // descendant error comes long before the depth limit.
  EXPECT_EQ(move_error("l2", "l1"), "cannot move a folder into one of its descendants");
}

TEST_F(Folders, MoveJobsFilesEachJobAndReportsTheMissingOnes) {
  insert_folder("f");
  for (const char* id : {"a", "b"}) insert_job(id);

  // The missing x stands between two good ids, to show that b is still filed after it. Each error
  // is a pair of id and message, not one joined string as in the bulk commands.
  const Json moved = ok("move_jobs_to_folder", {{"request", {{"job_ids", {"a", "x", "b"}}, {"folder_id", "f"}}}});
  EXPECT_EQ(moved.dump(), R"({"moved":2,"errors":[["x","job not found"]]})");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE folder_id = 'f'"), 2);
  EXPECT_EQ(integer("SELECT COUNT(DISTINCT updated_at) FROM jobs"), 1);  // one time for the batch
  EXPECT_GT(integer("SELECT updated_at FROM jobs WHERE id = 'a'"), 1000);

  // Unknown target: refused as a whole, even for an empty list.
  EXPECT_EQ(error("move_jobs_to_folder", {{"request", {{"job_ids", {"a"}}, {"folder_id", "nope"}}}}),
            "folder not found: nope");
  EXPECT_EQ(error("move_jobs_to_folder", {{"request", {{"job_ids", Json::array()}, {"folder_id", "nope"}}}}),
            "folder not found: nope");
  // Job a still sits in its old folder, so an unknown target is refused before any job is moved.
  EXPECT_EQ(text("SELECT folder_id FROM jobs WHERE id = 'a'"), "f");
  EXPECT_EQ(ok("move_jobs_to_folder", {{"request", {{"job_ids", Json::array()}, {"folder_id", "f"}}}}).dump(),
            R"({"moved":0,"errors":[]})");

  // Null target: Unfiled; an id listed twice counts twice.
  EXPECT_EQ(ok("move_jobs_to_folder", {{"request", {{"job_ids", {"a", "a"}}, {"folder_id", nullptr}}}}).dump(),
            R"({"moved":2,"errors":[]})");
  EXPECT_EQ(text("SELECT folder_id FROM jobs WHERE id = 'a'"), "NULL");
  // Job b was not in the list and stays filed.
  EXPECT_EQ(text("SELECT folder_id FROM jobs WHERE id = 'b'"), "f");
  // The list of jobs is required; leaving it out is an error and not the same as sending an empty
  // one.
  EXPECT_NE(error("move_jobs_to_folder", {{"request", {{"folder_id", "f"}}}}).find("missing field `job_ids`"),
            std::string::npos);
}

}  // namespace
}  // namespace library_test
