#pragma once
// The command table: the one place where a front-end command name becomes a body. Each module
// registers its own commands with `void register_commands(app::CommandTable&)`; a command is
// registered only when its body exists.
//
//   table.add("get_job", Dispatch::task, {"jobId"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
//     auto job_id = TRY(a.get<std::string>("jobId"));
//     ...
//   });
//
// A registration names the argument keys its body reads (`{"jobId"}`; `{}` for none). The body can
// read no other key, so the list is the command's true signature, and the front end's wrappers are
// checked against it.
//
// Calls arrive as a name, the payload as JSON text (strictly parsed: repeated keys and positions
// are kept so record decoders can refuse a repeated known key), and the calling window's label.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::util::runtime {
class ThreadPool;
}

namespace talvora_offline_lib::app {

struct AppState;
using Json = nlohmann::ordered_json;
// The top-level argument keys of one command, as the page sends them.
using ArgKeys = std::vector<std::string>;

// What a body answers. Most bodies fail with a text (Result<Json>); a few subsystems fail with a
// record, which passes through to the caller as JSON.
using CommandResult = Expected<Json, Json>;

// The arguments of one call.
class CommandArgs {
 public:
  // `declared`: the keys the command's registration names; null allows any key.
  CommandArgs(std::string_view command, const util::json::Value* payload, bool bytes_payload, std::string window,
              const ArgKeys* declared = nullptr);

  // A required JSON argument, decoded with the type's decode_json. Failures read
  // "invalid args `{key}` for command `{command}`: {cause}".
  template <typename T>
  Result<T> get(std::string_view key) const {
    using util::json::decode_json;
    const util::json::Value* v = TRY(value_for(key, /*required=*/true));
    T out{};
    if (auto st = decode_json(*v, out); !st) return err(invalid_args(key, st.error()));
    return out;
  }

  // An optional argument: absent or null gives none.
  template <typename T>
  Result<std::optional<T>> get_optional(std::string_view key) const {
    const util::json::Value* v = TRY(value_for(key, /*required=*/false));
    if (!v || v->is_null()) return std::optional<T>{};
    using util::json::decode_json;
    T out{};
    if (auto st = decode_json(*v, out); !st) return err(invalid_args(key, st.error()));
    return std::optional<T>(std::move(out));
  }

  std::string_view command() const { return command_; }
  // Label of the window that made the call ("main", "meeting-popup", "dictation-widget"); empty
  // for calls that come from tests or tools.
  const std::string& window() const { return window_; }

  std::string invalid_args(std::string_view key, std::string_view cause) const;

  // The limits of a waiting command (one registered with OwnTask): `cancel` fires at shutdown and at
  // the call's deadline, and every wait of the body takes both. Other calls get a token that only
  // shutdown cancels, and no deadline.
  const util::runtime::CancellationToken& cancel() const { return cancel_; }
  util::runtime::Deadline deadline() const { return deadline_; }
  void set_limits(util::runtime::CancellationToken cancel, util::runtime::Deadline deadline) {
    cancel_ = std::move(cancel);
    deadline_ = deadline;
  }

  // Asked by a body at the moment its change would become lasting, under the lock that makes it
  // so (before the commit): true when the caller will be given this body's answer, and from then
  // on neither the deadline nor shutdown answers in its place; false when the caller was already
  // answered that the command stopped or ran out of time, and the body must then write nothing. A
  // caller told "stopped" or "timed out" so never finds the command done later.
  bool claim_answer() const { return claim_ ? claim_() : !cancel_.is_cancelled(); }
  void set_claim(std::function<bool()> claim) { claim_ = std::move(claim); }

 private:
  Result<const util::json::Value*> value_for(std::string_view key, bool required) const;

  std::string command_;
  const util::json::Value* payload_;
  bool bytes_payload_;
  std::string window_;
  const ArgKeys* declared_;
  util::runtime::CancellationToken cancel_ = util::runtime::CancellationToken::never();
  util::runtime::Deadline deadline_ = util::runtime::kNoDeadline;
  std::function<bool()> claim_;
};

// The waiting rule: a command that may wait (for the network, the compute permit, a device, a
// child process, a file system outside the data folder) is registered with OwnTask and so runs on
// a thread of its own with a deadline; the fixed pools (task, database) are for bodies that finish.
// tests/app/command_waits_test.cpp holds every command to that rule.
enum class Dispatch {
  task,  // spawned on the task pool; the reply comes when it finishes
  sync,  // runs on the calling thread; the reply is sent before invoke returns
  // Runs on a thread outside the fixed pools, with a deadline (registered through OwnTask): however
  // many such calls wait, the task pool stays free for quick commands.
  own_task,
  // Runs on the blocking pool: for bodies that are one database step, which then runs inline on
  // that thread instead of being handed from a task-pool thread to the blocking pool and back.
  database,
};

// The registration of a waiting command: Dispatch::own_task with its deadline. When the deadline
// passes or the application shuts down before the body answers, the caller is answered with
// "command {name} ran out of its deadline of {n} s" or "command {name} stopped: Morvane is shutting
// down", the body's token is cancelled, and what the body answers later is dropped.
struct OwnTask {
  std::chrono::seconds deadline;
};

// The deadlines the waiting commands use, by what they wait for.
namespace deadlines {
using namespace std::chrono_literals;
// A file check or a link outside the data folder (a network mount that went away).
inline constexpr std::chrono::seconds file_check = 10s;
// Reading a document the user chose, outside the data folder (a large PDF's text).
inline constexpr std::chrono::seconds document = 2min;
// Writing a file into a folder the user chose, or reading one from it (an export, diagnostics, a
// vocabulary list): each look and write there has util::outside's own shorter limit.
inline constexpr std::chrono::seconds user_folder = 2min;
// Reading a job's whole media through ffmpeg (its waveform).
inline constexpr std::chrono::seconds media_read = 6min;
// Copying many files into or out of a folder the user chose (a bundle): progress is shown, and
// each step on the folder ends at util::outside's limit when the folder stops answering.
inline constexpr std::chrono::seconds copy = 30min;
// A microphone, a screen or the sound server: starting and stopping a recording, dictation.
inline constexpr std::chrono::seconds device = 90s;
// A remote server's reply or a local model's load (a connection test, a one-off transcription).
inline constexpr std::chrono::seconds network = 5min;
// Model work that may first wait for a running job's compute permit (summaries, chat, searches with
// a local model, personal-data passes).
inline constexpr std::chrono::seconds model_work = 4h;
// Whole-library work: bundles, the retro index, model downloads.
inline constexpr std::chrono::seconds library_work = 24h;
}  // namespace deadlines

using CommandBody = std::function<CommandResult(const CommandArgs&, AppState&)>;
using TextBody = std::function<Result<Json>(const CommandArgs&, AppState&)>;
// Answered exactly once: the value, or the error value (a JSON string for text errors).
using Reply = std::function<void(CommandResult)>;

class CommandTable {
 public:
  CommandTable();

