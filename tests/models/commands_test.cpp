/*
 * Runs the model commands through a headless application and compares their JSON answers, error
 * texts and events with the files in a temporary models folder. The fixture starts a fresh
 * application for each of its tests, which then place files, call commands by name and read the
 * answer or the drained events. Downloads meet a closed port, a loopback server whose certificate
 * is rejected, or a server that stays silent, so they end in an error unless the file is already
 * there. The order of a download with several files is tested apart from the application, with a
 * lambda as the fetch step, and the free space command starts an application of its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/event_sink.hpp"
#include "models/catalog.hpp"
#include "models/commands.hpp"
#include "models/free_space.hpp"
#include "models/https_server.hpp"
#include "platform/fake/fake_system_probe.hpp"
#include "startup/headless.hpp"
#include "support/dispatched_answers.hpp"
#include "support/env_guard.hpp"
#include "support/silent_server.hpp"
#include "support/test_support.hpp"

namespace tl = talvora_offline_lib;
namespace models = talvora_offline_lib::models;
using talvora_test::TempDir;
using talvora_test::write_file;
using Json = nlohmann::ordered_json;

namespace {

// googletest builds a new fixture object for each test, so the folder, the probe and the
// application with its settings are not carried from one test to the next.
class ModelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value left in the shell would move the models folder away from models() or change the
    // download server, so both are cleared before the application starts.
    env_.unset("TALVORA_MODELS_DIR");
    env_.unset("TALVORA_MODEL_BASE_URL");
    auto started = tl::startup::headless_start(
        {.data_dir = tmp_.path() / "data", .system_probe = probe_, .start_background_tasks = false});
    ASSERT_TRUE(started) << started.error();
    app_.emplace(std::move(*started));
    // Drains whatever the start emitted. Later take() calls then see only the events of the
    // commands under test, which the checks for an empty list rely on.
    app_->events().take();
  }

  // A failed call marks the test as failed but does not stop it, since ASSERT macros cannot be
  // used in a function that returns a value. The caller then gets a null Json.
  Json ok(std::string_view name, std::string_view payload = "{}") {
    auto r = app_->call(name, payload);
    EXPECT_TRUE(r) << name << ": " << r.error().dump();
    return r.value_or(Json());
  }
  // The error must be a JSON string: get<std::string> throws on any other type. A call that
  // succeeds by mistake gives an empty text.
  std::string failure(std::string_view name, std::string_view payload = "{}") {
    auto r = app_->call(name, payload);
    EXPECT_FALSE(r) << name;
    return r ? std::string() : r.error().get<std::string>();
  }
  // This is the default folder and does not follow TALVORA_MODELS_DIR. The method shares its name
  // with the namespace alias, but a name before :: is looked up only among namespaces and types,
  // so models::catalog() still means the namespace.
  std::filesystem::path models() const { return tmp_.path() / "data" / "models"; }
  // A whisper file gets a header that fits its name, any other file stand-in bytes.
  void place(const char* file, std::optional<std::string> bytes = std::nullopt) {
    std::filesystem::create_directories(models());
    // Leaving bytes out differs from passing "": an empty string writes an empty file. The default
    // "weights" is 7 bytes long, the size that the list test expects. A name that no catalog row
    // has gets these bytes too, even if it looks like a whisper file.
    if (!bytes) {
      bytes = "weights";
      for (const models::ModelEntry& e : models::catalog()) {
        if (e.filename == file && e.id.starts_with("whisper-")) bytes = talvora_test::whisper_header_for(e.id);
      }
    }
    write_file(models() / file, *bytes);
  }
  // Returns a copy, because the rows are often a temporary, as in row(ok("list_models"), ...). An
  // id that is not listed is a test failure and gives a null Json.
  Json row(const Json& rows, std::string_view id) {
    for (const auto& r : rows) {
      if (r["spec"]["id"] == id) return r;
    }
    ADD_FAILURE() << "no row " << id;
    return Json();
  }

  // Members are destroyed in reverse order, so the application goes before the folder it works in,
  // and the environment guard goes last.
  talvora_test::EnvGuard env_;
  TempDir tmp_;
  std::shared_ptr<tl::platform::FakeSystemProbe> probe_ = std::make_shared<tl::platform::FakeSystemProbe>();
  std::optional<tl::startup::HeadlessApp> app_;
};

// Json is the ordered kind, so the names come out in the order they were inserted, and comparing
// the result pins the field order of an answer.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST_F(ModelCommands, ListModelsReportsEveryRowByItsFiles) {
  const Json empty = ok("list_models");
  ASSERT_EQ(empty.size(), 18u);
  EXPECT_EQ(keys(empty[0]), (std::vector<std::string>{"spec", "status", "download_bytes", "files", "folder"}));
  EXPECT_EQ(keys(empty[0]["status"]), (std::vector<std::string>{"state", "path", "size_bytes"}));
  for (std::size_t i = 0; i < empty.size(); ++i) {
    const Json& r = empty[i];
    EXPECT_EQ(r["spec"]["id"], models::catalog()[i].id);
    // Comparing the dumped text shows that a missing model keeps its path and size_bytes keys, as
    // explicit nulls, and that no further key such as "problem" appears.
    EXPECT_EQ(r["status"].dump(), R"({"state":"missing","path":null,"size_bytes":null})");
  }
  EXPECT_EQ(row(empty, "parakeet-ultra")["download_bytes"], 953378324u);
  // A model's row adds up its files, here 106602824 bytes, while the row of a companion such as
  // the decoder counts that file alone.
  EXPECT_EQ(row(empty, "nemotron-3-diarization-int8")["download_bytes"], 4236104u + 102366720u);
  EXPECT_EQ(row(empty, "parakeet-ultra-decoder")["download_bytes"], 72520893u);

  for (const char* f : {"parakeet-ultra-encoder.onnx", "parakeet-ultra-encoder.onnx.data",
                        "parakeet-ultra-decoder.onnx", "parakeet-ultra-tokenizer.json"}) {
    place(f);
  }
  place("ggml-small-q5_1.bin", "");
  Json rows = ok("list_models");
  // Path and size describe the model's first file only: 7 bytes, not the 28 of all four placed
  // files.
  EXPECT_EQ(row(rows, "parakeet-ultra")["status"].dump(),
            Json({{"state", "ready"}, {"path", (models() / "parakeet-ultra-encoder.onnx").string()}, {"size_bytes", 7}})
                .dump());
  EXPECT_EQ(row(rows, "whisper-small")["status"]["state"], "missing") << "an empty file is not a model";

  // Losing one companion makes the whole model missing, together with the companion's own row. The
  // rows of the files still there stay ready.
  std::filesystem::remove(models() / "parakeet-ultra-decoder.onnx");
  rows = ok("list_models");
  EXPECT_EQ(row(rows, "parakeet-ultra")["status"]["state"], "missing");
  EXPECT_EQ(row(rows, "parakeet-ultra-encoder-data")["status"]["state"], "ready");
  EXPECT_EQ(row(rows, "parakeet-ultra-decoder")["status"]["state"], "missing");
  // The model is not ready, but each of its files says whether it itself is there.
  EXPECT_EQ(row(rows, "parakeet-ultra")["files"].dump(),
            Json::parse(R"([{"filename":"parakeet-ultra-encoder.onnx","present":true},
                            {"filename":"parakeet-ultra-encoder.onnx.data","present":true},
                            {"filename":"parakeet-ultra-decoder.onnx","present":false},
                            {"filename":"parakeet-ultra-tokenizer.json","present":true}])")
                .dump());
}

TEST_F(ModelCommands, SpeechModelsFollowTheEngineAndTheInstalledFiles) {
  struct Case {
    const char* name;
    const char* engine;
    std::vector<const char*> files;
    const char* next;
    const char* whisper;
    bool whisper_installed;
    bool parakeet_installed;
  };
  // With nothing installed, the next job names the model of the chosen engine. When parakeet is
  // chosen but incomplete, an installed whisper model takes its place: with only the small file
  // there, next is whisper-small. Three of the four parakeet files count as none. Where small and
  // Turbo are both present, Turbo wins.
  const Case cases[] = {
      {"nothing, whisper", "whisper", {}, "whisper-large-v3-turbo", "whisper-large-v3-turbo", false, false},
      {"nothing, parakeet", "parakeet", {}, "parakeet-ultra", "whisper-large-v3-turbo", false, false},
      {"only small, parakeet missing",
       "parakeet",
       {"ggml-small-q5_1.bin"},
       "whisper-small",
       "whisper-small",
       true,
       false},
      {"three of four parakeet files",
       "parakeet",
       {"ggml-medium-q5_0.bin", "parakeet-ultra-encoder.onnx", "parakeet-ultra-encoder.onnx.data",
        "parakeet-ultra-tokenizer.json"},
       "whisper-medium",
       "whisper-medium",
       true,
       false},
      {"parakeet complete",
       "parakeet",
       {"ggml-medium-q5_0.bin", "parakeet-ultra-encoder.onnx", "parakeet-ultra-encoder.onnx.data",
        "parakeet-ultra-tokenizer.json", "parakeet-ultra-decoder.onnx"},
       "parakeet-ultra",
       "whisper-medium",
       true,
       true},
      {"parakeet complete, whisper chosen",
       "whisper",
       {"ggml-small-q5_1.bin", "ggml-large-v3-turbo-q5_0.bin", "parakeet-ultra-encoder.onnx",
        "parakeet-ultra-encoder.onnx.data", "parakeet-ultra-tokenizer.json", "parakeet-ultra-decoder.onnx"},
       "whisper-large-v3-turbo",
       "whisper-large-v3-turbo",
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the files of the case before, which would otherwise count as installed. place() makes
    // the folder again, but the first two cases place nothing, so their commands start without
    // one.
    std::filesystem::remove_all(models());
    for (const char* f : c.files) place(f);
    // The engine is a setting of the one application that all the cases share, so every case has
    // to set it anew.
    ok("set_asr_engine", Json({{"request", {{"engine", c.engine}}}}).dump());
    const Json list = ok("get_speech_models");
    EXPECT_EQ(keys(list),
              (std::vector<std::string>{"engine", "next_job_model", "parakeet", "whisper", "parakeet_languages",
                                        "parakeet_recommended", "unused_whisper_files"}));
    EXPECT_EQ(list["engine"], c.engine);
    EXPECT_EQ(list["next_job_model"], c.next);
    EXPECT_EQ(list["whisper"]["id"], c.whisper);
    EXPECT_EQ(list["whisper"]["installed"], c.whisper_installed);
    EXPECT_EQ(list["parakeet"].dump(), Json({{"id", "parakeet-ultra"},
                                             {"label", "Vizudavo Vurer (25 European languages)"},
                                             {"download_bytes", 953378324},
                                             {"installed", c.parakeet_installed}})
                                           .dump());
  }
}

TEST_F(ModelCommands, SpeechModelsLanguagesAndRecommendation) {
  // The application shares this probe object, so a change made after the start reaches the next
  // call. The limit is 7168 MiB, or 7516192768 bytes: exactly that much is recommended, and one
  // byte less, further down, is not.
  probe_->total_memory = 7168ull << 20;
  Json list = ok("get_speech_models");
  EXPECT_TRUE(list["parakeet_recommended"].get<bool>());
  const auto languages = list["parakeet_languages"].get<std::vector<std::string>>();
  EXPECT_EQ(languages.size(), 23u);
  // Counts cannot be negative, so a sum of 0 means that neither "el" nor "sv" is in the list.
  EXPECT_EQ(std::count(languages.begin(), languages.end(), "el") + std::count(languages.begin(), languages.end(), "sv"),
            0);
  EXPECT_EQ(languages.front(), "bg");
  EXPECT_EQ(languages.back(), "uk");

  probe_->total_memory = (7168ull << 20) - 1;
  list = ok("get_speech_models");
  EXPECT_FALSE(list["parakeet_recommended"].get<bool>());
}

TEST_F(ModelCommands, DownloadModelRefusalsAndPresentFiles) {
  EXPECT_NE(failure("download_model", R"({"request":{}})").find("missing field `model_id`"), std::string::npos);
  EXPECT_EQ(failure("download_model", R"({"request":{"model_id":"nope"}})"), "unknown model nope");
  // Both requests are refused before anything is announced, so no event may be left behind.
  EXPECT_TRUE(app_->events().take().empty());

  place("silero-vad-v5.onnx", "present");
  const Json out = ok("download_model", R"({"request":{"model_id":"silero-vad"}})");
  // A file that is already there is answered from disk: the 7 bytes of "present", no digest and no
  // time spent. No event follows either, as nothing was downloaded.
  EXPECT_EQ(out.dump(), Json({{"model_id", "silero-vad"},
                              {"path", (models() / "silero-vad-v5.onnx").string()},
                              {"size_bytes", 7},
                              {"sha256", ""},
                              {"wall_ms", 0}})
                            .dump());
  EXPECT_TRUE(app_->events().take().empty());
}

TEST_F(ModelCommands, DownloadModelReachesTheServerAndReportsUnderTheModel) {
  // The loopback server's certificate is not trusted by the application: the command's fetch fails
  // at the TLS handshake, after announcing the download.
  talvora_test::HttpsServer server([](const talvora_test::SeenRequest&) { return talvora_test::ScriptedResponse{}; });
  // The application is already running at this point, so the server address has to be read when
  // the command runs and not at startup.
  env_.set("TALVORA_MODEL_BASE_URL", server.base_url());
  const std::string error = failure("download_model", R"({"request":{"model_id":"silero-vad"}})");
  EXPECT_TRUE(error.starts_with("TLS certificate rejected for " + server.host() + ".")) << error;
  const auto events = app_->events().take();
  // Exactly two events: the log line and a first progress of 0.0, both sent before the handshake
  // fails. The failure itself reaches the caller as the command's error and adds no event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload_json,
            Json({{"event", "log"},
                  {"level", "info"},
                  {"message", "downloading silero-vad from " + server.base_url() + "/silero-vad-v5.onnx"}})
                .dump());
  EXPECT_EQ(events[1].payload_json, R"({"event":"download_progress","model_id":"silero-vad","percent":0.0})");
}

TEST_F(ModelCommands, ADownloadFromAServerThatNeverAnswersEndsAtItsCommandsDeadline) {
  // The server takes the connection and never says a word: the download's own stall limit is a
  // minute, but the body ends with its command, at the (shortened) deadline.
  talvora_test::SilentServer server;
  env_.set("TALVORA_MODEL_BASE_URL", "https://127.0.0.1:" + std::to_string(server.port()));
  auto& table = *app_->state().commands;
  // The cap has to be in place before the call is made, so that the download runs under the
  // one-second deadline.
  table.cap_deadlines(std::chrono::seconds(1));
  talvora_test::DispatchedAnswers answers;
  // The call is answered later, under the tag "download", which the wait below uses to find it.
  answers.invoke(app_->state(), "download", "download_model", Json{{"request", {{"model_id", "silero-vad"}}}});
  // The answer is the table's deadline text or the download's own "cancelled", whichever comes first.
  const auto answer = answers.wait("download");
  ASSERT_TRUE(answer.has_value());
  // Two layers are checked: the optional says that an answer came at all, and the result inside it
  // must be an error.
  EXPECT_FALSE(answer->has_value());
  // The answer alone does not prove that the download stopped, because the table can answer at the
  // deadline while the body still runs. in_flight() reaches 0 once the body has ended. The 20
  // seconds stay below the download's own one-minute limit, so passing shows that the deadline
  // ended it.
  EXPECT_TRUE(talvora_test::eventually([&] { return table.in_flight() == 0; }, std::chrono::seconds(20)))
      << "the download still waits for the server after its command's deadline";
}

TEST_F(ModelCommands, AFilePlacedByHandCountsAsInstalledInEitherModelsFolder) {
  // No server answers: nothing below may need one.
  ::setenv("TALVORA_MODEL_BASE_URL", "https://127.0.0.1:1", 1);
  const std::filesystem::path own = tmp_.path() / "my models";
  // The default folder has to come first: the override is set on the second pass and would
  // otherwise still be in force for the default folder. The second name has a space in it, so
  // paths with spaces are covered too.
  for (const std::filesystem::path& folder : {models(), own}) {
    SCOPED_TRACE(folder.string());
    if (folder == own) ::setenv("TALVORA_MODELS_DIR", own.c_str(), 1);
    std::filesystem::create_directories(folder);
    // A whisper row without a built-in digest: a download of it would need the server's.
    write_file(folder / "ggml-small-q5_1.bin", talvora_test::whisper_header_for("whisper-small"));
    const auto path = (folder / "ggml-small-q5_1.bin").string();

    // 48 bytes is the header alone. With no weights behind it the file still counts as ready, so
    // readiness rests on the header.
    EXPECT_EQ(row(ok("list_models"), "whisper-small")["status"].dump(),
              Json({{"state", "ready"}, {"path", path}, {"size_bytes", 48}}).dump());
    const Json speech = ok("get_speech_models");
    EXPECT_EQ(speech["whisper"]["id"], "whisper-small");
    EXPECT_EQ(speech["whisper"]["installed"], true);
    EXPECT_EQ(ok("download_model", R"({"request":{"model_id":"whisper-small"}})")["path"], path);
    // Removed so that the second pass cannot be satisfied by the file in the first folder.
    std::filesystem::remove(folder / "ggml-small-q5_1.bin");
  }
  ::unsetenv("TALVORA_MODELS_DIR");
  // Covers both passes: a download that was started would have announced itself with a log event.
  EXPECT_TRUE(app_->events().take().empty());
}

// Without a connection a newcomer places the files the failed download names, exactly there, and the
// model is ready; the model list names the same files and the folder.
TEST_F(ModelCommands, AFailedDownloadNamesEveryFileOfTheModelAndTheFolder) {
  ::setenv("TALVORA_MODEL_BASE_URL", "https://127.0.0.1:1", 1);
  // The catalog's order, with the model's own file first. The error text, the file list and
  // not_downloaded_text must all keep it.
  const std::vector<std::string> parakeet = {"parakeet-ultra-encoder.onnx", "parakeet-ultra-encoder.onnx.data",
                                             "parakeet-ultra-decoder.onnx", "parakeet-ultra-tokenizer.json"};
  const std::string named = " under the names parakeet-ultra-encoder.onnx, parakeet-ultra-encoder.onnx.data, "
                            "parakeet-ultra-decoder.onnx and parakeet-ultra-tokenizer.json.";
  const std::string error = failure("download_model", R"({"request":{"model_id":"parakeet-ultra"}})");
  // Only the end of the message is compared, because what comes before it describes the failed
  // connection.
  EXPECT_TRUE(error.ends_with(" To install it by hand, place its files in the models folder (" + models().string() +
                              ")" + named))
      << error;
  // A model of one file keeps the singular sentence.
  EXPECT_TRUE(failure("download_model", R"({"request":{"model_id":"silero-vad"}})")
                  .ends_with("place the file in the models folder (" + models().string() +
                             ") under the name silero-vad-v5.onnx."));

  Json listed = row(ok("list_models"), "parakeet-ultra");
  EXPECT_EQ(listed["folder"], models().string());
  std::vector<std::string> files;
  for (const auto& f : listed["files"]) {
    files.push_back(f["filename"]);
    EXPECT_EQ(f["present"], false);
  }
  EXPECT_EQ(files, parakeet);
  // Called directly, without a command. It takes the folder as an argument and joins the names the
  // same way, with commas and a final "and".
  EXPECT_EQ(models::not_downloaded_text("parakeet-ultra", models()),
            "parakeet-ultra not downloaded (expected in " + models().string() +
                ": parakeet-ultra-encoder.onnx, parakeet-ultra-encoder.onnx.data, parakeet-ultra-decoder.onnx and "
                "parakeet-ultra-tokenizer.json)");

  // Puts files under exactly the names that the message gave. The row turning ready shows that
  // following the message is enough.
  for (const std::string& f : parakeet) place(f.c_str());
  listed = row(ok("list_models"), "parakeet-ultra");
  EXPECT_EQ(listed["status"]["state"], "ready");
  for (const auto& f : listed["files"]) EXPECT_EQ(f["present"], true) << f.dump();
  ::unsetenv("TALVORA_MODEL_BASE_URL");
}

// A hand-placed whisper file's header is read as the loader will read it: a file that would not load
// under its name is not installed, and its row in the list says why and under which name it would.
TEST_F(ModelCommands, AHandPlacedWhisperFileIsListedByItsHeader) {
  // The 64 zero bytes after the header are not weights, yet the file is accepted under the small
  // name: the listing judges the header and not what follows it. The string is built by count
  // because a literal would end at its first zero byte.
  const std::string base_en = talvora_test::whisper_header("base.en") + std::string(64, '\0');
  // The same base.en bytes stand under two names. They fit the small model, but not Turbo, which
  // needs 128 mel bins where the header has 80. The medium file is plain text and has no whisper
  // header at all.
  const struct {
    const char* file;
    std::string bytes;
    const char* id;
    std::string problem;  // empty: ready
  } cases[] = {
      {"ggml-small-q5_1.bin", base_en, "whisper-small", ""},
      {"ggml-medium-q5_0.bin", "meeting notes, not a model\n", "whisper-medium",
       "model file " + (models() / "ggml-medium-q5_0.bin").string() + " is not a whisper model"},
      {"ggml-large-v3-turbo-q5_0.bin", base_en, "whisper-large-v3-turbo",
       "model file " + (models() / "ggml-large-v3-turbo-q5_0.bin").string() +
           " does not fit whisper-large-v3-turbo: it has 80 mel bins and 6 decoder layers of 8 heads, the model needs "
           "128 mel bins and at least 4 decoder layers of 15 heads; it would load under the name "
           "ggml-medium-q5_0.bin or ggml-small-q5_1.bin"},
  };
  for (const auto& c : cases) place(c.file, c.bytes);
  const Json rows = ok("list_models");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Json status = row(rows, c.id)["status"];
    // "missing" also covers a file that is there but would not load. The problem text tells the
    // two apart, since the row of an absent file has no such key.
    EXPECT_EQ(status["state"], c.problem.empty() ? "ready" : "missing");
    // value() gives the empty string when the key is absent, so a ready row passes without a
    // "problem" field.
    EXPECT_EQ(status.value("problem", std::string()), c.problem);
  }
  // base.en loads under the small model's name, and is shown as what it is.
  EXPECT_EQ(row(rows, "whisper-small")["status"].value("holds", std::string()), "Whisper base.en (English only)");
  // The next job passes over the files that would not load to the one that does.
  const Json speech = ok("get_speech_models");
  EXPECT_EQ(speech["whisper"]["id"], "whisper-small");
  EXPECT_EQ(speech["whisper"].value("holds", std::string()), "Whisper base.en (English only)");
  EXPECT_EQ(speech["next_job_model"], "whisper-small");
}

// Every whisper file in the models folder that transcription does not use is named, as what its
// header says it is, with why; the one it uses is not. The real base.en weights stand where a
// newcomer would put them: under their own name, and under the name of a catalog model.
TEST_F(ModelCommands, EveryUnusedWhisperFileIsNamedWithWhy) {
  const std::filesystem::path real = talvora_test::deps_dir() / "models" / "ggml-base.en.bin";
  // A machine without the real weights fails this test and does not skip it. They are needed for
  // the size check at the end.
  ASSERT_TRUE(std::filesystem::exists(real)) << real;
  // A folder whose name looks like a model file must not be listed. Making it also creates the
  // models folder, which the links below need.
  std::filesystem::create_directories(models() / "ggml-folder.bin");
  // Links stand in for copies of a file of over 140 MB. They are listed under the name of the
  // link, not of the file they lead to.
  std::filesystem::create_symlink(real, models() / "ggml-base.en.bin");
  std::filesystem::create_symlink(real, models() / "ggml-small-q5_1.bin");
  place("ggml-medium-q5_0.bin");
  // A small header under the Turbo name does not fit, so the choice passes over Turbo to the
  // medium file placed above.
  place("ggml-large-v3-turbo-q5_0.bin", talvora_test::whisper_header("small"));
  place("ggml-tiny.en.bin");
  place("ggml-notes.bin", "meeting notes, not a model\n");
  place("ggml-empty.bin", "");
  place("silero-vad-v5.onnx", "weights");
  // Found by its header, although neither its name nor its ending looks like a whisper model.
  place("stray.dat", talvora_test::whisper_header("medium"));

  const std::string only = "Only ggml-large-v3-turbo-q5_0.bin, ggml-medium-q5_0.bin and ggml-small-q5_1.bin are used.";
  const std::string would = " Named ggml-medium-q5_0.bin or ggml-small-q5_1.bin, it would be used.";
  // holds is a Json so that it can be null, as it is for ggml-notes.bin, whose contents are not a
  // whisper model.
  const auto file = [](const char* name, Json holds, std::string reason) {
    return Json{{"file_name", name}, {"holds", std::move(holds)}, {"reason", std::move(reason)}};
  };
  // Sorted by file name. Four things placed above are left out: the medium file, because it is in
  // use, the empty file, the folder and the silero file. The notes file is listed although it is
  // no whisper model, unlike silero-vad-v5.onnx, which is none either.
  const Json expected = Json::array({
      file("ggml-base.en.bin", "Whisper base.en (English only)", only + would),
      file("ggml-large-v3-turbo-q5_0.bin", "Whisper small (multilingual)",
           "model file " + (models() / "ggml-large-v3-turbo-q5_0.bin").string() +
               " does not fit whisper-large-v3-turbo: it has 80 mel bins and 12 decoder layers of 12 heads, the model "
               "needs 128 mel bins and at least 4 decoder layers of 15 heads; it would load under the name "
               "ggml-medium-q5_0.bin or ggml-small-q5_1.bin"),
      file("ggml-notes.bin", nullptr, only + " It is not a whisper model."),
      file("ggml-small-q5_1.bin", "Whisper base.en (English only)", "ggml-medium-q5_0.bin is used instead."),
      file("ggml-tiny.en.bin", "Whisper tiny.en (English only)",
           "Whisper tiny.en is kept for testing; transcription uses Whisper Turbo, Medium or Small."),
      file("stray.dat", "Whisper medium (multilingual)", only + would),
  });
  Json speech = ok("get_speech_models");
  EXPECT_EQ(speech["whisper"]["id"], "whisper-medium");
  EXPECT_FALSE(speech["whisper"].contains("holds")) << "the medium file is the medium model";
  // Compares the whole text, so the order of files and fields counts, and the indent of 2 keeps a
  // mismatch readable.
  EXPECT_EQ(speech["unused_whisper_files"].dump(2), expected.dump(2));

  // Without the medium model, base.en under the small model's name is the one used, named as base.en.
  std::filesystem::remove(models() / "ggml-medium-q5_0.bin");
  speech = ok("get_speech_models");
  EXPECT_EQ(speech["whisper"]["id"], "whisper-small");
  EXPECT_EQ(speech["whisper"].value("holds", std::string()), "Whisper base.en (English only)");
  std::vector<std::string> unused;
  for (const auto& f : speech["unused_whisper_files"]) unused.push_back(f["file_name"]);
  // Five of the six names remain: the small file is now the one in use. The base.en file under its
  // own name stays unused, although its bytes are the same.
  EXPECT_EQ(unused, (std::vector<std::string>{"ggml-base.en.bin", "ggml-large-v3-turbo-q5_0.bin", "ggml-notes.bin",
                                              "ggml-tiny.en.bin", "stray.dat"}));
  const Json small = row(ok("list_models"), "whisper-small")["status"];
  EXPECT_EQ(small.value("holds", std::string()), "Whisper base.en (English only)");
  // The size is taken through the link, so it is that of the real weights and not the length of
  // the link itself.
  EXPECT_EQ(small["size_bytes"], 147964211) << "the size of the file that is there";
}

// Needs no application, folder or server: download_model takes the fetch step as a function, and
// the lambda records each call and decides how it ends.
TEST(DownloadModel, FetchesEveryFileInOrderUnderOneProgressGroup) {
  std::vector<std::pair<std::string, models::DownloadProgressGroup>> calls;
  auto fetch = [&](std::string_view id, const models::DownloadProgressGroup& g) -> tl::Result<models::DownloadOutcome> {
    calls.emplace_back(std::string(id), g);
    // Fails the third of four files, which shows both that the earlier ones were fetched first and
    // that nothing is tried afterwards.
    if (id == "parakeet-ultra-decoder") return tl::err("network down");
    return models::DownloadOutcome{
        .elapsed_ms = 5, .model_id = std::string(id), .path = "/m/" + std::string(id), .sha256 = "abc", .bytes = 10};
  };
  auto failed = models::download_model("parakeet-ultra", fetch);
  ASSERT_FALSE(failed);
  // The error of the fetch step comes through unchanged.
  EXPECT_EQ(failed.error(), "network down");
  ASSERT_EQ(calls.size(), 3u) << "the tokenizer is not attempted after the decoder failed";
  EXPECT_EQ(calls[0].first, "parakeet-ultra");
  EXPECT_EQ(calls[1].first, "parakeet-ultra-encoder-data");
  EXPECT_EQ(calls[2].first, "parakeet-ultra-decoder");
  for (const auto& [id, g] : calls) {
    // Every file reports under the id and total of the whole model, not its own, so progress reads
    // as one download.
    EXPECT_EQ(g.model_id, "parakeet-ultra");
    EXPECT_EQ(g.total_bytes, 953378324u);
  }
  // bytes_before adds up the catalog sizes of the files already fetched, not the 10 bytes that
  // each fetch claims here. The decoder starts after 42307135 + 837390336 = 879697471 bytes, about
  // 92% of the total.
  EXPECT_EQ(calls[1].second.bytes_before, 42307135u);
  EXPECT_EQ(calls[2].second.bytes_before, 42307135u + 837390336u);

  // The lambda holds this vector by reference, so it has to be emptied before the next download is
  // counted.
  calls.clear();
  auto done = models::download_model("nemotron-3-diarization-int8", fetch);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(calls.size(), 2u);
  // The answer is the outcome of the model's first file, not a sum: two files were fetched at 10
  // bytes and 5 ms each, yet it says 10 and 5.
  EXPECT_EQ(
      done->dump(),
      R"({"model_id":"nemotron-3-diarization-int8","path":"/m/nemotron-3-diarization-int8","size_bytes":10,"sha256":"abc","wall_ms":5})");
}

}  // namespace

TEST(FreeSpaceCommand, AnswersTheDataFolderVolumeInFieldOrder) {
  TempDir tmp;
  auto probe = std::make_shared<tl::platform::FakeSystemProbe>();
  // Far below the threshold, which does not make the call fail: the command reports both numbers
  // and leaves the comparison to its caller.
  probe->free_disk = 1536;
  auto started = tl::startup::headless_start(
      {.data_dir = tmp.path() / "data", .system_probe = probe, .start_background_tasks = false});
  ASSERT_TRUE(started) << started.error();
  auto r = started->call("get_free_space", "{}");
  ASSERT_TRUE(r) << r.error().dump();
  // The threshold is 10 * 2^30 bytes, hence "10.0 GB". The dumped texts are compared, so the order
  // of the fields counts as well.
  const Json expected = {{"free_bytes", 1536},
                         {"free_human", "1.5 KB"},
                         {"threshold_bytes", 10737418240ull},
                         {"threshold_human", "10.0 GB"},
                         {"data_dir", (tmp.path() / "data").string()}};
  EXPECT_EQ(r->dump(), expected.dump());

  // Called directly with an empty path, since the started application has a data folder. No folder
  // gives an error rather than the free space of some other volume.
  auto missing = tl::models::free_space_info({}, probe.get());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("app_data_dir: ")) << missing.error();
}
