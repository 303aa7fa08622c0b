// The dispatcher: exact names, argument keys and kinds, the reply texts, sync versus task.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/event_sink.hpp"
#include "util/runtime/thread_pool.hpp"

namespace app = talvora_offline_lib::app;
using app::CommandArgs;
using app::CommandResult;
using app::CommandTable;
using app::Dispatch;
using Json = nlohmann::ordered_json;
using talvora_offline_lib::Result;
using talvora_offline_lib::err;

namespace {

// A few commands shaped like real ones: get_job (one key), rename_job (two keys), prewarm_asr (an
// optional key), set_flag (a record under `request`), plus failing bodies.
CommandTable test_table() {
  CommandTable t;
  t.add("get_job", Dispatch::task, {"jobId"}, [](const CommandArgs& a, app::AppState&) -> Result<Json> {
    auto id = TRY(a.get<std::string>("jobId"));
    return Json{{"id", id}};
  });
  t.add("rename_job", Dispatch::task, {"jobId", "name"}, [](const CommandArgs& a, app::AppState&) -> Result<Json> {
    auto id = TRY(a.get<std::string>("jobId"));
    auto name = TRY(a.get<std::string>("name"));
    return Json{{"id", id}, {"name", name}};
  });
  t.add("prewarm_asr", Dispatch::task, {"modelId"}, [](const CommandArgs& a, app::AppState&) -> Result<Json> {
    auto model = TRY(a.get_optional<std::string>("modelId"));
    return model ? Json(*model) : Json(nullptr);
  });
  t.add("set_flag", Dispatch::task, {"request"}, [](const CommandArgs& a, app::AppState&) -> Result<Json> {
    auto v = TRY(a.get<talvora_offline_lib::json::Value>("request"));
    talvora_offline_lib::json::RecordReader r(v, "struct SetFlagRequest", {"enabled"});
    bool enabled = false;
    if (auto st = r.required("enabled", enabled); !st) return err(a.invalid_args("request", st.error()));
    if (auto st = r.finish(); !st) return err(a.invalid_args("request", st.error()));
    return Json(enabled);
  });
  // Reads a key its registration leaves out.
  t.add("stale_signature", Dispatch::task, {"jobId"}, [](const CommandArgs& a, app::AppState&) -> Result<Json> {
    auto id = TRY(a.get<std::string>("jobId"));
    auto name = TRY(a.get_optional<std::string>("name"));
    return Json(id + name.value_or(""));
  });
  t.add("list_jobs", Dispatch::task, {},
        [](const CommandArgs&, app::AppState&) -> Result<Json> { return Json::array(); });
  t.add("fails", Dispatch::task, {},
        [](const CommandArgs&, app::AppState&) -> Result<Json> { return err("get job x: gone"); });
  // Repeats what it was given in its refusal, as "job not found: {id}" does.
  t.add("echoes", Dispatch::task, {"jobId"}, [](const CommandArgs& a, app::AppState&) -> Result<Json> {
    return err("job not found: " + TRY(a.get<std::string>("jobId")));
  });
  t.add("throws", Dispatch::sync, {}, [](const CommandArgs&, app::AppState&) -> Result<Json> {
    throw std::runtime_error("out of range");
  });
  t.add_with_record_errors("start_dictation", Dispatch::task, {},
                           [](const CommandArgs&, app::AppState&) -> CommandResult {
    return std::unexpected(Json{{"kind", "busy"}, {"message", "already dictating"}});
  });
  return t;
}

std::string error_text(const CommandResult& r) {
  if (r) return "<ok: " + r->dump() + ">";
  return r.error().is_string() ? r.error().get<std::string>() : r.error().dump();
}

TEST(CommandTable, MatchesNamesExactly) {
  const CommandTable t = test_table();
  app::AppState state;
  for (const std::string name : {"get_jobs", "Get_Job", "GET_JOB", "get_job ", " get_job", "get_jo", "", "get job"}) {
    bool answered = false;
    EXPECT_FALSE(t.invoke(state, name, "{}", "main", [&](CommandResult) { answered = true; })) << name;
    EXPECT_FALSE(answered);
    EXPECT_EQ(error_text(t.call(state, name, "{}")), "Command " + name + " not found");
  }
  EXPECT_TRUE(t.contains("get_job"));
  const auto signatures = t.signatures();
  EXPECT_EQ(signatures.at("rename_job"), (app::ArgKeys{"jobId", "name"}));
  EXPECT_EQ(signatures.at("list_jobs"), app::ArgKeys{});
  EXPECT_EQ(signatures.size(), t.size());
}

TEST(CommandTable, ReadsJsonArgumentsByKey) {
  const CommandTable t = test_table();
  app::AppState state;
  struct Case {
    const char* command;
    const char* payload;
    std::string expected;  // the value as JSON text, or the error text
  };
  const Case cases[] = {
      {"get_job", R"({"jobId":"j1"})", R"({"id":"j1"})"},
      // The key is the camelCase name; the snake_case spelling is just an unknown key.
      {"get_job", R"({"job_id":"j1"})",
       "invalid args `jobId` for command `get_job`: command get_job missing required key jobId"},
      // A payload that is not an object has no keys; neither has a call without payload.
      {"get_job", R"(["j1"])", "invalid args `jobId` for command `get_job`: command get_job missing required key jobId"},
      {"get_job", R"("j1")", "invalid args `jobId` for command `get_job`: command get_job missing required key jobId"},
      {"get_job", "null", "invalid args `jobId` for command `get_job`: command get_job missing required key jobId"},
      {"get_job", "", "invalid args `jobId` for command `get_job`: command get_job missing required key jobId"},
      // Null is present but not a string.
      {"get_job", R"({"jobId":null})", "invalid args `jobId` for command `get_job`: invalid type: null, expected a string at line 1 column 13"},
      // The first failing argument ends the call.
      {"rename_job", R"({"jobId":"j1"})",
       "invalid args `name` for command `rename_job`: command rename_job missing required key name"},
      {"rename_job", R"({"jobId":5,"name":"x"})",
       "invalid args `jobId` for command `rename_job`: invalid type: integer `5`, expected a string at line 1 column 10"},
      // A repeated top-level key: the later value wins.
      {"get_job", R"({"jobId":"a","jobId":"b"})", R"({"id":"b"})"},
      // Extra keys are ignored.
      {"list_jobs", R"({"unused":1,"jobId":"x"})", "[]"},
      {"prewarm_asr", R"({"modelId":null})", "null"},
      {"prewarm_asr", "{}", "null"},
      {"prewarm_asr", R"({"modelId":"whisper-small"})", R"("whisper-small")"},
      {"prewarm_asr", R"({"modelId":7})",
       "invalid args `modelId` for command `prewarm_asr`: invalid type: integer `7`, expected a string at line 1 column 12"},
      // Records: a missing, ill-typed or repeated field is the reader's message under `request`.
      {"set_flag", R"({"request":{"enabled":true,"other":1}})", "true"},
      {"set_flag", R"({"request":[false]})", "false"},
      {"set_flag", R"({"request":{}})",
       "invalid args `request` for command `set_flag`: missing field `enabled` at line 1 column 13"},
      {"set_flag", R"({"request":{"enabled":"true"}})",
       "invalid args `request` for command `set_flag`: invalid type: string \"true\", expected a boolean at line 1 column 28"},
      {"set_flag", R"({"request":{"enabled":true,"enabled":false}})",
       "invalid args `request` for command `set_flag`: duplicate field `enabled` at line 1 column 36"},
      // A key the registration does not declare is refused even when it is present.
      {"stale_signature", R"({"jobId":"j1","name":"n"})",
       "command stale_signature reads argument `name` that its registration does not declare"},
      {"get_job", R"({"jobId":)", "invalid payload for command `get_job`: EOF while parsing a value at line 1 column 9"},
  };
  for (const Case& c : cases) {
    const CommandResult r = t.call(state, c.command, c.payload);
    const std::string got = r ? r->dump() : error_text(r);
    EXPECT_EQ(got, c.expected) << c.command << " " << c.payload;
  }
}

TEST(CommandTable, BytesPayloadHasNoKeys) {
  app::AppState state;
  const CommandArgs args("export_diagnostics", nullptr, /*bytes_payload=*/true, "main");
  EXPECT_EQ(args.get<std::string>("dest").error(),
            "invalid args `dest` for command `export_diagnostics`: command export_diagnostics expected a value for key "
            "dest but the IPC call used a bytes payload");
  EXPECT_EQ(args.window(), "main");
}

TEST(CommandTable, ErrorsPassThroughAndNothingEscapesABody) {
  const CommandTable t = test_table();
  app::AppState state;
  EXPECT_EQ(error_text(t.call(state, "fails", "{}")), "get job x: gone");
  EXPECT_EQ(error_text(t.call(state, "throws", "{}")), "command throws failed: out of range");
  // A record error reaches the caller as the record.
  const CommandResult dictation = t.call(state, "start_dictation", "{}");
  ASSERT_FALSE(dictation);
  EXPECT_EQ(dictation.error(), (Json{{"kind", "busy"}, {"message", "already dictating"}}));

  CommandTable dup;
  dup.add("x", Dispatch::sync, {}, [](const CommandArgs&, app::AppState&) -> Result<Json> { return Json(); });
  EXPECT_THROW(dup.add("x", Dispatch::task, {},
               [](const CommandArgs&, app::AppState&) -> Result<Json> { return Json(); }),
               std::logic_error);
}

// However large the value a refusal repeats, the answer stays short.
TEST(CommandTable, ErrorTextsRepeatOnlyAPrefixOfLongValues) {
  const CommandTable t = test_table();
  app::AppState state;
  const std::string huge(1 << 20, 'x');
  const std::string echoed = error_text(t.call(state, "echoes", Json{{"jobId", huge}}.dump()));
  EXPECT_TRUE(echoed.starts_with("job not found: xxxx")) << echoed.substr(0, 100);
  EXPECT_TRUE(echoed.ends_with("x\u2026"));
  EXPECT_LE(echoed.size(), 1024u + 3);
  EXPECT_EQ(CommandTable::not_found_text(huge), "Command " + std::string(64, 'x') + "\u2026 not found");
  EXPECT_EQ(error_text(t.call(state, "echoes", R"({"jobId":"short"})")), "job not found: short");
}

TEST(CommandTable, SyncAnswersBeforeInvokeReturnsAndTasksAnswerLater) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  CommandTable t;
  t.add("take_pending_open_files", Dispatch::sync, {}, [&](const CommandArgs& a, app::AppState&) -> Result<Json> {
    return Json(a.window());
  });
  t.add("take_pending_job_links", Dispatch::task, {}, [&](const CommandArgs&, app::AppState&) -> Result<Json> {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return Json::array();
  });
  app::AppState state;