  // Registering a name twice is a programming error (std::logic_error). A body that reads a key
  // `keys` does not name fails with "command {name} reads argument `{key}` that its registration
  // does not declare".
  // Dispatch::own_task is registered through the OwnTask overloads only (std::logic_error here).
  void add(std::string name, Dispatch dispatch, ArgKeys keys, TextBody body);
  void add_with_record_errors(std::string name, Dispatch dispatch, ArgKeys keys, CommandBody body);
  void add(std::string name, OwnTask own, ArgKeys keys, TextBody body);
  void add_with_record_errors(std::string name, OwnTask own, ArgKeys keys, CommandBody body);

  bool contains(std::string_view name) const;

  // Dispatches one call. Returns false (and does not answer) for a name that is not in the table;
  // the caller then rejects it with not_found_text(name).
  bool invoke(AppState& state, std::string_view name, std::string_view payload_json, std::string window,
              Reply reply) const;

  // Runs a call to completion on this thread and returns its answer (tests, tools, the dev server).
  CommandResult call(AppState& state, std::string_view name, std::string_view payload_json,
                     std::string window = {}) const;

  static std::string not_found_text(std::string_view name);  // "Command {} not found"

  std::optional<Dispatch> dispatch_of(std::string_view name) const;
  // The deadline a call of a waiting command gets (its registered one, under cap_deadlines' cap);
  // none for the other commands and for unknown names.
  std::optional<std::chrono::seconds> deadline_of(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  // Every registered name with its argument keys, by name.
  std::map<std::string, ArgKeys> signatures() const;

  // The pool that runs `Dispatch::task` bodies started through invoke(); none (the default) is the
  // process-wide task_pool(). Set before the first call (tools and tests size the pool this way).
  void set_task_pool(std::shared_ptr<util::runtime::ThreadPool> pool);

  // For tests: every waiting command's call gets at most `cap` as its deadline, so a test can see
  // each body end by its own bound in seconds rather than hours. Set before the first call.
  void cap_deadlines(std::chrono::seconds cap);

  // Blocks until every body started through invoke() has returned, or `deadline`; answers whether
  // they all did. Shutdown calls it before the state the bodies refer to goes away.
  bool wait_idle(util::runtime::Deadline deadline = util::runtime::kNoDeadline) const;
  // How many bodies started through invoke() have not returned yet.
  std::size_t in_flight() const;
  // The command of each body started through invoke() that has not returned yet, one name per
  // body, by name.
  std::vector<std::string> in_flight_names() const;
  // Answers every call still waiting for its body with "command {name} stopped: Morvane is shutting
  // down"; what those bodies answer later is dropped. Shutdown calls it for the bodies it leaves
  // behind, once nothing they do can take effect any more. From then on invoke() answers every new
  // call so at once, without running it.
  void abandon_in_flight() const;

 private:
  struct Entry {
    Dispatch dispatch;
    ArgKeys keys;
    CommandBody body;
    std::chrono::seconds deadline{0};  // own_task only
  };
  void add_entry(std::string name, Entry entry);
  std::chrono::seconds bound_of(const Entry& entry) const;
  struct InFlight;
  std::unordered_map<std::string, Entry> entries_;
  std::shared_ptr<InFlight> in_flight_;
  std::shared_ptr<util::runtime::ThreadPool> task_pool_;
  std::optional<std::chrono::seconds> deadline_cap_;
};

// The dispatcher the host installs: true when the name is in the table (the call is then answered
// through `reply`); false otherwise, and the host rejects the call with
// CommandTable::not_found_text(name).
bool invoke_handler(const CommandTable& table, AppState& state, std::string_view name, std::string_view payload_json,
                    std::string window, Reply reply);

}  // namespace talvora_offline_lib::app
