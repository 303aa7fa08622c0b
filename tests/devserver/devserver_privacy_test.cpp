// Coded and blocked exports through the development server's command route, for a job imported there
// that kept its default name, the file's name ("Interview Anna Berg.wav"): in all nine formats no file
// name, title, header or body gives the registered name away, in any case and however it is written
// (a soft hyphen inside it included). Each file is read by its format's own reader.
#include <httplib.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devserver_process.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"
#include "util/process.hpp"

namespace talvora_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every text the reader of each format can get at.
constexpr const char* kCsvDump =
    "import csv,sys\nfor row in csv.reader(open(sys.argv[1], encoding='utf-8-sig')): print('|'.join(row))";
constexpr const char* kJsonDump = "import json,sys\nprint(json.dumps(json.load(open(sys.argv[1])), ensure_ascii=False))";
constexpr const char* kDocxDump = R"(
import docx, sys, zipfile
d = docx.Document(sys.argv[1])
print(d.core_properties.title or '')
for s in d.sections:
    for p in s.header.paragraphs + s.footer.paragraphs: print(p.text)
for p in d.paragraphs: print(p.text)
for t in d.tables:
    for r in t.rows: print('|'.join(c.text for c in r.cells))
with zipfile.ZipFile(sys.argv[1]) as z:
    for n in z.namelist(): print(n, z.read(n).decode('utf-8', 'replace'))
)";

