// Vocabulary in bulk: the CSV reader, the JSON import and the export document.
#include <gtest/gtest.h>

#include <algorithm>

#include "vocab_test_util.hpp"
#include "vocabulary/import_export.hpp"

namespace vocab_test {
namespace {

namespace v = talvora_offline_lib::vocabulary;

std::vector<std::string> cells(std::string_view line) { return v::split_csv_line(line); }

TEST(CsvCells, QuotesCommasAndStrayQuotes) {
  struct Case {
    std::string line;
    std::vector<std::string> cells;
  };
  // Shows how cells split. An empty line still holds one empty cell, and a trailing comma opens
  // another. Inside quotes a comma is text and a doubled quote stands for one, but a quote that is
  // not the first character of its cell is kept as it is.
  for (const Case& c : std::vector<Case>{
           {"", {""}},
           {"a,", {"a", ""}},
           {R"("Smith, John",x)", {"Smith, John", "x"}},
           {R"("say ""hi""",x)", {R"(say "hi")", "x"}},
           {R"(ab"c,d)", {R"(ab"c)", "d"}},
           {R"( "a,b")", {R"( "a)", R"(b")"}},  // a space first makes the quote ordinary
           {R"("ab"cd,e)", {"abcd", "e"}},     // text after a closing quote joins the cell
           {R"("open,end)", {"open,end"}},      // an unclosed section ends with the text
       }) {
    EXPECT_EQ(cells(c.line), c.cells) << c.line;
  }
}

TEST(CsvRows, HeaderColumnsAndCellCleanUp) {
  // BOM, header cells trimmed and lower-cased, extra and repeated columns, CR LF line ends.
  auto rows = v::parse_vocabulary_csv(
      "\xEF\xBB\xBFterm ,KIND,scope_kind,Notes,term,variants,scope_id\r\n"
      " Acme ,jargon,global,n,ignored, a ; b;;c ;,\r\n"
      "\r\n"
      "  ,x,y\r\n"
      "Kub,acronym,folder,,,,f1\r\n");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // Four records follow the header and two remain. The blank line and the record whose term is
  // only spaces vanish without an error.
  ASSERT_EQ(rows->size(), 2u);
  // The first "term" column wins: the later one holds "ignored" here and is empty for Kub, and
  // neither value replaces the first.
  EXPECT_EQ((*rows)[0].term, "Acme");
  EXPECT_EQ((*rows)[0].kind, "jargon");
  // The cell " a ; b;;c ;" splits at semicolons, each piece is trimmed, and the two empty pieces
  // are dropped.
  EXPECT_EQ((*rows)[0].variants, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE((*rows)[0].scope_id.has_value());  // empty cell: none
  EXPECT_EQ((*rows)[1].scope_id, "f1");
}

TEST(CsvRows, AQuotedCellMaySpanLines) {
  auto rows = v::parse_vocabulary_csv(
      "term,kind,scope_kind,variants\n"
      "\"Two\nLines\",jargon,global,\"x;\r\ny\"\n"
      "Next,jargon\n");
  // The short record starts on line 5 as an editor counts (the quoted cells took lines 2 to 4).
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error(), "CSV row 5: missing scope_kind");

  rows = v::parse_vocabulary_csv("term,kind,scope_kind,variants\n\"Two\nLines\",jargon,global,\"x;\r\ny\"\n");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  // Trimming touches only the ends of a cell, so the line break inside the term survives. In the
  // variants the CR LF stands at the start of the second piece and is trimmed away, leaving "y".
  EXPECT_EQ((*rows)[0].term, "Two\nLines");
  EXPECT_EQ((*rows)[0].variants, (std::vector<std::string>{"x", "y"}));
}

TEST(CsvRows, MalformedTextFailsWithItsSentence) {
  struct Case {
    std::string csv;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"", "empty CSV"},
           {"\n", "CSV missing 'term' column"},
           {"term,scope_kind\n", "CSV missing 'kind' column"},
           {"term,kind\n", "CSV missing 'scope_kind' column"},
           {"kind,scope_kind,term\nx,y\n", "CSV row 2: missing term"},
           {"term,scope_kind,kind\nA,global\n", "CSV row 2: missing kind"},
           {"term,kind,scope_kind\nA,jargon,global\n\nB,jargon\n", "CSV row 4: missing scope_kind"},
       }) {
    auto rows = v::parse_vocabulary_csv(c.csv);
    ASSERT_FALSE(rows.has_value()) << c.csv;
    EXPECT_EQ(rows.error(), c.error) << c.csv;
  }
  // A header without a line end or any records is valid and gives an empty list, unlike a wholly
  // empty text.
  auto header_only = v::parse_vocabulary_csv("term,kind,scope_kind");
  ASSERT_TRUE(header_only.has_value());
  EXPECT_TRUE(header_only->empty());
}

class Import : public VocabApp {};

TEST_F(Import, CsvRowsAreCheckedOneByOne) {
  const Json result = ok("import_vocabulary_csv", req({{"csv",
                                                        "term,kind,scope_kind,scope_id,variants\n"
                                                        "Acme,typo,global,,akme\n"
                                                        "   ,bad,bad\n"
                                                        "X,Jargon,global\n"
                                                        "Y,jargon,folder\n"
                                                        "Z,jargon,planet,p\n"
                                                        "W,jargon,global,f1\n"
                                                        "ACME,jargon,global,,Akme;acmee\n"}}));
  // Row numbers in these errors count parsed rows from 0, not lines of the text. Acme is 0, the
  // blank term was dropped by the reader and takes no number, X is 1, Y 2, Z 3, W 4 and ACME 5.
  // Kind names must match in case, so "Jargon" is refused.
  EXPECT_EQ(result.dump(),
            R"({"inserted":1,"merged":1,"skipped":4,"errors":["row 1: unknown kind 'Jargon'",)"
            R"("row 2: scope_kind 'folder' requires scope_id","row 3: unknown scope_kind 'planet'",)"
            R"("row 4: A global term applies to every job and cannot belong to a folder or job."]})");
  // ACME merges into the first row, whose spelling and kind stay. "Akme" equals the stored "akme"
  // apart from case, so only "acmee" is added.
  EXPECT_EQ(rows_without_ids().dump(),
            R"([{"term":"Acme","kind":"typo_correction","scope_kind":"global","scope_id":null,)"
            R"("variants":["akme","acmee"],"added_from_job_id":null}])");
  // A malformed CSV writes nothing at all.
  EXPECT_EQ(error("import_vocabulary_csv", req({{"csv", "term,kind,scope_kind\nNew,jargon,global\nB,x\n"}})),
            "CSV row 3: missing scope_kind");
  // "New" stood before the short record and was valid, yet it is absent: one malformed record
  // stops the import before a row is stored.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM vocabulary"), 1);
}

// Here empty terms are reported and counted as skipped, while the CSV reader drops them silently.
TEST_F(Import, JsonRowsSkipEmptyTerms) {
  Json rows = Json::array();
  rows.push_back({{"term", ""}, {"kind", "jargon"}, {"scope_kind", "global"}});
  rows.push_back({{"term", "  "}, {"kind", "jargon"}, {"scope_kind", "global"}});
  // The unknown field "extra" does not stop the row from being stored.
  rows.push_back({{"term", "Kept"}, {"kind", "acronym"}, {"scope_kind", "job"}, {"scope_id", "j1"}, {"extra", 1}});
  // An empty scope_id counts as no id.
  rows.push_back({{"term", "NoId"}, {"kind", "acronym"}, {"scope_kind", "job"}, {"scope_id", ""}});
  const Json result = ok("import_vocabulary", req({{"rows", rows}}));
  EXPECT_EQ(result.dump(),
            R"({"inserted":1,"merged":0,"skipped":3,"errors":["row 0: empty term","row 1: empty term",)"
            R"("row 3: scope_kind 'job' requires scope_id"]})");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM vocabulary"), 1);
  // A row without a required field fails the whole command; it is not listed among the skipped
  // rows.
  EXPECT_TRUE(error("import_vocabulary", req({{"rows", Json::array({Json{{"term", "x"}, {"kind", "jargon"}}})}}))
                  .find("missing field `scope_kind`") != std::string::npos);
}

TEST_F(Import, ExportReimportsUnchanged) {
  EXPECT_EQ(ok("export_vocabulary").dump(), R"({"version":1,"rows":[]})");
  ok("import_vocabulary_csv", req({{"csv",
                                    "term,kind,scope_kind,scope_id,variants\n"
                                    "\"Smith, \"\"J\"\"\",proper_noun,job,j1,smit\n"
                                    "Kubernetes,jargon,folder,f1,\"kuber netes;cube\nnettis\"\n"
                                    "RIVM,acronym,global,,\n"
                                    "Zoë,typo,global,,zoe\n"}}));
  const Json exported = ok("export_vocabulary");
  ASSERT_EQ(exported["rows"].size(), 4u);
  EXPECT_EQ(exported["rows"][0]["term"], "Smith, \"J\"");  // job rows first
  EXPECT_EQ(exported["rows"][1]["variants"], Json({"kuber netes", "cube\nnettis"}));

  // The exported rows go back in whole, with their ids and times. Each finds its own scope and
  // term, so all four merge and nothing is inserted.
  const Json again = ok("import_vocabulary", req({{"rows", exported["rows"]}}));
  EXPECT_EQ(again.dump(), R"({"inserted":0,"merged":4,"skipped":0,"errors":[]})");
  // Ids and added_at are part of this comparison, so it also shows that a merge leaves them alone.
  EXPECT_EQ(ok("export_vocabulary"), exported);

  // Into an empty library the export recreates the same terms.
  exec("DELETE FROM vocabulary");
  const Json fresh = ok("import_vocabulary", req({{"rows", exported["rows"]}}));
  EXPECT_EQ(fresh["inserted"], 4);
  Json before = exported["rows"], after = ok("export_vocabulary")["rows"];
  // Rows of one import share their time, so the order among them follows the ids: compare as sets.
  for (Json* list : {&before, &after}) {
    for (auto& r : *list) {
      r.erase("id");
      r.erase("added_at");
    }
    // The text of a row serves as its sort key. Both lists come from the same export with the same
    // key order, so equal rows give equal text and land at the same place.
    std::sort(list->begin(), list->end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
  }
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace vocab_test
