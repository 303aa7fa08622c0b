/*
 * Registers named commands and runs each call where its dispatch kind says: on the caller's thread
 * for sync, otherwise on a thread pool. Registration wraps bodies with text errors so that all
 * stored bodies share one signature, and run_call parses the payload and turns exceptions into
 * answers. A pooled call carries a CallAnswer, which several threads may try to fill and the first
 * one wins, and counts in InFlight, which shutdown can wait on. Only own-task calls get a
 * deadline. Registration and the setters take no lock, so they belong before the first concurrent
 * call.
 */
#include "app/command_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "util/log.hpp"
#include "util/text.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/runtime/timer.hpp"
#include "app/app_state.hpp"

namespace talvora_offline_lib::app {

namespace {
constexpr std::string_view kLogTarget = "talvora_offline_lib::app";

// The text becomes a JSON string, the plain form of a command error; bodies registered through
// add_with_record_errors may fail with other JSON.
CommandResult text_error(std::string text) { return std::unexpected(Json(std::move(text))); }

// An error text repeats the values it refused; however long those were, the answer stays short.
constexpr std::size_t kMaxErrorTextBytes = 1024;
// 1024 bytes pass unchanged; from 1025 on echo_prefix cuts the text. Only errors returned by a
// text body come through here, not those run_call words itself.
std::string bounded_error_text(std::string text) {
  if (text.size() <= kMaxErrorTextBytes) return text;
  return util::text::echo_prefix(text, kMaxErrorTextBytes);
}

// Parses the payload and runs the body; whatever happens inside becomes the answer, so no
// exception leaves a command.
CommandResult run_call(std::string_view name, const ArgKeys& keys, const CommandBody& body, AppState& state,
                       std::string_view payload_json, std::string window, util::runtime::CancellationToken cancel,
                       util::runtime::Deadline deadline, std::function<bool()> claim = {}) {
  try {
    // Lives in this frame because args only points into it: a body must not keep that pointer
    // after it returns.
    std::optional<util::json::Value> payload;
    // An empty or blank payload is no error: it stays nullopt, and a required key is then reported
    // as missing.
    if (payload_json.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      auto parsed = util::json::parse(payload_json);
      if (!parsed) return text_error(fmt::format("invalid payload for command `{}`: {}", name, parsed.error()));
      payload = std::move(*parsed);
    }
    CommandArgs args(name, payload ? &*payload : nullptr, /*bytes_payload=*/false, std::move(window), &keys);
    args.set_limits(std::move(cancel), deadline);
    // Only invoke() passes a claim, and only for an own-task command.
    if (claim) args.set_claim(std::move(claim));
    return body(args, state);
  } catch (const std::exception& e) {
    TLOG_ERROR(kLogTarget, "command threw", {"command", name}, {"error", e.what()});
    return text_error(fmt::format("command {} failed: {}", name, e.what()));
  } catch (...) {
    TLOG_ERROR(kLogTarget, "command threw", {"command", name}, {"error", "unknown exception"});
    return text_error(fmt::format("command {} failed: unknown exception", name));
  }
}

// The limit quoted is the one applied, after any cap, which can be shorter than the registered
// one.
std::string deadline_text(std::string_view name, std::chrono::seconds deadline) {
  return fmt::format("command {} ran out of its deadline of {} s", name, deadline.count());
}
std::string shutdown_text(std::string_view name) {
  return fmt::format("command {} stopped: Morvane is shutting down", name);
}

CommandBody with_text_errors(TextBody body) {
  return [body = std::move(body)](const CommandArgs& args, AppState& state) -> CommandResult {
    auto result = body(args, state);
    if (!result) return text_error(bounded_error_text(std::move(result).error()));
    return std::move(*result);
  };
}

// A reply that throws is logged and swallowed: send also runs from ~Call, where an escaping
// exception would end the process.
void send(const Reply& reply, std::string_view name, CommandResult result) {
  try {
    reply(std::move(result));
  } catch (const std::exception& e) {
    TLOG_ERROR(kLogTarget, "command reply failed", {"command", name}, {"error", e.what()});
  } catch (...) {
    TLOG_ERROR(kLogTarget, "command reply failed", {"command", name}, {"error", "unknown exception"});
  }
}
}  // namespace

// ---- CommandArgs

CommandArgs::CommandArgs(std::string_view command, const util::json::Value* payload, bool bytes_payload,
                         std::string window, const ArgKeys* declared)
    : command_(command),
      payload_(payload),
      bytes_payload_(bytes_payload),
      window_(std::move(window)),
      declared_(declared) {}

std::string CommandArgs::invalid_args(std::string_view key, std::string_view cause) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause);
}

