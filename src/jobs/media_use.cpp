#include "jobs/media_use.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <system_error>

#include "db/db_state.hpp"
#include "jobs/job.hpp"
#include "jobs/manage.hpp"
#include "media/media_kind.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/time.hpp"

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

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// A media folder as stored paths may spell it: as formed from the data folder, and with links in
// the data folder's own path resolved.
std::vector<fs::path> spellings_of(const fs::path& folder) {
  std::vector<fs::path> roots;
  std::error_code ec;
  fs::path formed = fs::absolute(folder, ec).lexically_normal();
  if (!ec) roots.push_back(formed);
  fs::path resolved = fs::canonical(folder, ec);
  if (!ec && resolved != formed) roots.push_back(resolved);
  return roots;
}

}  // namespace

fs::path recordings_dir(const fs::path& data_dir) { return data_dir / "recordings"; }
fs::path imported_job_dir(const fs::path& data_dir, std::string_view job_id) {
  return data_dir / "imported" / fs::path(std::string(job_id));
}

namespace {

// `path` rebuilt below one spelling of `media_root` when it lies exactly at <root>/<folder>/<file>,
// judged on the normalised text so ".." cannot climb out. Nothing on the path itself is touched.
std::optional<fs::path> below_media_root(const fs::path& media_root, std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path given = fs::absolute(fs::path(std::string(path)), ec).lexically_normal();
  if (ec) return std::nullopt;
  for (const fs::path& root : spellings_of(media_root)) {
    const fs::path rel = given.lexically_relative(root);
    std::vector<fs::path> parts(rel.begin(), rel.end());
    if (parts.size() != 2) continue;
    const auto bad = [](const fs::path& p) { return p.empty() || p == "." || p == ".."; };
    if (bad(parts[0]) || bad(parts[1])) continue;
    return root / parts[0] / parts[1];
  }
  return std::nullopt;
}

// Removes `path` when it is a regular file exactly at <root>/<folder>/<file>, then that folder
// when it became empty. Nothing is followed through a link.
void remove_media_below(const fs::path& media_root, std::string_view path) {
  const auto file = below_media_root(media_root, path);
  if (!file) return;
  // Checked without following links: the folder must be a folder and the file a regular file,
  // not links to somewhere else.
  const fs::path folder = file->parent_path();
  std::error_code ec;
  if (!is_real_dir(folder.parent_path()) || !is_real_dir(folder)) return;
  if (fs::symlink_status(*file, ec).type() != fs::file_type::regular) return;
  fs::remove(*file, ec);
  fs::remove(folder, ec);  // only succeeds when nothing else is left in it
}

}  // namespace

void remove_recording_media(const fs::path& data_dir, std::string_view path) {
  remove_media_below(recordings_dir(data_dir), path);
}

