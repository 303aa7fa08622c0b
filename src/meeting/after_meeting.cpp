#include "meeting/after_meeting.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "db/db_state.hpp"
#include "meeting_ingest/scope.hpp"
#include "settings/settings_state.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/run_failure.hpp"
#include "util/runtime/blocking_apart.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::meeting {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::assistant::follow_up_hook";
constexpr std::string_view kRefusal =
    "not run: a {meeting} or {title} placeholder stands inside single quotes, where it cannot be filled in "
    "safely; write it without quotes or inside double quotes";

// One after-meeting command at a time, in the order the tasks asked.
class FifoLock {
 public:
  void lock() {
    std::unique_lock l(mutex_);
    const std::uint64_t mine = next_++;
    cv_.wait(l, [&] { return serving_ == mine; });
  }
  void unlock() {
    std::lock_guard l(mutex_);
    ++serving_;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

FifoLock& after_meeting_lock() {
  static auto* lock = new FifoLock();
  return *lock;
}

class LogOnlyActivity final : public ActivityLog {
 public:
  Status append(const ActivityEntry& entry) override {
    TLOG_INFO(kLogTarget, "assistant activity", {"tool", entry.tool}, {"status", entry.status});
    TLOG_DEBUG(kLogTarget, "assistant activity note", {"note", entry.note});
    return {};
  }
};

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The suffix holding the last `n` characters.
std::string_view last_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = s.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(s[i - 1]) & 0xC0) != 0x80 && ++count == n) return s.substr(i - 1);
  }
  return s;
}

struct Outcome {
  std::optional<int> code;
  std::optional<std::string> failure;
  std::uint64_t secs = 0;
  std::string excerpt;
};

}  // namespace

std::shared_ptr<ActivityLog> application_log_activity() { return std::make_shared<LogOnlyActivity>(); }

Result<std::string> expand_placeholders(std::string_view command) {
  enum class Quote { none, single, dbl } quote = Quote::none;
  std::string out;
  for (std::size_t i = 0; i < command.size();) {
    const char c = command[i];
    const std::string_view rest = command.substr(i);
    const bool meeting = rest.starts_with("{meeting}");
    if (meeting || rest.starts_with("{title}")) {
      if (quote == Quote::single) return err(std::string(kRefusal));
      const std::string_view var = meeting ? "MORVANE_MEETING_ID" : "MORVANE_MEETING_TITLE";
      out += quote == Quote::dbl ? fmt::format("${{{}}}", var) : fmt::format("\"${{{}}}\"", var);
      i += meeting ? 9 : 7;
      continue;
    }
    out.push_back(c);
    ++i;
    switch (quote) {
      case Quote::none:
        if (c == '\\' && i < command.size()) {
          out.push_back(command[i++]);
        } else if (c == '\'') {
          quote = Quote::single;
        } else if (c == '"') {
          quote = Quote::dbl;
        } else if (c == '$' && i < command.size() && command[i] == '\'') {
          // $'…' quoting treats its text much like single quotes.
          out.push_back(command[i++]);
          quote = Quote::single;
        }
        break;
      case Quote::single:
        if (c == '\'') quote = Quote::none;
        break;
      case Quote::dbl:
        if (c == '\\' && i < command.size()) {
          out.push_back(command[i++]);
        } else if (c == '"') {
          quote = Quote::none;
        }
        break;
    }
  }
  return out;
}

std::string format_run_duration(std::uint64_t secs) {
  if (secs < 60) return fmt::format("{}s", secs);
  return fmt::format("{}m{:02}s", secs / 60, secs % 60);
}

std::string stderr_excerpt(std::string_view bytes) {
  const std::string text = util::text::utf8_lossy(bytes);
  std::string joined;
  std::size_t i = 0;
  // Split at runs of Unicode white space.
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined.push_back(' ');
    joined += word;
    word.clear();
  };
  while (i < text.size()) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    const std::string_view ch(text.data() + i, std::min(len, text.size() - i));
    if (util::text::trim(ch).empty()) {
      flush();
    } else {
      word += ch;
    }
    i += ch.size();
  }
  flush();
  if (char_count(joined) <= kExcerptChars) return joined;
  return "\u2026" + std::string(last_chars(joined, kExcerptChars));
}