// The checks go from contract to content: an undeclared key fails even when the payload holds it.
// An absent optional key gives a null pointer without an error, so the caller has to test for it.
// A null `declared_` skips the first check.
Result<const util::json::Value*> CommandArgs::value_for(std::string_view key, bool required) const {
  // The registration's key list is what the front end is checked against: a key read outside it
  // would be a silent break of that contract.
  if (declared_ && std::find(declared_->begin(), declared_->end(), key) == declared_->end()) {
    return err(fmt::format("command {} reads argument `{}` that its registration does not declare", command_, key));
  }
  if (bytes_payload_) {
    return err(invalid_args(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  }
  // A payload that is not an object has no keys at all.
  const util::json::Value* v = payload_ ? payload_->find(key) : nullptr;
  if (!v && required) return err(invalid_args(key, fmt::format("command {} missing required key {}", command_, key)));
  return v;
}

// ---- CommandTable

namespace {
// The caller's answer: given once, by the body, the deadline, shutdown or the pool dropping the task.
struct CallAnswer {
  // With a limit of 30 s, a body that finishes unclaimed at 31 s finds `given` set by the timer
  // and its result is dropped. Had it claimed at 29 s, the timer would send nothing and the result
  // at 31 s would reach the caller.
  std::string name;
  Reply reply;
  std::mutex mutex;
  bool given = false;
  // The body made its change lasting: only its own answer may follow.
  bool claimed = false;

  // False (and nothing sent) when the caller was answered already.
  bool give(CommandResult result) {
    {
      std::lock_guard lock(mutex);
      if (given) return false;
      given = true;
    }
    // Sent after the lock is released, so a slow reply does not hold up another thread that tries
    // to answer or claim; `given` already keeps a second answer out.
    send(reply, name, std::move(result));
    return true;
  }
  // The deadline's or shutdown's answer: not once the body has claimed the answer.
  bool give_in_place_of_body(CommandResult result) {
    {
      std::lock_guard lock(mutex);
      if (given || claimed) return false;
      given = true;
    }
    send(reply, name, std::move(result));
    return true;
  }
  // Uses the same mutex as the answers, so of a claim and a deadline that meet, whichever locks
  // first decides. False means that the caller already has an answer. Claiming sends nothing: the
  // body still has to return its result.
  bool claim() {
    std::lock_guard lock(mutex);
    if (given) return false;
    claimed = true;
    return true;
  }
};
}  // namespace

// Shared with each pooled call, so the mutex and the condition stay alive while a call's
// destructor uses them, even if the table goes at that moment.
struct CommandTable::InFlight {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<CallAnswer>> answers;  // of the bodies not returned
  // Set by abandon_in_flight and never reset: pooled calls that arrive later are answered at once
  // and their bodies do not run.
  bool abandoned = false;
};

CommandTable::CommandTable() : in_flight_(std::make_shared<InFlight>()) {}

void CommandTable::add(std::string name, Dispatch dispatch, ArgKeys keys, TextBody body) {
  add_with_record_errors(std::move(name), dispatch, std::move(keys), with_text_errors(std::move(body)));
}

void CommandTable::add_with_record_errors(std::string name, Dispatch dispatch, ArgKeys keys, CommandBody body) {
  // This overload has no deadline to store, so an own-task command is refused here at
  // registration.
  if (dispatch == Dispatch::own_task)
    throw std::logic_error(fmt::format("command {} waits: register it with OwnTask and its deadline", name));
  add_entry(std::move(name), Entry{dispatch, std::move(keys), std::move(body)});
}

void CommandTable::add(std::string name, OwnTask own, ArgKeys keys, TextBody body) {
  add_with_record_errors(std::move(name), own, std::move(keys), with_text_errors(std::move(body)));
}

void CommandTable::add_with_record_errors(std::string name, OwnTask own, ArgKeys keys, CommandBody body) {
  // A limit of zero or less would be over before the body could do anything.
  if (own.deadline.count() <= 0) throw std::logic_error(fmt::format("command {} has no deadline", name));
  add_entry(std::move(name), Entry{Dispatch::own_task, std::move(keys), std::move(body), own.deadline});
}

// All the registration methods end here. A second registration of a name throws and leaves the
// first in place.
void CommandTable::add_entry(std::string name, Entry entry) {
  if (entries_.contains(name)) throw std::logic_error(fmt::format("command {} registered twice", name));
  entries_.emplace(std::move(name), std::move(entry));
}

std::map<std::string, ArgKeys> CommandTable::signatures() const {
  std::map<std::string, ArgKeys> out;
  for (const auto& [name, entry] : entries_) out.emplace(name, entry.keys);
  return out;
}

bool CommandTable::contains(std::string_view name) const { return entries_.contains(std::string(name)); }

std::optional<Dispatch> CommandTable::dispatch_of(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return std::nullopt;
  return it->second.dispatch;
}

// No value stands for two cases: an unknown name, and a command that is not an own task. Otherwise
// the capped limit is given.
std::optional<std::chrono::seconds> CommandTable::deadline_of(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end() || it->second.dispatch != Dispatch::own_task) return std::nullopt;
  return bound_of(it->second);
}

// The cap only shortens: with a cap of 30 s, a deadline of 600 s becomes 30 s and one of 10 s
// stays 10 s.
std::chrono::seconds CommandTable::bound_of(const Entry& entry) const {
  return deadline_cap_ ? std::min(entry.deadline, *deadline_cap_) : entry.deadline;
}

std::string CommandTable::not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", util::text::echo_prefix(name));
}