void mark_recording_released(const fs::path& data_dir, std::string_view path) {
  const auto file = below_media_root(recordings_dir(data_dir), path);
  if (!file || !is_real_dir(file->parent_path())) return;
  const fs::path marker = file->parent_path() / kReleasedRecordingMarker;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

bool is_released_recording(const fs::path& recording_folder) {
  std::error_code ec;
  return fs::symlink_status(recording_folder / kReleasedRecordingMarker, ec).type() == fs::file_type::regular;
}

void remove_imported_job_dir(const fs::path& data_dir, std::string_view job_id) {
  if (!is_file_safe_job_id(job_id)) return;
  std::error_code ec;
  fs::remove_all(imported_job_dir(data_dir, job_id), ec);
}

bool lies_in_library_media(const fs::path& data_dir, std::string_view path) {
  return below_media_root(recordings_dir(data_dir), path) || below_media_root(data_dir / "imported", path);
}

void remove_media_leftovers(const fs::path& data_dir, std::string_view job_id, const MediaLeftovers& left) {
  for (const auto& unused : left.unused_media) {
    // A recording of the library, or a file of another job's imported folder that this job was
    // the last to use (transcribe-again over an imported recording).
    remove_recording_media(data_dir, unused);
    remove_media_below(data_dir / "imported", unused);
  }
  if (!is_file_safe_job_id(job_id)) return;
  if (left.imported_in_use.empty()) {
    remove_imported_job_dir(data_dir, job_id);
    return;
  }
  const fs::path job_dir = imported_job_dir(data_dir, job_id);
  if (!is_real_dir(job_dir)) return;
  std::error_code ec;
  fs::directory_iterator it(job_dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    if (left.imported_in_use.contains(it->path().filename().string())) continue;
    std::error_code entry_ec;
    const auto type = fs::symlink_status(it->path(), entry_ec).type();
    if (type != fs::file_type::regular && type != fs::file_type::symlink) continue;
    fs::remove(it->path(), entry_ec);
  }
}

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

Result<fs::path> publish_library_media(db::Conn& conn, util::TempFile& temp, const fs::path& final_path) {
  const fs::path folder = final_path.parent_path();
  const std::set<std::string> named = TRY(names_jobs_use_in(conn, folder));
  const std::string wanted = final_path.filename().string();
  // Try n takes the n-th numbered name that no job names.
  const util::NamesForTry names = [&](int n) {
    int free = 0;
    for (int k = 1; k <= n + static_cast<int>(named.size()); ++k) {
      std::string candidate = util::numbered_file_name(wanted, k);
      if (named.contains(candidate)) continue;
      if (++free == n) return std::vector<std::string>{std::move(candidate)};
    }
    return std::vector<std::string>{};
  };
  auto published = TRY(util::publish_new_files(folder, std::span<util::TempFile>(&temp, 1), names));
  return std::move(published.front());
}

void remove_unnamed_copy(const fs::path& data_dir, const fs::path& placed) {
  remove_media_below(data_dir / "imported", placed.string());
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

Status set_media_source(db::Conn& c, const std::string& job_id, const std::string& path) {
  const auto changed = TRY_CTX(
      c.execute(
          "UPDATE jobs SET original_path = ?2, local_copy_path = ?2, media_kind = ?3, updated_at = ?4 WHERE id = ?1",
          job_id, path, std::string(media::media_kind_for_path(path)), util::now_ms()),
      "set media source {}", job_id);
  if (changed == 0) return err(fmt::format("job not found: {}", job_id));
  return {};
}

}  // namespace

Result<std::string> relink_job_media(const JobContext& ctx, const std::string& job_id, const std::string& path,
                                     std::optional<util::TempFile>& copy, const fs::path& target) {
  std::string new_path = path;
  const auto relinked = [&](db::Conn& c) -> Result<std::vector<std::string>> {
    const auto job = TRY(load_job(c, job_id));
    if (!job) return err(fmt::format("job not found: {}", job_id));
    if (!ctx.claim()) return err(std::string(kAnsweredAlreadyText));
    std::optional<fs::path> placed;
    if (copy) {
      // A fresh name, never one some job names: transcribe-again may have made a second job over
      // the file this job used until now, under the same name.
      auto at = publish_library_media(c, *copy, target);
      if (!at) return err(fmt::format("move media into {}: {}", target.string(), at.error()));
      placed = std::move(*at);
      new_path = placed->string();
    }
    // The recording this job leaves is the user's to keep, but no longer one to take in again at
    // the next start.
    for (const auto* former : {&job->original_path, job->local_copy_path ? &*job->local_copy_path : nullptr}) {
      if (former && *former != new_path) mark_recording_released(ctx.data_dir, *former);
    }
    if (auto set = set_media_source(c, job_id, new_path); !set) {
      // No job names the copy: the row that would have is not there.
      if (placed) remove_unnamed_copy(ctx.data_dir, *placed);
      return std::unexpected(set.error());
    }
    return std::vector<std::string>{};
  };
  if (copy) {
    // The copy's folder keeps only what some job still uses.
    TRY(change_job_media(ctx, job_id, relinked));
  } else {
    TRY(run_blocking("relink_job_media", [&] { return ctx.db->with(relinked); }));
  }
  return new_path;
}

std::size_t remove_unnamed_imported_media(const JobContext& ctx) {
  const fs::path imported = normal_absolute((ctx.data_dir / "imported").string());
  std::error_code ec;
  if (fs::symlink_status(imported, ec).type() != fs::file_type::directory) return 0;
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(imported, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (fs::symlink_status(it->path(), entry_ec).type() == fs::file_type::directory) folders.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const auto& folder : folders) removed += util::remove_temp_leftovers(folder, util::Leftovers::of_gone_writers);

  MediaIdentities known;
  const auto paths = run_blocking("read media paths", [&] { return ctx.db->with(named_media_paths); });
  if (!paths) return removed;
  if (auto learnt = learn_identities(ctx, known, *paths); !learnt) {
    TLOG_WARN(kLogTarget, "could not look at every job's media; imported media kept", {"error", learnt.error()});
    return removed;
  }
  auto swept = run_blocking("sweep imported media", [&]() -> Result<std::size_t> {
    return ctx.db->with([&](db::Conn& c) -> Result<std::size_t> {
      const std::set<std::string> now = TRY(named_media_paths(c));
      for (const auto& p : now)
        if (!known.contains(p)) return std::size_t{0};  // a job made meanwhile: judged at the next start
      std::size_t gone = 0;
      for (const auto& folder : folders) {
        std::size_t from_folder = 0;
        std::error_code it_ec;
        for (fs::directory_iterator it(folder, it_ec), end; !it_ec && it != end; it.increment(it_ec)) {
          const fs::path entry = it->path();
          std::error_code entry_ec;
          const auto type = fs::symlink_status(entry, entry_ec).type();
          if (type != fs::file_type::regular && type != fs::file_type::symlink) continue;
          // A temporary file still held by its writer is no leftover.
          if (util::is_temp_name(entry.filename().string())) continue;
          if (used_by_some_job(entry, own_file_id(entry), now, known)) continue;
          if (fs::remove(entry, entry_ec)) ++from_folder;
        }
        // Only a folder this sweep emptied goes: an empty one may be an import's, about to be filled.
        std::error_code rm_ec;
        if (from_folder > 0) fs::remove(folder, rm_ec);  // only when nothing is left in it
        gone += from_folder;
      }
      return gone;
    });
  });
  if (!swept) {
    TLOG_WARN(kLogTarget, "could not sweep the imported media", {"error", swept.error()});
    return removed;
  }
  if (*swept > 0) TLOG_INFO(kLogTarget, "removed imported media no job names", {"count", *swept});
  return removed + *swept;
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
