// The chat answer's Word document, judged by python-docx (Debian's /usr/bin/python3), and the
// export command's file naming.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/app_state.hpp"
#include "chat/docx_export.hpp"
#include "support/app_harness.hpp"
#include "support/test_support.hpp"

namespace {

namespace chat = talvora_offline_lib::chat;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every body element of the document as python-docx reads it: paragraphs with their left indent
// and runs (text, bold, italic, size in half-points, ASCII font), tables as rows of cell texts with
// the bold flag of each cell's first run.
constexpr const char* kJudge = R"PY(
import docx, json, sys
from docx.table import Table
from docx.text.paragraph import Paragraph
d = docx.Document(sys.argv[1])
out = []
for el in d.element.body.iterchildren():
    tag = el.tag.split('}')[1]
    if tag == 'p':
        p = Paragraph(el, d)
        ind = p.paragraph_format.left_indent
        out.append({'p': p.text, 'indent': ind.twips if ind is not None else 0,
                    'runs': [[r.text, bool(r.bold), bool(r.italic), r.font.size.pt * 2 if r.font.size else 0,
                              r.font.name or ''] for r in p.runs]})
    elif tag == 'tbl':
        t = Table(el, d)
        out.append({'table': [[[c.text, bool(c.paragraphs[0].runs and c.paragraphs[0].runs[0].bold)]
                               for c in row.cells] for row in t.rows]})
print(json.dumps(out))
)PY";

// Writes the script beside the document, runs it and parses what it prints. Both paths go into the
// shell command in single quotes, so neither may contain one. A failed popen gives a null value,
// which the callers' size or type checks then report.
Json judge(const fs::path& docx) {
  const fs::path script = docx.parent_path() / "judge.py";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before python3 opens it.
  std::ofstream(script) << kJudge;
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + docx.string() + "'";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return Json();
  char buf[4096];
  // Reads until end of output before pclose, so the child is never left blocked on a full pipe or
  // cut off while printing.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(f), 0) << out;
  // With exceptions off, output that is not JSON becomes a discarded value instead of a throw, and
  // the test fails at its own checks.
  return Json::parse(out, nullptr, false);
}

// Each test gets an app of its own over dir_, with background tasks off. The job id in request()
// holds a slash, which the default export folder has to replace, and the redaction test stores its
// job under the same id so that its rows apply to the request.
class ChatDocx : public talvora_test::CommandHarness {
 protected:
  void SetUp() override { ASSERT_TRUE(start_app({.data_dir = dir_.path(), .start_background_tasks = false})); }
  Json request(const std::string& name, const std::string& question, const std::string& answer) {
    return {{"request",
             {{"job_id", "job/1"}, {"job_name", name}, {"question", question}, {"answer_markdown", answer}}}};
  }
};

// The layout, and a question whose line feeds stay line breaks of its paragraph.
TEST_F(ChatDocx, LayoutAndQuestionLineBreaks) {
  // The question mixes outer spaces, a bare line feed and a carriage return with line feed. The
  // outer spaces go, and each kind of line end becomes one break.
  const Json out = ok("export_chat_to_docx", request("a/b:c", "  First line\nsecond line\r\nthird  ", ""));
  const fs::path path = out["path"].get<std::string>();
  // The slash in "job/1" turns into an underscore, so the id makes one folder and not two nested
  // ones.
  EXPECT_EQ(path.parent_path(), dir_.path() / "exports" / "job_1");
  EXPECT_TRUE(path.filename().string().starts_with("a_b_c-chat-")) << path;
  EXPECT_EQ(path.extension(), ".docx");
  const Json doc = judge(path);
  // The five are the title, the "Question" heading, the question, an empty paragraph and the
  // "Answer" heading. The Markdown test skips the same five before it compares.
  ASSERT_EQ(doc.size(), 5U) << doc.dump();  // an empty answer adds nothing
  // Only the file name is cleaned: the title keeps "a/b:c" as given. Sizes are in half-points, so
  // 36 is 18 pt, and the empty font name means the run sets none.
  EXPECT_EQ(doc[0]["runs"][0], Json::array({"Chat \u2014 a/b:c", true, false, 36, ""}));
  EXPECT_EQ(doc[1]["runs"][0], Json::array({"Question", true, false, 24, ""}));
  EXPECT_EQ(doc[2]["p"], "First line\nsecond line\nthird");
  EXPECT_EQ(doc[3]["p"], "");
  EXPECT_EQ(doc[4]["p"], "Answer");
}