// False means only that the name is unknown; `reply` is then never called, and the caller has to
// answer, for instance with not_found_text.
bool CommandTable::invoke(AppState& state, std::string_view name, std::string_view payload_json, std::string window,
                          Reply reply) const {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;

  // Runs and replies before invoke returns. The call is not counted in flight, so neither
  // wait_idle nor abandon_in_flight sees it.
  if (entry.dispatch == Dispatch::sync) {
    send(reply, name, run_call(name, entry.keys, entry.body, state, payload_json, std::move(window), state.shutdown,
                               util::runtime::kNoDeadline));
    return true;
  }

  // Counts as in flight until the body has returned, whenever the caller got its answer.
  struct Call {
    // An owned copy: the view passed to invoke may no longer be valid when the pool gets to the
    // call.
    std::string payload;
    std::string window;
    std::shared_ptr<CallAnswer> answer;
    std::shared_ptr<InFlight> in_flight;
    std::uint64_t id = 0;
    util::runtime::CancellationToken cancel;
    util::runtime::Deadline deadline = util::runtime::kNoDeadline;
    util::runtime::Timer deadline_timer;
    util::runtime::CancelCallback on_shutdown;

    // The order matters: the timer and the shutdown hook go first, then the fallback answer, which
    // does nothing if one was given, and the count last. Whoever wait_idle wakes can therefore
    // rely on this call's reply having been attempted.
    ~Call() {
      deadline_timer.cancel();
      on_shutdown = {};
      answer->give(text_error(fmt::format("command {} was dropped at shutdown", answer->name)));
      std::lock_guard lock(in_flight->mutex);
      in_flight->answers.erase(id);
      if (--in_flight->count == 0) in_flight->idle.notify_all();
    }
  };
  auto answer = std::make_shared<CallAnswer>();
  answer->name = it->first;
  answer->reply = std::move(reply);
  std::uint64_t id = 0;
  {
    // The flag is read and the answer listed under one lock, so a call either sees `abandoned` or
    // is in the map when abandon_in_flight copies it.
    std::lock_guard lock(in_flight_->mutex);
    if (in_flight_->abandoned) {
      answer->give(text_error(shutdown_text(answer->name)));
      return true;
    }
    ++in_flight_->count;
    id = ++in_flight_->next_id;
    in_flight_->answers.emplace(id, answer);
  }
  // Built in place: a copy would answer (and count down) from its destructor.
  std::unique_ptr<Call> call(new Call{std::string(payload_json),
                                      std::move(window),
                                      answer,
                                      in_flight_,
                                      id,
                                      state.shutdown,
                                      util::runtime::kNoDeadline,
                                      {},
                                      {}});
  // The other pooled kinds keep the shutdown token itself and have no timer. An own task gets a
  // fresh token, so its deadline ends this call alone.
  if (entry.dispatch == Dispatch::own_task) {
    const std::chrono::seconds limit = bound_of(entry);
    util::runtime::CancellationToken cancel;
    call->cancel = cancel;
    call->deadline = util::runtime::deadline_in(limit);
    // The caller is answered before the body's token is cancelled: a body woken by the cancel may
    // answer at once, and its answer must not take the place of the one that says what ended it.
    // A body that claimed its answer gives it itself, with what it had done when its token ended.
    call->deadline_timer = util::runtime::run_after(limit, [answer, cancel, limit] {
      answer->give_in_place_of_body(text_error(deadline_text(answer->name, limit)));
      cancel.cancel();
    });
    call->on_shutdown = state.shutdown.on_cancel([answer, cancel] {
      answer->give_in_place_of_body(text_error(shutdown_text(answer->name)));
      cancel.cancel();
    });
  }
  // The entry lives as long as the table, which outlives every call (see wait_idle).
  util::runtime::ThreadPool& pool = entry.dispatch == Dispatch::own_task ? util::runtime::long_task_pool()
                                    : entry.dispatch == Dispatch::database ? util::runtime::blocking_pool()
                                    : task_pool_                           ? *task_pool_
                                                                           : util::runtime::task_pool();
  // The closure owns the call: whether it runs or is dropped unrun, destroying it runs ~Call.
  // `state` is held by reference and must outlive the call too.
  pool.spawn_detached([call = std::move(call), &entry, &state]() mutable {
    std::function<bool()> claim;
    // Once the token is cancelled a claim fails, even a repeated one by a body that had claimed
    // earlier.
    if (entry.dispatch == Dispatch::own_task)
      claim = [answer = call->answer, cancel = call->cancel] { return !cancel.is_cancelled() && answer->claim(); };
    // The body runs first, as the argument of give, so the answer's mutex is free for the deadline
    // and for claim meanwhile.
    if (!call->answer->give(run_call(call->answer->name, entry.keys, entry.body, state, call->payload, call->window,
                                     call->cancel, call->deadline, std::move(claim))))
      TLOG_DEBUG(kLogTarget, "command answered after its deadline or shutdown; answer dropped",
                 {"command", call->answer->name});
  });
  return true;
}

