/*
 * Runs commands by name against a headless back end and turns unexpected outcomes into test
 * failures. start_app has to succeed before a command or SQL helper is used, because they
 * dereference app_ without checking it. ok and error build on call, while exec and integer go past
 * the command table to the database.
 */
#include "support/app_harness.hpp"

#include <latch>
#include <thread>
#include <utility>

#include "app/app_state.hpp"
#include "db/conn.hpp"
#include "db/db_state.hpp"

namespace talvora_test {

std::string error_text(const nlohmann::ordered_json& error) {
  return error.is_string() ? error.get<std::string>() : error.dump();
}

std::string answer_text(const talvora_offline_lib::app::CommandResult& r) {
  return r ? r->dump() : error_text(r.error());
}

bool CommandHarness::start_app(talvora_offline_lib::startup::HeadlessOptions options) {
  auto started = talvora_offline_lib::startup::headless_start(std::move(options));
  if (!started) {
    ADD_FAILURE() << started.error();
    return false;
  }
  app_.emplace(std::move(*started));
  return true;
}

void CommandHarness::TearDown() {
  // app_ is empty when start_app failed or was not called.
  if (app_) app_->shutdown();
}

talvora_offline_lib::app::CommandResult CommandHarness::call(std::string_view name, const Json& payload) {
  return app_->call(name, payload.dump());
}

std::vector<talvora_offline_lib::app::CommandResult> CommandHarness::call_at_once(std::string_view name,
                                                                                  const std::vector<Json>& payloads) {
  // Counts one arrival per payload, so no call begins until the last thread is ready.
  std::latch start(static_cast<std::ptrdiff_t>(payloads.size()));
  // Sized up front: each thread writes only its own slot, so no lock is needed and nothing
  // reallocates.
  std::vector<talvora_offline_lib::app::CommandResult> answers(payloads.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    threads.emplace_back([&, i] {
      // Serialized before the latch, so the cost of a large payload does not spread the calls
      // apart.
      const std::string text = payloads[i].dump();
      start.arrive_and_wait();
      answers[i] = app_->call(name, text);
    });
  }
  // The threads hold references to locals here, so they must end before the return.
  for (auto& t : threads) t.join();
  return answers;
}

CommandHarness::Json CommandHarness::ok(std::string_view name, const Json& payload) {
  auto r = call(name, payload);
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().dump());
  return r ? *r : Json();
}

std::string CommandHarness::error(std::string_view name, const Json& payload) {
  auto r = call(name, payload);
  EXPECT_FALSE(r.has_value()) << name << " answered " << (r ? r->dump() : "");
  return r ? std::string() : error_text(r.error());
}

void CommandHarness::exec(std::string_view sql) {
  namespace db = talvora_offline_lib::db;
  auto r = app_->state().db->with([&](db::Conn& c) { return c.exec_batch(sql); });
  ASSERT_TRUE(r.has_value()) << r.error() << "\n" << sql;
}

std::int64_t CommandHarness::integer(std::string_view sql) {
  namespace db = talvora_offline_lib::db;
  auto r = app_->state().db->with([&](db::Conn& c) -> talvora_offline_lib::Result<std::int64_t> {
    auto st = TRY(c.prepare(sql));
    // An empty result becomes an error, so it fails the test and is not mistaken for a stored
    // zero.
    if (!TRY(st.step())) return talvora_offline_lib::err("no row");
    return st.get<std::int64_t>(0);
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error()) << "\n" << sql;
  return r ? *r : -1;
}

}  // namespace talvora_test