void sql(const fs::path& db_path, const std::string& statement, const std::vector<std::string>& params) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  for (std::size_t i = 0; i < params.size(); ++i) {
    sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

struct Output {
  bool ok = false;
  std::string out;
};

Output run_reader(const std::string& program, std::vector<std::string> args) {
  namespace util = talvora_offline_lib::util;
  auto r = util::run({.program = program, .args = std::move(args)}, {.capture_stdout = true, .capture_stderr = true});
  if (!r) return {false, r.error()};
  return {r->status.success(), r->stdout_data + r->stderr_data};
}

// The text as a reader finds a name in it: invisible format characters taken out, ASCII lower-cased.
std::string searchable(std::string text) {
  for (const std::string_view invisible : {"\u00AD", "\u200B", "\u200C", "\u200D", "\u2060", "\uFEFF"}) {
    for (std::size_t at = text.find(invisible); at != std::string::npos; at = text.find(invisible, at)) {
      text.erase(at, invisible.size());
    }
  }
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// What each reader makes of the file, and the file's bytes where they are text.
std::string judged(const fs::path& file, const std::string& format) {
  Output read;
  if (format == "csv" || format == "nvivo_csv") {
    read = run_reader("/usr/bin/python3", {"-c", kCsvDump, file.string()});
  } else if (format == "json") {
    read = run_reader("/usr/bin/python3", {"-c", kJsonDump, file.string()});
  } else if (format == "docx" || format == "maxqda_docx") {
    read = run_reader("/usr/bin/python3", {"-c", kDocxDump, file.string()});
  } else if (format == "pdf") {
    read = run_reader("pdftotext", {file.string(), "-"});
    const Output info = run_reader("pdfinfo", {file.string()});
    EXPECT_TRUE(info.ok) << info.out;
    read.out += info.out;
  } else if (format == "srt" || format == "vtt") {
    read = run_reader("ffprobe", {"-v", "error", "-show_entries", "packet=pts", "-of", "csv=p=0", file.string()});
    EXPECT_NE(read.out.find('\n'), std::string::npos) << format << ": no cue read";
  } else {
    read.ok = true;
  }
  EXPECT_TRUE(read.ok) << format << ": " << read.out;
  if (format != "pdf" && format != "docx" && format != "maxqda_docx") read.out += read_file(file);
  return read.out;
}

TEST(DevServerPrivacy, DefaultNamedJobExportsKeepNoRegisteredName) {
  TempDir dir;
  const fs::path ui = dir / "ui";
  const fs::path data = dir / "data";
  fs::create_directories(ui);
  write_file(ui / "index.html", "<!doctype html><title>page</title>");
  // The server is no test executable: the known leaks of the font library that lays out the PDF
  // are suppressed for it here, so its exit status tells about our own leaks only.
  write_file(dir / "lsan.supp", "leak:libfontconfig.so\nleak:libonnxruntime.so\n");
  std::optional<EnvGuard> env(std::in_place);
  env->set("LSAN_OPTIONS", "suppressions=" + (dir / "lsan.supp").string() + ":print_suppressions=0");
  // No speech model: the imported job stops at once, and its transcript is written below.
  env->set("TALVORA_MODELS_DIR", (dir / "models").string());
  DevServerProcess server({"--port", "0", "--data-dir", data.string(), "--ui-dir", ui.string()});
  env.reset();
  ASSERT_TRUE(server.ready());

  httplib::Client client("127.0.0.1", server.port());
  const httplib::Headers auth{{"Authorization", "Bearer " + server.token()}};
  const auto invoke = [&](const std::string& command, const Json& args) {
    auto res = client.Post("/invoke/" + command, auth, args.dump(), "application/json");
    EXPECT_TRUE(res) << command;
    if (!res) return Json();
    EXPECT_EQ(res->status, 200) << command << ": " << res->body;
    return Json::parse(res->body, nullptr, false);
  };

  // Imported without a name, the job is named after its file, extension included.
  const fs::path media = dir / "Interview Anna Berg.wav";
  fs::copy_file(deps_dir() / "samples" / "jfk.wav", media);
  const Json enqueued = invoke("enqueue_job", {{"request",
                                                {{"path", media.string()},
                                                 {"model_id", "whisper-small"},
                                                 {"language", "en"},
                                                 {"parallel", false}}}});
  ASSERT_TRUE(enqueued.is_string()) << enqueued.dump();
  const std::string job_id = enqueued.get<std::string>();
  Json job;
  for (int i = 0; i < 600; ++i) {
    job = invoke("get_job", {{"jobId", job_id}})["job"];
    if (job.is_object() && job.value("status", "") == "error") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(job.value("status", ""), "error") << job.dump();
  ASSERT_EQ(job["name"], "Interview Anna Berg.wav");

  const fs::path db = data / "library.sqlite3";
  sql(db, "UPDATE jobs SET status = 'done', error_message = NULL WHERE id = ?1", {job_id});
  sql(db,
      "INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, words_json) VALUES "
      "(?1, 0, 0.0, 3.0, 'SPEAKER_00', 'Hello, I am Anna Berg.', ?2), "
      "(?1, 1, 4.0, 7.5, 'SPEAKER_01', 'Thank you, An\u00ADna Berg. ANNA BERG''s file is here.', '[]')",
      {job_id, R"([{"word":"Hello,","start":0.0,"end":0.4,"confidence":0.9},{"word":"I","start":0.5,"end":0.6,"confidence":0.9},)"
             R"({"word":"am","start":0.6,"end":0.8,"confidence":0.9},{"word":"Anna","start":0.9,"end":1.3,"confidence":0.9},)"
             R"({"word":"Berg.","start":1.3,"end":1.8,"confidence":0.9}])"});
  sql(db,
      "INSERT INTO speakers (job_id, speaker_key, display_name) VALUES (?1, 'SPEAKER_00', 'Anna Berg'), "
      "(?1, 'SPEAKER_01', 'Host')",
      {job_id});
  invoke("add_pii_entity", {{"request", {{"job_id", job_id}, {"category", "PERSON"}, {"text", "Anna Berg"}}}});

  for (const std::string mode : {"coded", "blocked"}) {
    for (const std::string format :
         {"txt", "srt", "vtt", "csv", "json", "docx", "pdf", "maxqda_docx", "nvivo_csv"}) {
      SCOPED_TRACE(mode + " " + format);
      const fs::path out = dir / "exports" / mode / format;
      const Json answer = invoke("export_job", {{"request",
                                                 {{"job_id", job_id},
                                                  {"format", format},
                                                  {"options", {{"privacy", mode}}},
                                                  {"dest_dir", out.string()}}}});
      ASSERT_TRUE(answer.contains("path")) << answer.dump();
      const fs::path file = answer["path"].get<std::string>();
      const std::string name = searchable(file.filename().string());
      EXPECT_EQ(name.find("anna"), std::string::npos) << name;
      EXPECT_EQ(name.find("berg"), std::string::npos) << name;
      EXPECT_NE(name.find(mode == "coded" ? "interview p1" : "interview "), std::string::npos) << name;
      const std::string text = judged(file, format);
      ASSERT_FALSE(text.empty());
      const std::string seen = searchable(text);
      EXPECT_EQ(seen.find("anna"), std::string::npos) << text;
      EXPECT_EQ(seen.find("berg"), std::string::npos) << text;
      EXPECT_NE(text.find(mode == "coded" ? "P1" : "\u2588\u2588"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
}  // namespace talvora_test