// Runs the body on the calling thread whatever its dispatch kind, and returns the result directly.
// It is not counted in flight, and no claim is passed.
CommandResult CommandTable::call(AppState& state, std::string_view name, std::string_view payload_json,
                                 std::string window) const {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return text_error(not_found_text(name));
  const Entry& entry = it->second;
  if (entry.dispatch != Dispatch::own_task)
    return run_call(name, entry.keys, entry.body, state, payload_json, std::move(window), state.shutdown,
                    util::runtime::kNoDeadline);
  // The body's waits get the same limits as through invoke(); the answer is the body's own.
  const std::chrono::seconds limit = bound_of(entry);
  // Deadline and shutdown only cancel this token. A body that ignores it keeps the caller waiting
  // until it returns.
  util::runtime::CancellationToken cancel;
  auto on_shutdown = state.shutdown.on_cancel([cancel] { cancel.cancel(); });
  auto timer = util::runtime::run_after(limit, [cancel] { cancel.cancel(); });
  return run_call(name, entry.keys, entry.body, state, payload_json, std::move(window), cancel,
                  util::runtime::deadline_in(limit));
}

void CommandTable::set_task_pool(std::shared_ptr<util::runtime::ThreadPool> pool) { task_pool_ = std::move(pool); }

// Applies to own tasks alone. The limit is worked out at each call, so one already started keeps
// its own.
void CommandTable::cap_deadlines(std::chrono::seconds cap) {
  if (cap.count() <= 0) throw std::logic_error("a deadline cap must be positive");
  deadline_cap_ = cap;
}

// Waits for bodies to return, not for callers to be answered: an own task past its deadline still
// counts. False means that the deadline came first.
bool CommandTable::wait_idle(util::runtime::Deadline deadline) const {
  std::unique_lock lock(in_flight_->mutex);
  const auto idle = [&] { return in_flight_->count == 0; };
  if (deadline == util::runtime::kNoDeadline) {
    in_flight_->idle.wait(lock, idle);
    return true;
  }
  return in_flight_->idle.wait_until(lock, deadline, idle);
}

std::size_t CommandTable::in_flight() const {
  std::lock_guard lock(in_flight_->mutex);
  return in_flight_->count;
}

std::vector<std::string> CommandTable::in_flight_names() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(in_flight_->mutex);
    // One entry per call, so a command running twice is listed twice; the sort below gives the
    // unordered map's names a stable order.
    for (const auto& [id, answer] : in_flight_->answers) out.push_back(answer->name);
  }
  std::ranges::sort(out);
  return out;
}

// Answers the callers but stops nothing: no token is cancelled and the count stays until the
// bodies return.
void CommandTable::abandon_in_flight() const {
  std::vector<std::shared_ptr<CallAnswer>> waiting;
  {
    // The answers are copied out so that the replies run without this lock, which ~Call and new
    // calls need.
    std::lock_guard lock(in_flight_->mutex);
    in_flight_->abandoned = true;
    for (const auto& [id, answer] : in_flight_->answers) waiting.push_back(answer);
  }
  // Uses give, so a claimed call is answered here as well, and what its body returns later is
  // dropped.
  for (const auto& answer : waiting) answer->give(text_error(shutdown_text(answer->name)));
}

bool invoke_handler(const CommandTable& table, AppState& state, std::string_view name, std::string_view payload_json,
                    std::string window, Reply reply) {
  return table.invoke(state, name, payload_json, std::move(window), std::move(reply));
}

}  // namespace talvora_offline_lib::app
