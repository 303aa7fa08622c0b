#include "transfer/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <system_error>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/event_sink.hpp"
#include "app/media_access.hpp"
#include "app/transcription_events.hpp"
#include "db/db_state.hpp"
#include "jobs/commands.hpp"
#include "jobs/job.hpp"
#include "jobs/manage.hpp"
#include "jobs/media_use.hpp"
#include "search/commands.hpp"
#include "search/indexer.hpp"
#include "settings/settings_state.hpp"
#include "transfer/bundle/format.hpp"
#include "transfer/bundle/writer.hpp"
#include "transfer/files.hpp"
#include "transfer/import.hpp"
#include "transfer/store/reads.hpp"
#include "util/file_name.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::transfer {

namespace fs = std::filesystem;
using app::AppState;
using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;
using util::runtime::run_blocking;

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  constexpr std::array<std::string_view, 4> kUnits{"KB", "MB", "GB", "TB"};
  double x = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  while (x >= 1000.0 && unit + 1 < kUnits.size()) {
    x /= 1000.0;
    ++unit;
  }
  if (x < 10.0) return fmt::format("{:.1f} {}", x, kUnits[unit]);
  return fmt::format("{:.0f} {}", x, kUnits[unit]);
}

std::optional<std::uint64_t> destination_free_space(const fs::path& path) {
  fs::path at = path;
  std::error_code ec;
  // destination_free_space and file_size_or_zero run only inside util::outside waits.
  while (!fs::exists(fs::status(at, ec))) {  // runs off the command thread
    if (!at.has_relative_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
    if (at.empty()) return std::nullopt;
  }
  struct statvfs info{};
  if (::statvfs(at.c_str(), &info) != 0) return std::nullopt;
  // What an unprivileged user may still write, not the blocks kept back for the system.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

namespace {

bool ends_with_bundle_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  if (ext.empty()) return false;
  ext = ext.substr(1);
  std::ranges::transform(ext, ext.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return ext == bundle::kExtension || ext == bundle::kEarlierExtension;
}

std::string lower_ascii(std::string s) {
  std::ranges::transform(s, s.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return s;
}

void emit_event(const std::shared_ptr<app::EventSink>& events, app::TranscriptionEvent e) {
  if (events) app::emit_transcription_event(*events, std::move(e));
}

void emit_log(const std::shared_ptr<app::EventSink>& events, std::string message,
              std::optional<std::string> job_id = std::nullopt) {
  TLOG_INFO(bundle::kLogTarget, message);
  emit_event(events, app::event::Log{.level = "info", .message = std::move(message), .job_id = std::move(job_id)});
}

// A transfer as a command runs it: its flag, which the copy loops read at each chunk, and the token
// its waits on the user's folder take, which falls kCancelGrace later (a copy that still answers
// ends at its next chunk and says so itself). Both fall at cancel_bundle_transfer, at shutdown and
// at the command's deadline.
struct Transfer {
  TransferToken token;
  util::runtime::CancellationToken waits;
  util::runtime::CancelCallback on_stop;
};

Transfer start_transfer(const CommandArgs& a, AppState& s) {
  util::runtime::CancellationToken waits;
  TransferToken token = s.transfer_cancel ? s.transfer_cancel->begin(waits) : std::make_shared<std::atomic<bool>>(false);
  auto on_stop = a.cancel().on_cancel([token, waits] { cancel_transfer(token, waits); });
  return Transfer{std::move(token), std::move(waits), std::move(on_stop)};
}

// What a wait on the user's folder that cancel_bundle_transfer ended says.
constexpr std::string_view kTransferCancelled = "the transfer was cancelled";

// How long one step of a transfer on the user's folder may go without an answer: the bundle's
// copy reports its progress chunk by chunk, and this bounds the whole write.
constexpr auto kCopyWait = std::chrono::duration_cast<std::chrono::milliseconds>(app::deadlines::copy);

// Removes finished bundles of an export that did not end well, so its answer holds.
void remove_bundles(const std::vector<ExportedBundle>& bundles) {
  for (const auto& b : bundles) {
    std::error_code ec;
    fs::remove(b.path, ec);
  }
}

}  // namespace

fs::path single_bundle_path(const fs::path& destination) {
  if (ends_with_bundle_extension(destination)) return destination;
  fs::path out = destination;
  out += ".";
  out += std::string(bundle::kExtension);
  return out;
}

namespace {

Result<std::vector<ExportedBundle>> write_bundles(const ExportTask& task, TransferProgress& progress) {
  progress.emit();
  const bundle::ChunkCallback on_chunk = [&](std::uint64_t n) {
    progress.add_bytes(n);
    progress.emit();
    if (!progress.cancelled()) return true;
    progress.stopped = true;  // the writer stops with "cancelled"
    return false;
  };
  auto write_one = [&](bundle::BundleWriter& writer, const ExportTask::Entry& entry) -> Status {
    const bundle::ProjectBundle project = TRY(store::read_project_bundle(*task.db, entry.job_id));
    return writer.write_project(project, entry.media_path, on_chunk);
  };

  std::vector<ExportedBundle> bundles;
  if (!task.separate_files) {
    const fs::path final_path = single_bundle_path(task.destination);
    // The save dialog's confirmation was for the path it gave: a name this export extended is
    // another file, and a taken one gets a free " (n)".
    const bool replace = task.replace_existing && final_path == task.destination;
    auto writer = TRY(bundle::BundleWriter::create(
        final_path, replace ? util::TakenName::replace_confirmed : util::TakenName::next_free));
    for (const auto& entry : task.entries) {
      if (progress.cancelled()) return progress.stop();
      TRY(write_one(writer, entry));
      progress.done_items += 1;
      progress.emit();
    }
    const std::uint64_t bytes = TRY(writer.finish(task.app_version, task.exported_at_epoch_ms));
    bundles.push_back({util::text::lossy_path_text(writer.final_path()), bytes, task.entries.size()});
  } else {
    std::error_code ec;
    fs::create_directories(task.destination, ec);
    if (ec) return err(fmt::format("mkdir {}: {}", task.destination.string(), ec.message()));
    std::vector<std::string> chosen;
    for (const auto& entry : task.entries) {
      if (progress.cancelled()) {
        remove_bundles(bundles);
        return progress.stop();
      }
      // Names differing only in case are kept apart within the run for folders that do not tell
      // them apart; a name taken on disk, now or while the bundle is written, gets the next free
      // " (n)" when the bundle is published.
      const std::string base = util::sanitize_file_name(entry.name);
      std::string candidate = base;
      for (int n = 2;
           std::ranges::any_of(chosen, [&](const std::string& s) { return lower_ascii(s) == lower_ascii(candidate); });
           ++n) {
        candidate = fmt::format("{} ({})", base, n);
      }
      chosen.push_back(candidate);
      const fs::path final_path = task.destination / (candidate + "." + std::string(bundle::kExtension));
      auto written = [&]() -> Result<ExportedBundle> {
        auto writer = TRY(bundle::BundleWriter::create(final_path, util::TakenName::next_free));
        TRY(write_one(writer, entry));
        const std::uint64_t bytes = TRY(writer.finish(task.app_version, task.exported_at_epoch_ms));
        chosen.push_back(writer.final_path().stem().string());
        return ExportedBundle{util::text::lossy_path_text(writer.final_path()), bytes, 1};
      }();
      if (!written) {
        if (progress.stopped) remove_bundles(bundles);
        return std::unexpected(written.error());
      }
      bundles.push_back(std::move(*written));
      progress.done_items += 1;
      progress.emit();
    }
  }
  progress.emit_final();
  return bundles;
}

// Why an export wrote nothing: cancelled by its token, or failed with `text`.
struct ExportFailure {
  std::string text;
  bool cancelled = false;
};

Expected<std::vector<ExportedBundle>, ExportFailure> export_bundles_apart(const ExportTask& task) {
  TransferProgress progress{.events = task.events,
                            .cancel = task.cancel,
                            .stage = std::string(kExportStage),
                            .total_bytes = task.media_total,
                            .total_items = task.entries.size()};
  auto bundles = write_bundles(task, progress);
  if (!bundles)
    return std::unexpected(ExportFailure{.text = std::move(bundles).error(), .cancelled = progress.stopped});
  return std::move(*bundles);
}

}  // namespace

Result<std::vector<ExportedBundle>> export_bundles(const ExportTask& task) {
  auto bundles = export_bundles_apart(task);
  if (!bundles) return err(std::move(bundles).error().text);
  return std::move(*bundles);
}

namespace {

// ---- requests

struct ExportRequest {
  std::vector<std::string> job_ids;
  std::string destination;
  bool separate_files = false;
  bool include_media = false;
  bool replace_existing = false;
};
Status decode_json(const json::Value& v, ExportRequest& out) {
  json::RecordReader r(v, "struct ExportOstrelRequest",
                       {"job_ids", "destination", "separate_files", "include_media", "replace_existing"});
  ExportRequest q;
  TRY(r.required("job_ids", q.job_ids));
  TRY(r.required("destination", q.destination));
  TRY(r.defaulted("separate_files", q.separate_files));
  TRY(r.defaulted("include_media", q.include_media));
  TRY(r.defaulted("replace_existing", q.replace_existing));
  TRY(r.finish());
  out = std::move(q);
  return {};
}

struct InspectRequest {
  std::string path;
};
Status decode_json(const json::Value& v, InspectRequest& out) {
  json::RecordReader r(v, "struct InspectOstrelRequest", {"path"});
  InspectRequest q;
  TRY(r.required("path", q.path));
  TRY(r.finish());
  out = std::move(q);
  return {};
}

struct PreviewRequest {
  std::vector<std::string> job_ids;
  bool include_media = false;
};
Status decode_json(const json::Value& v, PreviewRequest& out) {
  json::RecordReader r(v, "struct PreviewOstrelExportRequest", {"job_ids", "include_media"});
  PreviewRequest q;
  TRY(r.required("job_ids", q.job_ids));
  TRY(r.defaulted("include_media", q.include_media));
  TRY(r.finish());
  out = std::move(q);
  return {};
}

struct RelinkRequest {
  std::string job_id;
  std::string path;
  bool copy_into_library = true;
};
Status decode_json(const json::Value& v, RelinkRequest& out) {
  json::RecordReader r(v, "struct RelinkJobMediaRequest", {"job_id", "path", "copy_into_library"});
  RelinkRequest q;
  TRY(r.required("job_id", q.job_id));
  TRY(r.required("path", q.path));
  TRY(r.defaulted("copy_into_library", q.copy_into_library));
  TRY(r.finish());
  out = std::move(q);
  return {};
}

Json string_array(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);  // runs off the command thread
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// ---- export

Result<Json> export_command(const CommandArgs& a, AppState& s) {
  const ExportRequest request = TRY(a.get<ExportRequest>("request"));
  if (request.job_ids.empty()) return err("select at least one project to export");
  // Never resolved against the working folder, whatever a caller sends.
  if (!fs::path(request.destination).is_absolute())
    return err(fmt::format("bundle destination must be an absolute path: {}", request.destination));
  // This export's own token, reachable by cancel_bundle_transfer from now on.
  const Transfer transfer = start_transfer(a, s);
  const TransferToken& token = transfer.token;
  // The media may lie on a mount that stopped answering: every look at it and at the destination
  // runs on a thread of its own, bounded by the transfer's token and the command's deadline.
  // A wait that cancel_bundle_transfer ended says so as the export's own cancel does.
  const auto stopped = [&](std::string error) -> std::string {
    if (!is_cancelled(token) || a.cancel().is_cancelled()) return error;
    emit_log(s.events, "bundle export cancelled");
    return "Export cancelled — no file was written.";
  };
  auto planned = util::outside::run_result(
      "look at the projects' media",
      [db = s.db, ids = request.job_ids, include = request.include_media] {
        return store::plan_export(*db, ids, include);
      },
      transfer.waits, a.deadline(), util::outside::kWriteWait, kTransferCancelled);
  if (!planned) return err(stopped(std::move(planned).error()));
  const store::ExportPlan plan = std::move(*planned);
  if (plan.entries.empty()) {
    return err("none of the selected projects have a transcript yet — only finished projects can be exported");
  }
  std::vector<std::string> warnings;
  for (const auto& name : plan.without_transcript) warnings.push_back(fmt::format("{}: no transcript yet — not included", name));
  if (request.include_media) {
    for (const auto& e : plan.entries) {
      if (!e.media_path) warnings.push_back(fmt::format("{}: source file not found — exported without media", e.name));
    }
  }
  ExportTask task{.db = s.db,
                  .events = s.events,
                  .cancel = token,
                  .destination = fs::path(request.destination),
                  .separate_files = request.separate_files,
                  .replace_existing = request.replace_existing};
  std::vector<fs::path> media;
  for (const auto& e : plan.entries) {
    if (e.media_path) media.push_back(*e.media_path);
    task.entries.push_back({e.job_id, e.name, e.media_path});
  }
  struct Room {
    std::uint64_t media_total = 0;
    std::optional<std::uint64_t> free;
  };
  const auto looked = util::outside::run(
      "look at the destination",
      [media = std::move(media), destination = task.destination] {
        Room r;
        for (const auto& m : media) r.media_total += file_size_or_zero(m);
        r.free = destination_free_space(destination);
        return r;
      },
      transfer.waits, a.deadline(), util::outside::kWriteWait, kTransferCancelled);
  if (!looked) return err(stopped(looked.error()));
  const Room& room = *looked;
  task.media_total = room.media_total;
  const std::uint64_t needed = task.media_total + task.media_total / 20 + 8'388'608;
  if (const auto free = room.free; free && *free < needed) {
    return err(fmt::format(
        "not enough room at the destination — the bundle needs about {} but only {} is free. Free some space, choose "
        "another drive, or turn off \"Include source files\".",
        format_size(needed), format_size(*free)));
  }
  task.exported_at_epoch_ms = util::now_ms();
  task.app_version = TALVORA_VERSION;
  auto written = util::outside::run(
      "write the bundle", [task] { return export_bundles_apart(task); }, transfer.waits, a.deadline(), kCopyWait,
      kTransferCancelled);
  if (!written) return err(stopped(written.error()));
  auto& bundles = *written;
  if (!bundles) {
    if (bundles.error().cancelled) {
      if (a.cancel().is_cancelled()) {
        const std::string_view why = util::runtime::stop_cause(a.deadline());
        emit_log(s.events, fmt::format("bundle export stopped: {}", why));
        return err(fmt::format("Export stopped: {} — no file was written.", why));
      }
      emit_log(s.events, "bundle export cancelled");
      return err("Export cancelled — no file was written.");
    }
    return err(bundles.error().text);
  }
  std::uint64_t projects = 0;
  Json list = Json::array();
  for (const auto& b : *bundles) {
    emit_event(s.events, app::event::Exported{.path = b.path, .job_id = std::nullopt});
    projects += b.project_count;
    Json j = Json::object();
    j["path"] = b.path;
    j["bytes"] = b.bytes;
    j["project_count"] = b.project_count;
    list.push_back(std::move(j));
  }
  emit_log(s.events, fmt::format("exported {} project(s) to {} .ostrel bundle(s)", projects, bundles->size()));
  Json out = Json::object();
  out["bundles"] = std::move(list);
  out["warnings"] = string_array(warnings);
  return out;
}

// ---- import

Result<Json> import_command(const CommandArgs& a, AppState& s) {
  const ImportRequest request = TRY(a.get<ImportRequest>("request"));
  const Transfer transfer = start_transfer(a, s);
  const jobs::JobContext ctx = jobs::job_context(s);
  // The bundle may lie on a mount that stopped answering: it is read on a thread of its own, bounded
  // by the transfer's token and the command's deadline; the rows it writes stop at its next chunk
  // once the token falls.
  auto read = util::outside::run_result(
      "read the bundle", [ctx, token = transfer.token, request] { return import_bundle(ctx, token, request); },
      transfer.waits, a.deadline(), kCopyWait, kTransferCancelled);
  if (!read && is_cancelled(transfer.token) && !a.cancel().is_cancelled()) {
    emit_log(s.events, "bundle import cancelled");
    return err("Import cancelled — the projects read before it stay in the library.");
  }
  const std::vector<ImportResult> results = TRY(std::move(read));
  // Stopped by shutdown or the deadline: the projects imported so far stay, and the index's
  // catch-up at the next start embeds them; nothing more starts from here.
  if (a.cancel().is_cancelled()) {
    const std::string_view why = util::runtime::stop_cause(a.deadline());
    TLOG_INFO(bundle::kLogTarget, "bundle import stopped", {"why", why}, {"projects_done", results.size()});
    return err(fmt::format("Import stopped: {} — {} project(s) were imported before it.", why, results.size()));
  }
  const bool auto_embed = s.settings ? s.settings->read().auto_embed : true;
  std::vector<search::BundleImportResult> for_index;
  std::size_t imported = 0;
  for (const auto& r : results) {
    for_index.push_back({r.status, r.job_id});
    if (r.status != "skipped" && r.status != "error") ++imported;
  }
  search::spawn_bundle_import_embedding(search::index_context(s), for_index, auto_embed);
  emit_log(s.events, fmt::format("imported {} project(s) from .ostrel bundle", imported));
  Json list = Json::array();
  for (const auto& r : results) list.push_back(to_json(r));
  Json out = Json::object();
  out["results"] = std::move(list);
  return out;
}

// ---- inspection

Result<Json> inspect_command(const CommandArgs& a, AppState& s) {
  const InspectRequest request = TRY(a.get<InspectRequest>("request"));
  const fs::path path(request.path);
  // The bundle may lie on a mount that stopped answering: read on a thread of its own.
  struct Read {
    std::uint64_t bytes = 0;
    bundle::Manifest manifest;
  };
  const Read read = TRY(util::outside::run_result(
      "read the bundle",
      [path]() -> Result<Read> {
        const std::uint64_t bytes = file_size_or_zero(path);
        bundle::OpenBundle opened = TRY(bundle::open_bundle(path));
        return Read{bytes, std::move(opened.manifest)};
      },
      a.cancel(), a.deadline(), util::outside::kWriteWait));
  return run_blocking("inspect_ostrel_bundle", [&]() -> Result<Json> {
    const std::uint64_t bytes = read.bytes;
    const auto& opened = read;
    Json projects = Json::array();
    TRY(s.db->with([&](db::Conn& c) -> Status {
      for (const auto& e : opened.manifest.projects) {
        auto read_name = [&]() -> Result<std::optional<std::string>> {
          auto st = TRY(c.prepare("SELECT name FROM jobs WHERE id = ?1"));
          TRY(st.bind_all(e.job_id));
          if (!TRY(st.step())) return std::nullopt;
          return TRY(st.get<std::string>(0));
        };
        const std::optional<std::string> existing = TRY_CTX(read_name(), "read job name {}", e.job_id);
        Json p = Json::object();
        p["job_id"] = e.job_id;
        p["name"] = e.name;
        p["source_kind"] = e.source_kind;
        p["duration_seconds"] = e.duration_seconds ? Json(*e.duration_seconds) : Json(nullptr);
        p["segment_count"] = e.segment_count;
        p["speaker_count"] = e.speaker_count;
        p["folder_path"] = string_array(e.folder_path);
        p["has_media"] = e.media.has_value();
        p["media_bytes"] = e.media ? e.media->bytes : 0;
        p["conflicts"] = existing.has_value();
        p["existing_name"] = existing ? Json(*existing) : Json(nullptr);
        projects.push_back(std::move(p));
      }
      return {};
    }));
    fs::path trimmed = path;
    if (!trimmed.has_filename() && trimmed.has_parent_path()) trimmed = trimmed.parent_path();
    std::string file_name = trimmed.filename().string();
    if (file_name == "." || file_name == "..") file_name.clear();
    Json out = Json::object();
    out["path"] = request.path;
    out["file_name"] = util::text::utf8_lossy(file_name);
    out["format_version"] = opened.manifest.format_version;
    out["app_version"] = opened.manifest.app_version;
    out["exported_at_epoch_ms"] = opened.manifest.exported_at_epoch_ms;
    out["bytes"] = bytes;
    out["projects"] = std::move(projects);
    return out;
  });
}

// ---- preview

Result<Json> preview_command(const CommandArgs& a, AppState& s) {
  const PreviewRequest request = TRY(a.get<PreviewRequest>("request"));
  return run_blocking("preview_ostrel_export", [&]() -> Result<Json> {
    struct Row {
      std::string name;
      std::string original_path;
      std::optional<std::string> local_copy_path;
    };
    // The rows under the lock, each project once; the files after it is released.
    std::vector<Row> rows = TRY(s.db->with([&](db::Conn& c) -> Result<std::vector<Row>> {
      std::vector<Row> out;
      std::set<std::string> seen;
      for (const auto& id : request.job_ids) {
        if (!seen.insert(id).second) continue;
        auto job = TRY(jobs::load_job(c, id));
        if (!job) return err(fmt::format("job not found: {}", id));
        out.push_back({job->name, job->original_path, job->local_copy_path});
      }
      return out;
    }));
    std::uint64_t media_count = 0;
    std::uint64_t media_bytes = 0;
    std::vector<std::string> missing;
    if (request.include_media) {
      // The media may lie on a mount that stopped answering: looked at on a thread of its own.
      const auto sizes = TRY(util::outside::run(
          "look at the projects' media",
          [rows] {
            std::vector<std::optional<std::uint64_t>> out;
            for (const auto& r : rows) {
              const auto media = store::job_media_source(r.original_path, r.local_copy_path);
              std::error_code ec;
              const auto size = media ? fs::file_size(*media, ec) : 0;  // runs off the command thread
              out.push_back(!media || ec ? std::nullopt : std::optional<std::uint64_t>(size));
            }
            return out;
          },
          a.cancel(), a.deadline(), util::outside::kWriteWait));
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!sizes[i]) {
          missing.push_back(rows[i].name);
          continue;
        }
        ++media_count;
        media_bytes += *sizes[i];
      }
    }
    const std::size_t n = rows.size();
    const std::string stem = (n == 1 && !util::text::trim(rows.front().name).empty())
                                 ? util::sanitize_file_name(rows.front().name)
                                 : fmt::format("Talvora projects ({})", n);
    Json out = Json::object();
    out["project_count"] = n;
    out["media_count"] = media_count;
    out["media_bytes"] = media_bytes;
    out["missing_media"] = string_array(missing);
    out["suggested_file_name"] = fmt::format("{}.{}", stem, bundle::kExtension);
    return out;
  });
}

// ---- relink

// Copies `from` to a new temporary file in `folder` named after `target_name`, flushed. Runs on the
// outside-path helper's thread: it owns what it uses, and when its caller stopped waiting (the
// token) the copy goes with it. Error: "copy {from} into the library: {cause}".
Result<util::TempFile> copy_to_partial(const fs::path& from, const fs::path& folder, const std::string& target_name,
                                       const util::runtime::CancellationToken& cancel) {
  util::TempFile partial = TRY_CTX(util::TempFile::create(folder, target_name), "copy {} into the library",
                                   from.string());
  auto copied = [&]() -> Status {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return err(errno_text(errno));
    const int out = partial.fd();
    std::string buffer(bundle::kMediaChunkBytes, '\0');
    Status status;
    for (;;) {
      if (cancel.is_cancelled()) {
        status = err("stopped");
        break;
      }
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        status = err(errno_text(errno));
        break;
      }
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          status = err(errno_text(errno));
          break;
        }
        done += w;
      }
      if (!status) break;
    }
    if (status) {
      if (const int e = sync_file(out, partial.path()); e != 0) status = err(errno_text(e));
    }
    ::close(in);
    return status;
  }();
  // A copy nobody waits for any more goes too: its caller has answered already.
  if (copied && cancel.is_cancelled()) return err(fmt::format("copy {} into the library: stopped", from.string()));
  TRY_CTX(copied, "copy {} into the library", from.string());
  return partial;
}

