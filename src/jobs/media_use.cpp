#include "jobs/media_use.hpp"

#include <fmt/format.h>

#include <system_error>

#include "db/db_state.hpp"
#include "jobs/job.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::jobs {
namespace {

namespace fs = std::filesystem;
using util::runtime::run_blocking;

fs::path normal_absolute(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(fs::path(p), ec);
  return (ec ? fs::path(p) : a).lexically_normal();
}

// A file of the library's own: its identity, read here under the lock (the data folder is local).
std::optional<util::outside::FileId> own_file_id(const fs::path& p) {
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() != fs::file_type::regular) return std::nullopt;
  const auto state = util::outside::stat_here(p.string());
  if (!state) return std::nullopt;
  return state->id;
}

bool used_by_some_job(const fs::path& candidate, const std::optional<util::outside::FileId>& id,
                      const std::set<std::string>& paths, const MediaIdentities& known) {
  const fs::path spelt = candidate.lexically_normal();
  for (const auto& p : paths) {
    if (normal_absolute(p) == spelt) return true;
    if (!id) continue;
    const auto it = known.find(p);
    if (it != known.end() && it->second && *it->second == *id) return true;
  }
  return false;
}

}  // namespace

Result<std::set<std::string>> named_media_paths(db::Conn& conn) {
  std::set<std::string> out;
  auto st = TRY(conn.prepare("SELECT original_path, local_copy_path FROM jobs"));
  while (TRY(st.step())) {
    for (int col = 0; col < 2; ++col) {
      auto path = TRY(st.get<std::optional<std::string>>(col));
      if (path && !path->empty()) out.insert(std::move(*path));
    }
  }
  return out;
}

Result<std::set<std::string>> names_jobs_use_in(db::Conn& conn, const fs::path& folder) {
  std::set<std::string> out;
  const fs::path spelt = normal_absolute(folder.string());
  for (const auto& p : TRY(named_media_paths(conn))) {
    const fs::path named = normal_absolute(p);
    if (named.parent_path() == spelt) out.insert(named.filename().string());
  }
  return out;
}

Status learn_identities(const JobContext& ctx, MediaIdentities& known, const std::set<std::string>& paths) {
  std::vector<std::string> asked;
  for (const auto& p : paths)
    if (!known.contains(p)) asked.push_back(p);
  if (asked.empty()) return {};
  const auto states = TRY(util::outside::stat_all(asked, ctx.cancel, ctx.deadline));
  for (std::size_t i = 0; i < asked.size(); ++i) {
    known[asked[i]] = states[i] ? std::optional(states[i]->id) : std::nullopt;
  }
  return {};
}

Result<std::optional<MediaLeftovers>> judge_media_leftovers(db::Conn& conn, const fs::path& data_dir,
                                                            std::string_view job_id,
                                                            const std::vector<std::string>& former,
                                                            const MediaIdentities& known,
                                                            std::set<std::string>& unknown) {
  const std::set<std::string> paths = TRY(named_media_paths(conn));
  unknown.clear();
  for (const auto& p : paths)
    if (!known.contains(p)) unknown.insert(p);
  if (!unknown.empty()) return std::optional<MediaLeftovers>{};

  MediaLeftovers left;
  for (const auto& f : former) {
    if (f.empty()) continue;
    // Only a file of the library's media folders is ever removed, so only such a file is looked
    // at here; the user's own files elsewhere may lie on a mount that does not answer.
    if (!lies_in_library_media(data_dir, f)) continue;
    const fs::path spelt = normal_absolute(f);
    if (!used_by_some_job(spelt, own_file_id(spelt), paths, known)) left.unused_media.push_back(f);
  }
  if (!is_file_safe_job_id(job_id)) return std::optional(std::move(left));
  const fs::path job_dir = normal_absolute(imported_job_dir(data_dir, job_id).string());
  std::error_code ec;
  fs::directory_iterator it(job_dir, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    if (used_by_some_job(entry, own_file_id(entry), paths, known))
      left.imported_in_use.insert(entry.filename().string());
  }
  return std::optional(std::move(left));
}

Status claim_media_for_new_job(const fs::path& data_dir, std::string_view path) {
  if (!lies_in_library_media(data_dir, path)) return {};
  const auto state = util::outside::stat_here(normal_absolute(std::string(path)).string());
  if (!state || !state->is_regular()) return err(fmt::format("original file no longer exists at {}", path));
  return {};
}

namespace {

// What a change that could not judge its media leaves: every file stays, and a recording the job
// no longer names is marked, so the sweep of orphaned recordings does not bring it back.
void keep_media(const JobContext& ctx, std::string_view job_id, const std::vector<std::string>& former,
                std::string_view why) {
  TLOG_WARN(kLogTarget, "could not tell which media is still used; all media kept", {"job_id", std::string(job_id)},
            {"error", std::string(why)});
  for (const auto& f : former) mark_recording_released(ctx.data_dir, f);
}

}  // namespace

Status change_job_media(const JobContext& ctx, std::string_view job_id, const MediaChange& change) {
  // Learnt before the change: a path that does not answer costs its wait here, not under the lock.
  MediaIdentities known;
  std::optional<std::string> uncertain;
  const auto paths = run_blocking("read media paths", [&] { return ctx.db->with(named_media_paths); });
  if (!paths) {
    uncertain = paths.error();
  } else if (auto learnt = learn_identities(ctx, known, *paths); !learnt) {
    uncertain = learnt.error();
  }

  std::vector<std::string> former;
  std::set<std::string> unknown;
  // Jobs made while identities were learnt name paths not looked at yet: a few rounds, then keep.
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    const bool first = round == 0;
    auto judged = TRY(run_blocking("change job media", [&]() -> Result<bool> {
      return ctx.db->with([&](db::Conn& c) -> Result<bool> {
        if (first) former = TRY(change(c));
        if (uncertain) {
          keep_media(ctx, job_id, former, *uncertain);
          return true;
        }
        auto left = judge_media_leftovers(c, ctx.data_dir, job_id, former, known, unknown);
        if (!left) {
          keep_media(ctx, job_id, former, left.error());
          return true;
        }
        if (!*left) return false;
        remove_media_leftovers(ctx.data_dir, job_id, **left);
        return true;
      });
    }));
    if (judged) return {};
    if (auto learnt = learn_identities(ctx, known, unknown); !learnt) {
      keep_media(ctx, job_id, former, learnt.error());
      return {};
    }
  }
  keep_media(ctx, job_id, former, "jobs kept changing while their media was judged");
  return {};
}

}  // namespace talvora_offline_lib::jobs