  const auto caller = std::this_thread::get_id();
  std::optional<CommandResult> sync_reply;
  std::thread::id sync_thread;
  ASSERT_TRUE(t.invoke(state, "take_pending_open_files", "{}", "main", [&](CommandResult r) {
    sync_thread = std::this_thread::get_id();
    sync_reply = std::move(r);
  }));
  ASSERT_TRUE(sync_reply.has_value());
  EXPECT_EQ(**sync_reply, Json("main"));
  EXPECT_EQ(sync_thread, caller);

  // The task body is still blocked when invoke returns; the reply comes from another thread.
  std::promise<std::pair<CommandResult, std::thread::id>> task_reply;
  ASSERT_TRUE(t.invoke(state, "take_pending_job_links", "{}", "main", [&](CommandResult r) {
    task_reply.set_value({std::move(r), std::this_thread::get_id()});
  }));
  auto future = task_reply.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  auto [reply, thread] = future.get();
  EXPECT_EQ(*reply, Json::array());
  EXPECT_NE(thread, caller);
  t.wait_idle();
}

TEST(CommandTable, TasksOfOneCommandRunSideBySide) {
  // Two calls of the same command both start before either finishes: the dispatcher does not
  // serialise them.
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  CommandTable t;
  t.add("translate_job", Dispatch::task, {}, [&](const CommandArgs&, app::AppState&) -> Result<Json> {
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    const bool both = cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == 2; });
    return Json(both);
  });
  app::AppState state;
  std::promise<CommandResult> a, b;
  t.invoke(state, "translate_job", "{}", "main", [&](CommandResult r) { a.set_value(std::move(r)); });
  t.invoke(state, "translate_job", "{}", "main", [&](CommandResult r) { b.set_value(std::move(r)); });
  EXPECT_EQ(*a.get_future().get(), Json(true));
  EXPECT_EQ(*b.get_future().get(), Json(true));
  t.wait_idle();
}