// Two exports of one transcript in the same second get two files.
TEST_F(ChatDocx, SameSecondExportsDoNotOverwriteEachOther) {
  const fs::path folder = dir_.path() / "same";
  fs::create_directories(folder);
  const fs::path wanted = folder / "Talk-chat-20260101-120000.docx";
  // Calling the writer directly with a fixed path makes the name clash certain, whatever the clock
  // does between the two calls.
  const auto a = chat::chat_docx_writer(wanted, "Talk", "Q", "first");
  const auto b = chat::chat_docx_writer(wanted, "Talk", "Q", "second");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, wanted);
  EXPECT_EQ(b->filename(), "Talk-chat-20260101-120000 (2).docx");
  // The answer is one line, so it is the last paragraph. Reading the first file after the second
  // was written shows that it kept its own text.
  EXPECT_EQ(judge(*a).back()["p"], "first");
  EXPECT_EQ(judge(*b).back()["p"], "second");

  // A blank job name falls back to "transcript" in the file name. The chosen folder does not exist
  // yet, so the export has to create both levels, and it adds no job folder below them.
  Json r = request("  ", "Q", "one");
  r["request"]["dest_dir"] = (dir_.path() / "chosen" / "deeper").string();
  const fs::path first = ok("export_chat_to_docx", r)["path"].get<std::string>();
  r["request"]["answer_markdown"] = "two";
  const fs::path second = ok("export_chat_to_docx", r)["path"].get<std::string>();
  // Holds whether or not the second changes between the exports: either the time in the name
  // differs or the later one gets a number.
  EXPECT_NE(first, second);
  EXPECT_EQ(first.parent_path(), dir_.path() / "chosen" / "deeper");
  EXPECT_TRUE(first.filename().string().starts_with("transcript-chat-"));
  EXPECT_EQ(judge(first).back()["p"], "one");
  EXPECT_EQ(judge(second).back()["p"], "two");

  // Removes the key from a request that has just worked, so the error can only come from the
  // missing field; an empty question would be a different case.
  r["request"].erase("question");
  EXPECT_NE(error("export_chat_to_docx", r).find("missing field `question`"), std::string::npos);
}

// A caller-named folder must be absolute: a relative one is never resolved against the working
// folder.
TEST_F(ChatDocx, RefusesARelativeFolder) {
  Json r = request("Talk", "Q", "A");
  r["request"]["dest_dir"] = "relative/out";
  {
    talvora_test::InWorkingFolder here(dir_.path());
    EXPECT_EQ(error("export_chat_to_docx", r), "export folder must be an absolute path: relative/out");
  }
  // dir_ was the working folder during the call, so a folder made from the relative path would
  // show up here.
  EXPECT_FALSE(fs::exists(dir_.path() / "relative"));
}

// The answer's Markdown as paragraphs, runs and tables.
TEST_F(ChatDocx, MarkdownBecomesDirectFormatting) {
  // Covers edge cases next to the plain forms: italic nested in bold, a list that starts at 3, a
  // quote inside a quote, blank lines within and at the end of a code block, and inline HTML.
  const std::string md =
      "# Title\n\n###### Small\n\n**bold *both***\n\n"
      "- one\n- two\n  1. inner\n\n"
      "3. three\n4. four\n\n"
      "> quoted\n> > deeper\n\nafter\n\n"
      "```\ncode 1\n\ncode 2\n\n\n```\n\n"
      "| h1 | h2 |\n|:--|--:|\n| a | `b` |\n\n"
      "---\n\n"
      "x <b>tag</b> y\n\n"
      "- [ ] task\n";
  const fs::path path = ok("export_chat_to_docx", request("J", "Q", md))["path"].get<std::string>();
  const nlohmann::json doc = judge(path);
  // Must stop the test here, because stepping five elements into a value that is not an array is
  // invalid.
  ASSERT_TRUE(doc.is_array()) << doc.dump();
  const nlohmann::json body(doc.begin() + 5, doc.end());
  // Indents grow by 360 twips a level, so the list inside a list and the inner quote stand at 720.
  // A size of 0 means the run sets none. The blank line between the code lines stays as an empty
  // paragraph while those at the end of the block are dropped, an empty paragraph follows the
  // table, and the HTML tags vanish but leave their text as a run.
  const nlohmann::json expected = nlohmann::json::parse(R"([
    {"p": "Title", "indent": 0, "runs": [["Title", true, false, 36, ""]]},
    {"p": "Small", "indent": 0, "runs": [["Small", true, false, 22, ""]]},
    {"p": "bold both", "indent": 0, "runs": [["bold ", true, false, 0, ""], ["both", true, true, 0, ""]]},
    {"p": "\u2022 one", "indent": 360, "runs": [["\u2022 ", false, false, 0, ""], ["one", false, false, 0, ""]]},
    {"p": "\u2022 two", "indent": 360, "runs": [["\u2022 ", false, false, 0, ""], ["two", false, false, 0, ""]]},
    {"p": "1. inner", "indent": 720, "runs": [["1. ", false, false, 0, ""], ["inner", false, false, 0, ""]]},
    {"p": "3. three", "indent": 360, "runs": [["3. ", false, false, 0, ""], ["three", false, false, 0, ""]]},
    {"p": "4. four", "indent": 360, "runs": [["4. ", false, false, 0, ""], ["four", false, false, 0, ""]]},
    {"p": "quoted", "indent": 360, "runs": [["quoted", false, true, 0, ""]]},
    {"p": "deeper", "indent": 720, "runs": [["deeper", false, true, 0, ""]]},
    {"p": "after", "indent": 0, "runs": [["after", false, false, 0, ""]]},
    {"p": "code 1", "indent": 360, "runs": [["code 1", false, false, 20, "Menlo"]]},
    {"p": "", "indent": 360, "runs": [["", false, false, 20, "Menlo"]]},
    {"p": "code 2", "indent": 360, "runs": [["code 2", false, false, 20, "Menlo"]]},
    {"table": [[["h1", true], ["h2", true]], [["a", false], ["b", false]]]},
    {"p": "", "indent": 0, "runs": []},
    {"p": "\u2014\u2014\u2014\u2014\u2014\u2014\u2014\u2014\u2014\u2014\u2014", "indent": 0,
     "runs": [["\u2014\u2014\u2014\u2014\u2014\u2014\u2014\u2014\u2014\u2014\u2014", false, false, 0, ""]]},
    {"p": "x tag y", "indent": 0, "runs": [["x ", false, false, 0, ""], ["tag", false, false, 0, ""],
                                           [" y", false, false, 0, ""]]},
    {"p": "\u2022 [ ] task", "indent": 360}
  ])");
  // A missing or extra paragraph stops here with the whole body printed; the loop below would
  // otherwise read past the end or report every later index.
  ASSERT_EQ(body.size(), expected.size()) << body.dump(1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].contains("runs") || expected[i].contains("table")) {
      EXPECT_EQ(body[i], expected[i]) << i;
    } else {  // the text alone: how the parser cuts literal brackets into runs is its own business
      EXPECT_EQ(body[i]["p"], expected[i]["p"]) << i;
      EXPECT_EQ(body[i]["indent"], expected[i]["indent"]) << i;
    }
  }
}

}  // namespace