std::string login_shell() {
  if (const char* shell = std::getenv("SHELL"); shell && *shell && util::is_valid_utf8(shell)) return shell;
  if (const struct passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_shell && *pw->pw_shell) return pw->pw_shell;
  return "/bin/sh";
}

void run_after_meeting_command(const AfterMeetingContext& ctx, const std::string& job_id) {
  if (!ctx.settings) return;
  const auto access = ctx.settings->read().assistant_access;
  const std::string command(util::text::trim(access.follow_up_command));
  if (!access.enabled || !access.meeting_follow_up || command.empty() || !ctx.db) return;

  auto job = util::runtime::run_blocking("load_follow_up_job", [&] {
    return ctx.db->with([&](db::Conn& c) { return meeting_ingest::load_follow_up_job(c, job_id, access); });
  });
  if (!job) {
    TLOG_WARN(kLogTarget, "after-meeting command", {"job_id", job_id}, {"error", job.error()});
    return;
  }
  if (!*job) return;

  std::lock_guard serial(after_meeting_lock());
  Outcome outcome;
  auto expanded = expand_placeholders(command);
  if (!expanded) {
    outcome.failure = expanded.error();
  } else {
    util::ProcessCommand cmd;
    cmd.program = login_shell();
    // A login shell for the user's PATH, but not an interactive one: an interactive shell would try
    // to take over the terminal the application was started from.
    cmd.args = {"-l", "-c", *expanded};
    cmd.env = {{"MORVANE_MEETING_ID", (*job)->id}, {"MORVANE_MEETING_TITLE", (*job)->name}};
    if (auto home = util::home_dir(); !home.empty()) cmd.cwd = home;
    cmd.stdout_mode = util::Stdio::null;
    TLOG_INFO(kLogTarget, "after-meeting command: starting", {"job_id", job_id});
    const auto started = std::chrono::steady_clock::now();
    auto ran = util::run_apart(cmd, {.deadline = util::runtime::deadline_in(ctx.limit),
                               .capture_stderr = true,
                               .max_output = 64 * 1024,
                               .keep_tail = true,
                               .kill_grace = std::chrono::milliseconds(0)});
    outcome.secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    if (!ran) {
      outcome.failure =
          (ran.error().kind == util::RunFailure::Kind::spawn ? "could not start: " : "failed: ") + ran.error().text;
    } else if (ran->timed_out) {
      outcome.failure = "stopped after " + format_run_duration(static_cast<std::uint64_t>(
                                               std::chrono::duration_cast<std::chrono::seconds>(ctx.limit).count()));
    } else {
      outcome.code = ran->status.code;
      outcome.excerpt = stderr_excerpt(ran->stderr_data);
    }
  }
  TLOG_INFO(kLogTarget, "after-meeting command: ended", {"job_id", job_id},
            {"code", outcome.code ? std::to_string(*outcome.code) : std::string("none")},
            {"failure", outcome.failure.value_or("none")}, {"secs", outcome.secs});

  if (!ctx.activity) return;
  const std::string d = format_run_duration(outcome.secs);
  ActivityEntry entry{"morvane", "after_meeting_command", "error", {job_id}, ""};
  if (outcome.failure) {
    entry.note = *outcome.failure;
  } else if (outcome.code == 0) {
    entry.status = "ok";
    entry.note = "finished in " + d;
  } else {
    entry.note = outcome.code ? fmt::format("exited with code {} after {}", *outcome.code, d) : "stopped after " + d;
    if (!outcome.excerpt.empty()) entry.note += ": " + outcome.excerpt;
  }
  auto appended = util::runtime::run_blocking_apart("activity log", [&] { return ctx.activity->append(entry); });
  if (appended && !*appended) {
    TLOG_WARN(kLogTarget, "after-meeting command: activity log write failed", {"error", appended->error()});
  }
}

void spawn_follow_up_hook(AfterMeetingContext ctx, std::string job_id) {
  util::runtime::long_task_pool().spawn_detached(
      [ctx = std::move(ctx), job_id = std::move(job_id)] { run_after_meeting_command(ctx, job_id); });
}

}  // namespace talvora_offline_lib::meeting