Result<Json> relink_command(const CommandArgs& a, AppState& s) {
  const RelinkRequest request = TRY(a.get<RelinkRequest>("request"));
  const fs::path given(request.path);
  // The given file is the user's, maybe on a mount that stopped answering.
  const auto state =
      TRY_CTX(util::outside::stat(request.path, a.cancel(), a.deadline()), "can't read {}", request.path);
  if (!state) {
    return err(fmt::format("can't read {}: {}", request.path,
                           std::make_error_code(std::errc::no_such_file_or_directory).message()));
  }
  if (!state->is_regular()) return err(fmt::format("{} is not a file", request.path));
  const std::uint64_t bytes = state->size;

  const jobs::JobContext ctx = jobs::job_context(s, a);
  const bool exists = TRY(run_blocking(
      "relink_job_media", [&] { return s.db->with([&](db::Conn& c) { return job_exists(c, request.job_id); }); }));
  if (!exists) return err(fmt::format("job not found: {}", request.job_id));

  std::optional<fs::path> target;
  fs::path job_dir;
  if (request.copy_into_library) {
    if (!jobs::is_file_safe_job_id(request.job_id)) {
      return err(fmt::format("job {} cannot hold a copy in the library: its id cannot name a folder", request.job_id));
    }
    job_dir = jobs::imported_job_dir(s.data_dir, request.job_id);
    if (given.parent_path().lexically_normal() != job_dir.lexically_normal()) {
      const std::string last = given.filename().string();
      target = job_dir / util::sanitize_file_name(last.empty() ? std::string("media") : last);
    }
  }
  std::optional<util::TempFile> partial;
  if (target) {
    std::error_code mk;
    fs::create_directories(job_dir, mk);
    if (mk) return err(fmt::format("mkdir {}: {}", job_dir.string(), mk.message()));
    // Only the command's own deadline bounds a copy: a long recording takes as long as it takes.
    partial = TRY(util::outside::run_result(
        fmt::format("copy {} into the library", request.path),
        [given, job_dir, name = target->filename().string(), cancel = a.cancel()] {
          return copy_to_partial(given, job_dir, name, cancel);
        },
        a.cancel(), a.deadline(), std::chrono::hours(24)));
  }

  const std::optional<fs::path> temp_path = partial ? std::optional(partial->path()) : std::nullopt;
  const std::string new_path =
      TRY(jobs::relink_job_media(ctx, request.job_id, request.path, partial, target.value_or(fs::path())));
  if (temp_path) {
    note_file_step(FileStep::rename, *temp_path);
    note_file_step(FileStep::sync_folder, job_dir);
  }
  // The page asks playback_source again and is granted the new file; the old one is no longer
  // the job's to play.
  if (s.media_access) s.media_access->revoke(request.job_id);
  const bool copied = partial.has_value();
  // The path stays out of the log file: it can name the user's own folders.
  TLOG_INFO(bundle::kLogTarget, "relinked media", {"job_id", request.job_id}, {"copied", copied ? "true" : "false"});
  emit_event(s.events, app::event::Log{.level = "info",
                                       .message = fmt::format("relinked media for {} → {}{}", request.job_id, new_path,
                                                              copied ? " (copied into the library)" : ""),
                                       .job_id = request.job_id});
  Json out = Json::object();
  out["path"] = new_path;
  out["copied"] = copied;
  out["bytes"] = bytes;
  return out;
}

}  // namespace

void register_commands(app::CommandTable& table) {
  // Exports and imports wait for minutes on large media: off the task pool, so quick commands
  // never queue behind them.
  table.add("export_ostrel_bundle", app::OwnTask{app::deadlines::copy}, {"request"}, export_command);
  table.add("import_ostrel_bundle", app::OwnTask{app::deadlines::copy}, {"request"}, import_command);
  table.add("inspect_ostrel_bundle", app::OwnTask{app::deadlines::user_folder}, {"request"}, inspect_command);
  table.add("preview_ostrel_export", app::OwnTask{app::deadlines::user_folder}, {"request"}, preview_command);
  // A relink copies the user's file into the library: as long as reading a document may take.
  table.add("relink_job_media", app::OwnTask{app::deadlines::document}, {"request"}, relink_command);
  table.add("cancel_bundle_transfer", Dispatch::sync, {}, [](const CommandArgs&, AppState& s) -> Result<Json> {
    TLOG_INFO(bundle::kLogTarget, "bundle transfer cancellation requested");
    if (s.transfer_cancel) s.transfer_cancel->cancel_all();
    return Json(nullptr);
  });
}

}  // namespace talvora_offline_lib::transfer