TEST(CommandTable, DatabaseBodiesRunTheirStepOnTheirOwnBlockingThread) {
  namespace rt = talvora_offline_lib::util::runtime;
  CommandTable t;
  t.add("update_segment", Dispatch::database, {}, [](const CommandArgs&, app::AppState&) -> Result<Json> {
    const auto body = std::this_thread::get_id();
    const auto step = rt::run_blocking("step", [] { return std::this_thread::get_id(); });
    return Json{rt::blocking_pool().on_worker_thread(), step && *step == body};
  });
  app::AppState state;
  std::promise<CommandResult> reply;
  ASSERT_TRUE(t.invoke(state, "update_segment", "{}", "main", [&](CommandResult r) { reply.set_value(std::move(r)); }));
  EXPECT_EQ(*reply.get_future().get(), Json({true, true}));
  t.wait_idle();
}

// A waiting command whose body waits on nothing but its own token: the caller is answered when
// the deadline passes or at shutdown, whichever comes first, with a text that says which; the body
// sees its token cancelled, and its own later answer is dropped. The body hears of the cancel from
// inside the cancel itself and holds it there until the caller has an answer, so a body that gets
// its answer in between (it has nothing left to wait for) is seen every time, not just under load.
// A test's cap on the deadlines ends a call registered with a longer one at the cap.
TEST(CommandTable, AWaitingCallIsAnsweredAtItsDeadlineOrAtShutdown) {
  namespace rt = talvora_offline_lib::util::runtime;
  struct Case {
    std::chrono::seconds deadline;
    std::optional<std::chrono::seconds> cap;
    bool shut_down;
    const char* answer;
  };
  const Case cases[] = {
      {std::chrono::seconds(1), std::nullopt, false, "command test_llm_provider ran out of its deadline of 1 s"},
      {std::chrono::hours(1), std::chrono::seconds(1), false,
       "command test_llm_provider ran out of its deadline of 1 s"},
      {std::chrono::hours(1), std::nullopt, true, "command test_llm_provider stopped: Morvane is shutting down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::promise<bool> body_saw_cancel;
    std::promise<CommandResult> reply;
    const auto answered = reply.get_future().share();
    std::promise<void> started, cancelled;
    // Outlives the body: dropping it there would wait for the cancel it holds.
    std::optional<rt::CancelCallback> on_cancel;
    CommandTable t;
    if (c.cap) t.cap_deadlines(*c.cap);
    t.add("test_llm_provider", app::OwnTask{c.deadline}, {}, [&](const CommandArgs& a, app::AppState&) -> Result<Json> {
      on_cancel = a.cancel().on_cancel([&] {
        cancelled.set_value();
        // Bounded, so a caller never answered still lets the test end.
        (void)answered.wait_for(std::chrono::seconds(30));
      });
      started.set_value();
      // Waits as long as it takes for its token, so only the table's limits can end it.
      cancelled.get_future().wait();
      body_saw_cancel.set_value(a.cancel().is_cancelled() && a.deadline() != rt::kNoDeadline);
      return Json("late");
    });
    app::AppState state;
    int answers = 0;
    EXPECT_EQ(t.deadline_of("test_llm_provider"), c.cap.value_or(c.deadline));
    ASSERT_TRUE(t.invoke(state, "test_llm_provider", "{}", "main", [&](CommandResult r) {
      if (++answers == 1) reply.set_value(std::move(r));
    }));
    if (c.shut_down) {
      // Bounded as the answer is below: a body that never starts fails the test rather than hangs it.
      if (started.get_future().wait_for(std::chrono::minutes(1)) != std::future_status::ready)
        ADD_FAILURE() << "the body never started";
      state.shutdown.cancel();
    }
    // Generous: the answer must come at all. Without one, the body is let go so the test can end.
    if (answered.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      state.shutdown.cancel();
      t.wait_idle();
      FAIL() << "the call was never answered";
    }
    const CommandResult answer = answered.get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), Json(c.answer));
    EXPECT_TRUE(body_saw_cancel.get_future().get());
    t.wait_idle();
    EXPECT_EQ(answers, 1);
  }
}

