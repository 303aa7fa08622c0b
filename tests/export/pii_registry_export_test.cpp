// Coded and blocked exports of a job whose personal-data registry was built through the commands,
// in every format, read back by the formats' own tools (Python's csv and json, python-docx and the
// raw parts of the package, ffmpeg for subtitles, pdftotext and pdfinfo): the codes, labels and
// blocks stand where the registry says, and no clear name survives in texts, word timings, speaker
// labels, titles or file names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "app/app_state.hpp"
#include "db/db_state.hpp"
#include "db/segments.hpp"
#include "export/judges.hpp"
#include "support/app_harness.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using export_test::run_judge;

// Every text a reader of the file can get at, one judge per format.
constexpr const char* kCsvDump = "import csv,sys\nfor row in csv.reader(open(sys.argv[1], encoding='utf-8-sig')): print('|'.join(row))";
constexpr const char* kJsonDump = "import json,sys\nprint(json.dumps(json.load(open(sys.argv[1])), ensure_ascii=False))";
constexpr const char* kDocxDump = R"(
import docx, sys, zipfile
d = docx.Document(sys.argv[1])
print(d.core_properties.title or '')
for p in d.paragraphs: print(p.text)
for t in d.tables:
    for r in t.rows:
        print('|'.join(c.text for c in r.cells))
with zipfile.ZipFile(sys.argv[1]) as z:
    for n in z.namelist(): print(z.read(n).decode('utf-8', 'replace'))
)";

class PiiRegistryExport : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
    exec("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
         "created_at, updated_at) VALUES ('j', 'Interview Anna Berg', '/media/a.wav', 'en', 1, 2, 'whisper-small', "
         "'done', 1000, 1000)");
    std::vector<tl::db::Segment> segments(2);
    segments[0] = {"SPEAKER_00", "Hello, I am Anna Berg from Acme.",
                   {{"Hello,", 0.0, 0.4, 0.9}, {"I", 0.5, 0.6, 0.9}, {"am", 0.6, 0.8, 0.9}, {"Anna", 0.9, 1.2, 0.9},
                    {"Berg", 1.2, 1.5, 0.9}, {"from", 1.6, 1.8, 0.9}, {"Acme.", 1.9, 2.3, 0.9}},
                   "mixed", 0.0, 2.5};
    segments[1] = {"SPEAKER_01", "Thanks Anna, and Anna's team at Acme.",
                   {{"Thanks", 3.0, 3.3, 0.9}, {"Anna,", 3.4, 3.7, 0.9}, {"and", 3.8, 3.9, 0.9},
                    {"Anna's", 4.0, 4.4, 0.9}, {"team", 4.5, 4.7, 0.9}, {"at", 4.8, 4.9, 0.9}, {"Acme.", 5.0, 5.4, 0.9}},
                   "mixed", 3.0, 5.5};
    auto r = app_->state().db->with([&](tl::db::Conn& c) { return tl::db::write_segments(c, "j", segments); });
    ASSERT_TRUE(r) << r.error();
    exec("INSERT INTO speakers (job_id, speaker_key, display_name, color) VALUES "
         "('j', 'SPEAKER_00', 'Anna Berg', NULL), ('j', 'SPEAKER_01', 'Host', NULL)");
    const auto req = [](Json fields) {
      fields["job_id"] = "j";
      return Json{{"request", fields}};
    };
    ok("add_pii_entity", req({{"category", "PERSON"}, {"text", "Anna Berg"}}));
    ok("add_pii_variant", req({{"entity_id", "person-1"}, {"text", "Anna"}}));
    ok("add_pii_entity", req({{"category", "ORG"}, {"text", "Acme"}}));
    ok("update_pii_entity", req({{"entity_id", "org-1"}, {"label", "Firm A"}}));
  }

  // The file's content as its reader sees it.
  std::string judged(const fs::path& file, const std::string& format) {
    export_test::JudgeOutput out;
    if (format == "csv" || format == "nvivo_csv") {
      out = run_judge("/usr/bin/python3", {"-c", kCsvDump, file.string()});
    } else if (format == "json") {
      out = run_judge("/usr/bin/python3", {"-c", kJsonDump, file.string()});
    } else if (format == "docx" || format == "maxqda_docx") {
      out = run_judge("/usr/bin/python3", {"-c", kDocxDump, file.string()});
    } else if (format == "pdf") {
      out = run_judge("pdftotext", {file.string(), "-"});
      const auto info = run_judge("pdfinfo", {file.string()});
      EXPECT_TRUE(info.ok) << info.err;
      out.out += info.out;
    } else if (format == "srt" || format == "vtt") {
      out = run_judge("ffmpeg", {"-v", "error", "-i", file.string(), "-f", "srt", "-"});
    } else {
      out.ok = true;
      out.out = *tl::util::read_file(file);
    }
    EXPECT_TRUE(out.ok) << format << ": " << out.err;
    return out.out;
  }
};