namespace {

// An answer that quotes the transcript keeps what the job's confirmed redactions hide hidden, in
// the document and its name, whatever the case of the quote; a confirmed redaction that no longer
// lines up with its segment refuses the document rather than write it in clear.
TEST_F(ChatDocx, WhatConfirmedRedactionsHideStaysHidden) {
  // The id has to equal the job_id that request() sends, or the export would not find these
  // redactions.
  exec("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
       "created_at, updated_at) VALUES ('job/1', 'Call', '/media/c.wav', 'en', 0, 1, 'm', 'done', 1, 1)");
  exec("INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES "
       "('job/1', 0, 0, 5, 'SPEAKER_00', 'Write to anna@example.com or call 555 0132.')");
  // Offsets count from 0 with the end left out, while SQL's substr counts from 1. "Write to " is 9
  // characters and the address 16, giving 9 to 25 and substr(text, 10, 16).
  exec("INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, "
       "user_confirmed, covered_text) SELECT 'job/1', id, 9, 25, 0, 0, 'email', 1, substr(text, 10, 16) FROM segments");
  // By the same count the number starts at 34 and is 8 characters long, so it ends at 42.
  exec("INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, "
       "user_confirmed, covered_text) SELECT 'job/1', id, 34, 42, 0, 0, 'phone', 1, substr(text, 35, 8) FROM segments");
  // The hidden texts come in by each route: the number in the job name, the address in the
  // question, and in the answer a bold upper-case quote, plain text and a table cell.
  const fs::path path =
      ok("export_chat_to_docx", request("Call 555 0132", "How do I reach anna@example.com?",
                                        "Write to **ANNA@EXAMPLE.COM** or call 555 0132.\n\n| who | phone |\n|--|--|\n| "
                                        "Anna | 555 0132 |\n"))["path"]
          .get<std::string>();
  // Looks at the file name alone, since the folders above it are not made from the job name.
  EXPECT_EQ(path.filename().string().find("555"), std::string::npos) << path;
  const std::string text = judge(path).dump();
  // Searches for fragments in both cases, so a partly hidden value fails too. "anna@" keeps its
  // sign because the bare name "Anna" in the table is not redacted and may stay.
  for (const char* hidden : {"anna@", "ANNA@", "example", "EXAMPLE", "555", "0132"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in " << text;
  }
  // The placeholder names the entity type of the redaction, so the two kinds stay distinguishable.
  EXPECT_NE(text.find("[REDACTED email]"), std::string::npos) << text;
  EXPECT_NE(text.find("[REDACTED phone]"), std::string::npos) << text;

  // A write past the edit path leaves the rows over other characters.
  exec("UPDATE segments SET text = 'Yesterday ' || text");
  // "Yesterday " shifts the text by 10 characters, so 9 to 25 now covers " Write to anna@e" while
  // covered_text still holds the full address. That mismatch is what the export must notice.
  const fs::path folder = dir_.path() / "refused";
  Json r = request("Call", "Q", "Write to anna@example.com");
  r["request"]["dest_dir"] = folder.string();
  EXPECT_NE(error("export_chat_to_docx", r).find("a confirmed redaction no longer lines up"), std::string::npos);
  // Refusing before or after the folder is created both pass; what counts is that no file is left
  // in it.
  EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
}

}  // namespace