TEST(CommandTable, AWaitingCommandNeedsADeadline) {
  CommandTable t;
  const auto body = [](const CommandArgs&, app::AppState&) -> Result<Json> { return Json(nullptr); };
  EXPECT_THROW(t.add("test_llm_provider", Dispatch::own_task, {}, body), std::logic_error);
  EXPECT_THROW(t.add("test_llm_provider", app::OwnTask{std::chrono::seconds(0)}, {}, body), std::logic_error);
  t.add("test_llm_provider", app::OwnTask{std::chrono::seconds(30)}, {}, body);
  EXPECT_EQ(t.dispatch_of("test_llm_provider"), Dispatch::own_task);
  EXPECT_EQ(t.deadline_of("test_llm_provider"), std::chrono::seconds(30));
}

// At shutdown the pool drops a call it has not started; the caller still hears, exactly once. Runs
// in a fresh process, since it shuts the process-wide pool down.
TEST(CommandTableDeathTest, ACallDroppedAtShutdownIsAnsweredOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CommandTable t;
        t.add("translate_job", Dispatch::task, {},
              [](const CommandArgs&, app::AppState&) -> Result<Json> { return Json("ran"); });
        app::AppState state;
        talvora_offline_lib::util::runtime::task_pool().shutdown();
        int answers = 0;
        std::string text;
        t.invoke(state, "translate_job", "{}", "main", [&](CommandResult r) {
          ++answers;
          text = error_text(r);
        });
        t.wait_idle();
        std::fprintf(stderr, "answers=%d: %s\n", answers, text.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "answers=1: command translate_job was dropped at shutdown");
}

TEST(EventSinks, RecordAndFanOutInOrder) {
  auto first = std::make_shared<app::RecordingEventSink>();
  auto second = std::make_shared<app::RecordingEventSink>();
  app::FanOutEventSink fan;
  fan.add(first);
  fan.add(second);
  fan.emit("open-files", nullptr);
  fan.emit("transcription-event", Json{{"job_id", "j"}, {"progress", 0.5}});
  for (const auto& sink : {first, second}) {
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "open-files");
    EXPECT_EQ(events[0].payload_json, "null");
    EXPECT_EQ(events[1].name, "transcription-event");
    EXPECT_EQ(events[1].payload_json, R"({"job_id":"j","progress":0.5})");
  }
  EXPECT_EQ(first->take().size(), 2u);
  EXPECT_TRUE(first->events().empty());
}

}  // namespace
