// The code table beside an export and the CSV field rule.
#include <gtest/gtest.h>

#include <filesystem>

#include "export/code_table.hpp"
#include "export/pii_fake.hpp"
#include "support/test_support.hpp"

namespace {

using namespace export_test;
using talvora_offline_lib::jobs::SegmentRow;
using Mode = ex::CodeTableMode;

// Pins the quoting of single CSV fields and the text of the code table, which is built from a
// registry of coded entities and the job's segment rows. The registry gives the codes, categories
// and spellings, while the rows are searched to count mentions. The result is optional: without a
// mode or a coded entity there is no table at all, not one with just a header.
TEST(CsvField, QuotesOnlyWhatNeedsIt) {
  // A comma, a double quote, a carriage return or a line feed calls for quotes, and inner quotes
  // are doubled. Spaces and semicolons alone do not.
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {" spaced ; semi ", " spaced ; semi "},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"cr\rlf\n", "\"cr\rlf\n\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ex::csv_field(in), out) << in;
}

std::vector<SegmentRow> segments(std::vector<std::string> texts) {
  std::vector<SegmentRow> rows;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SegmentRow r;
    // Ids count from 1 in the order of the texts.
    r.id = static_cast<std::int64_t>(i + 1);
    r.text = texts[i];
    rows.push_back(r);
  }
  return rows;
}

TEST(CodeTable, OneLinePerCodedEntityInOrderOfFirstAppearance) {
  // The first spelling becomes Original and the others Also written as; the repeated "Anna Berg"
  // is listed once.
  auto anna = person("e1", "P1", {"Anna Berg", "Anna", "Anna Berg"});
  anna.first_position = 4;
  auto org = person("e2", "ORG1", {"Acme, Inc.", "the \"firm\""});
  org.category = pii::PiiCategory::org;
  org.label = "Employer";
  org.first_position = 1;
  // No first position is set for Cleo and Dora, so they follow the positioned entities (1, 4, 9)
  // and are ordered by created_at, 10 before 20.
  auto late_old = person("e3", "P2", {"Cleo"});
  late_old.created_at = 10;
  auto late_new = person("e4", "P3", {"Dora"});
  late_new.created_at = 20;
  auto blank = person("e5", "P4", {"Eve"});
  // A label of spaces counts as none, so the line shows the code P4, while "Employer" takes the
  // place of ORG1.
  blank.label = "  ";
  blank.first_position = 9;
  const auto pii = registry({late_new, anna, late_old, org, blank,
                             person("e6", "P9", {"Finn"}, pii::EntityStatus::suggested)});
  // P1 has three mentions: "Anna Berg" in the first row, "Anna" and "Anna Berg" in the second. The
  // "Anna" inside a full name is not counted again. Finn is merely suggested and gets no line.
  const auto rows = segments({"Anna Berg works at Acme, Inc.", "Anna and Dora; Anna Berg", "Finn"});

  EXPECT_EQ(ex::code_table_text(Mode::codes, pii, rows),
            "Code,Category,Mentions\n"
            "Employer,org,1\n"
            "P1,person,3\n"
            "P4,person,0\n"
            "P2,person,0\n"
            "P3,person,1\n");
  EXPECT_EQ(ex::code_table_text(Mode::full, pii, rows),
            "Code,Category,Mentions,Original,Also written as\n"
            "Employer,org,1,\"Acme, Inc.\",\"the \"\"firm\"\"\"\n"
            "P1,person,3,Anna Berg,Anna\n"
            "P4,person,0,Eve,\n"
            "P2,person,0,Cleo,\n"
            "P3,person,1,Dora,\n");
}

TEST(CodeTable, DueOnlyWhenAskedAndSomethingIsCoded) {
  const auto rows = segments({"Anna"});
  const auto suggested_only = registry({person("e1", "P1", {"Anna"}, pii::EntityStatus::suggested)});
  const auto coded = registry({person("e1", "P1", {"Anna"})});

  // A suggested entity does not make the table due, even though its name occurs in the text.
  EXPECT_EQ(ex::code_table_text(Mode::codes, suggested_only, rows), std::nullopt);
  EXPECT_EQ(ex::code_table_text(Mode::none, coded, rows), std::nullopt);
  EXPECT_EQ(ex::code_table_text(Mode::codes, ex::ExportPii{}, rows), std::nullopt);
  EXPECT_EQ(ex::code_table_text(Mode::codes, coded, rows), "Code,Category,Mentions\nP1,person,1\n");
}

}  // namespace