TEST_F(PiiRegistryExport, CodedAndBlockedFilesShowNoClearName) {
  const struct {
    const char* privacy;
    const char* person;  // what stands for Anna Berg and Anna
    const char* org;     // what stands for Acme (its label)
  } modes[] = {
      {"coded", "P1", "Firm A"},
      {"blocked", "\u2588\u2588", "\u2588\u2588\u2588\u2588\u2588\u2588"},
  };
  for (const auto& mode : modes) {
    for (const char* format : {"txt", "srt", "vtt", "csv", "json", "docx", "pdf", "maxqda_docx", "nvivo_csv"}) {
      const fs::path out = dir_.path() / mode.privacy / format;
      const Json answer = ok("export_job", {{"request",
                                             {{"job_id", "j"},
                                              {"format", format},
                                              {"options", {{"privacy", mode.privacy}}},
                                              {"dest_dir", out.string()}}}});
      const fs::path file = answer["path"].get<std::string>();
      const std::string what = std::string(mode.privacy) + " " + format;
      EXPECT_EQ(file.filename().string().find("Anna"), std::string::npos) << what;
      const std::string text = judged(file, format);
      ASSERT_FALSE(text.empty()) << what;
      EXPECT_EQ(text.find("Anna"), std::string::npos) << what << "\n" << text;
      EXPECT_EQ(text.find("Berg"), std::string::npos) << what << "\n" << text;
      EXPECT_EQ(text.find("Acme"), std::string::npos) << what << "\n" << text;
      EXPECT_NE(text.find(mode.person), std::string::npos) << what << "\n" << text;
      EXPECT_NE(text.find(mode.org), std::string::npos) << what << "\n" << text;
    }
  }
}

// The word timings carry the code over the time of the words it replaced, and the possessive
// ending stays after it; the original mode leaves everything as spoken.
TEST_F(PiiRegistryExport, WordTimingsAndOriginalMode) {
  const fs::path out = dir_.path() / "json";
  const Json answer = ok("export_job", {{"request", {{"job_id", "j"}, {"format", "json"}, {"dest_dir", out.string()}}}});
  const auto doc = nlohmann::json::parse(*tl::util::read_file(answer["path"].get<std::string>()));
  const std::string dump = doc.dump();
  EXPECT_NE(dump.find("Thanks P1, and P1's team at Firm A."), std::string::npos) << dump;
  bool widened = false;
  for (const auto& segment : doc["segments"]) {
    for (const auto& w : segment.value("words", nlohmann::json::array())) {
      const std::string word = w.value("word", w.value("text", ""));
      if (word == "P1" && w.value("start", 0.0) == 0.9 && w.value("end", 0.0) == 1.5) widened = true;
    }
  }
  EXPECT_TRUE(widened) << dump;

  const std::string original = ok("export_job_text", {{"request", {{"job_id", "j"}, {"options", {{"privacy", "original"}}}}}});
  EXPECT_NE(original.find("Anna Berg: Hello, I am Anna Berg from Acme."), std::string::npos) << original;
}

// The plain and the anonymised copy of one job in one folder are two files: neither replaces
// the other, and the code table goes with the copy it belongs to.
TEST_F(PiiRegistryExport, TheAnonymisedCopyHasANameOfItsOwn) {
  const fs::path out = dir_.path() / "both";
  const auto export_as = [&](const char* privacy, const char* table) {
    return fs::path(ok("export_job", {{"request",
                                       {{"job_id", "j"},
                                        {"format", "txt"},
                                        {"options", {{"privacy", privacy}, {"codeTable", table}}},
                                        {"dest_dir", out.string()}}}})["path"]
                        .get<std::string>());
  };
  const fs::path plain = export_as("original", "none");
  const fs::path coded = export_as("coded", "codes");
  const fs::path again = export_as("coded", "codes");
  EXPECT_NE(plain, coded);
  EXPECT_EQ(coded.filename().string().find(" (anonymised)"), coded.stem().string().size() - 13) << coded;
  EXPECT_NE(again, coded);
  EXPECT_NE(judged(plain, "txt").find("Anna Berg"), std::string::npos);
  EXPECT_EQ(judged(coded, "txt").find("Anna"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(out / (coded.stem().string() + "_code-table.csv")));
  EXPECT_TRUE(fs::is_regular_file(out / (again.stem().string() + "_code-table.csv")));
}

}  // namespace
