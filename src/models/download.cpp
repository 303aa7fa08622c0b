#include "models/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "app/transcription_events.hpp"
#include "models/download_text.hpp"
#include "models/http_get.hpp"
#include "models/models_folder.hpp"
#include "models/published_digest.hpp"
#include "platform/system_probe.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/process.hpp"
#include "util/redact_url.hpp"
#include "util/runtime/sync.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "util/user_file.hpp"

namespace talvora_offline_lib::models {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::models";
constexpr std::string_view kUserAgent = "talvora-offline/" TALVORA_VERSION;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
constexpr std::size_t kRehashBlock = 1 << 20;

using SteadyClock = std::chrono::steady_clock;
using util::UniqueFd;

std::string errno_text(int e) { return std::strerror(e); }

// One lock per target file, shared by every download of it in this process.
class TargetLock {
 public:
  static DownloadResult<TargetLock> acquire(const std::filesystem::path& target,
                                            const util::runtime::CancellationToken& cancel) {
    std::shared_ptr<util::runtime::Semaphore> sem;
    {
      static std::mutex mutex;
      static std::map<std::string, std::weak_ptr<util::runtime::Semaphore>> locks;
      std::lock_guard lock(mutex);
      std::erase_if(locks, [](const auto& kv) { return kv.second.expired(); });
      auto& slot = locks[target.lexically_normal().string()];
      sem = slot.lock();
      if (!sem) {
        sem = std::make_shared<util::runtime::Semaphore>(1);
        slot = sem;
      }
    }
    auto permit = sem->acquire(cancel);
    if (!permit) return std::unexpected(DownloadError::cancelled());
    return TargetLock(std::move(sem), std::move(*permit));
  }

 private:
  TargetLock(std::shared_ptr<util::runtime::Semaphore> sem, util::runtime::SemaphorePermit permit)
      : sem_(std::move(sem)), permit_(std::move(permit)) {}
  std::shared_ptr<util::runtime::Semaphore> sem_;  // declared first: outlives the permit
  util::runtime::SemaphorePermit permit_;
};

double percent_of(std::uint64_t numerator, std::uint64_t divisor) {
  if (divisor == 0) return 0.0;
  return std::min(static_cast<double>(numerator) / static_cast<double>(divisor) * 100.0, 100.0);
}

bool iequals(std::string_view a, std::string_view b) { return util::to_lower(a) == util::to_lower(b); }

// The first byte position of "bytes 100-199/200".
std::optional<std::uint64_t> content_range_start(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view v = *header;
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  std::uint64_t start = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
  if (ec != std::errc() || p == v.data() + v.size() || *p != '-') return std::nullopt;
  return start;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Feeds the whole partial file into the digest.
Status rehash_partial(const std::filesystem::path& partial, util::Sha256& sha) {
  UniqueFd fd(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err(fmt::format("open {}: {}", partial.string(), errno_text(errno)));
  std::vector<char> block(kRehashBlock);
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fmt::format("read {}: {}", partial.string(), errno_text(errno)));
    }
    if (n == 0) return {};
    sha.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
}

std::uint64_t partial_length(const std::filesystem::path& partial) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(partial, ec);
  return ec ? 0 : size;
}

// The state of one transfer attempt, filled by the response callbacks.
struct Attempt {
  const ModelEntry& entry;
  const std::optional<DownloadProgressGroup>& group;
  const DownloadOptions& options;
  std::filesystem::path partial;
  std::string url;
  std::uint64_t offset = 0;

  UniqueFd file;
  util::Sha256 sha;
  std::uint64_t bytes = 0;
  std::uint64_t expected = 0;
  SteadyClock::time_point now() const { return options.clock ? options.clock() : SteadyClock::now(); }
  SteadyClock::time_point last_event = now() - std::chrono::seconds(1);
  // The server answered 206 from another position than the one asked for.
  bool restart_from_zero = false;

  std::string progress_id() const { return group ? group->model_id : std::string(entry.id); }

  double progress() const {
    if (group) return percent_of(group->bytes_before + bytes, group->total_bytes);
    return percent_of(bytes, expected);
  }

  Status on_head(const HttpResponseHead& head) {
    if (head.status == 416) {
      std::error_code ec;
      std::filesystem::remove(partial, ec);
      return err(
          fmt::format("Discarded a stale partial download for {}. Retry to start a fresh download.", entry.filename));
    }
    if (head.status < 200 || head.status > 299) return err(describe_download_status(url, head.status));

    const bool resumed = head.status == 206 && offset > 0;
    if (head.status == 206 && content_range_start(head.content_range) != offset) {
      restart_from_zero = offset > 0;
      return err(fmt::format("Download from {} failed: the server sent {} instead of the bytes from {}",
                             download_host(url), head.content_range.value_or("no Content-Range"), offset));
    }
    expected = head.content_length ? *head.content_length + (head.status == 206 ? offset : 0) : entry.size_bytes;

    if (resumed) {
      emit_download_log(options.events, fmt::format("resuming {} at {} bytes", entry.filename, offset));
      TRY(rehash_partial(partial, sha));
      file = UniqueFd(::open(partial.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      bytes = offset;
    } else {
      file = UniqueFd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    }
    if (!file) return err(fmt::format("open {}: {}", partial.string(), errno_text(errno)));
    return {};
  }

  Status on_body(std::string_view chunk) {
    TRY_CTX(write_all(file.get(), chunk), "write chunk");
    sha.update(chunk);
    bytes += chunk.size();
    const auto at = now();
    if (at - last_event >= kProgressInterval) {
      emit_download_progress(options.events, progress_id(), progress());
      last_event = at;
    }
    return {};
  }

  // Runs the request; on success the body is complete and synced to disk.
  DownloadResult<void> run() {
    offset = partial_length(partial);
    HttpRequest request{.url = url,
                        .user_agent = std::string(kUserAgent),
                        .total_timeout = options.total_timeout,
                        .stall_timeout = options.stall_timeout,
                        .ca_file = options.ca_file,
                        .cancel = options.cancel};
    if (offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
    HttpHandlers handlers{.on_head = [this](const HttpResponseHead& h) { return on_head(h); },
                          .on_body = [this](std::string_view c) { return on_body(c); }};
    auto fetched = http_get(request, handlers);
    if (!fetched) {
      const HttpFailure& f = fetched.error();
      if (f.from_handler) return err(f.handler_error);
      if (f.transport.kind == TransportKind::cancelled) return std::unexpected(DownloadError::cancelled());
      return err(describe_download_error(url, f.transport));
    }
    // A truncated file must never be renamed into place and pass for installed after a power cut.
    if (::fsync(file.get()) != 0) return err(fmt::format("flush: {}", errno_text(errno)));
    file.reset();
    return {};
  }
};

}  // namespace

std::uint64_t free_disk_bytes_at(const std::filesystem::path& path) {
  return platform::make_system_probe()->free_disk_bytes(path);
}

void emit_download_progress(app::EventSink* events, std::string_view model_id, double percent) {
  if (!events) return;
  app::emit_transcription_event(*events, app::event::DownloadProgress{std::string(model_id), percent});
}

void emit_download_log(app::EventSink* events, std::string_view message) {
  TLOG_INFO(kLogTarget, message);
  if (!events) return;
  app::emit_transcription_event(*events, app::event::Log{"info", std::string(message), std::nullopt});
}

namespace {

DownloadResult<DownloadOutcome> fetch_into_place(const ModelEntry* entry, const std::filesystem::path& folder,
                                                 std::string_view model_id,
                                                 const std::optional<DownloadProgressGroup>& group,
                                                 const DownloadOptions& options) {
  const std::filesystem::path target = folder / std::string(entry->filename);

  // Two callers asking for one file (the model manager and a first-use fetch) must not write one
  // partial file together; the second one waits and then finds the file in place.
  auto target_lock = TRY(TargetLock::acquire(target, options.cancel));

  // The folder may lie on a mount that stopped answering (and a file in it may link to one): every
  // look at the file in place and the move into place wait with the download's token.
  struct InPlace {
    std::optional<std::uint64_t> bytes;  // a non-empty regular file is there
    std::uint64_t free = 0;
  };
  const InPlace in_place = TRY(util::outside::run(
      "look at the models folder",
      [target, probe = options.probe] {
        InPlace out;
        std::error_code ec;
        if (std::filesystem::is_regular_file(target, ec) && std::filesystem::file_size(target, ec) > 0 && !ec) {
          const auto size = std::filesystem::file_size(target, ec);
          out.bytes = ec ? 0 : size;
          return out;
        }
        out.free = probe ? probe->free_disk_bytes(target) : free_disk_bytes_at(target);
        return out;
      },
      options.cancel, util::runtime::kNoDeadline));
  if (in_place.bytes) {
    return DownloadOutcome{
        .model_id = std::string(model_id), .path = util::text::lossy_path_text(target), .bytes = *in_place.bytes};
  }

  const std::uint64_t free = in_place.free;
  const std::uint64_t needed = entry->size_bytes + kDiskSafetyMargin;
  if (free != 0 && free < needed) {
    return err(fmt::format("Not enough disk space for {}: needs {} (with safety margin), only {} free.", entry->label,
                           format_size(needed), format_size(free)));
  }

  const std::string url = resolve_download_url(entry->url);
  // Nothing is installed unverified: a row without a built-in digest takes the one the server
  // publishes beside the file, or the file is not fetched at all.
  const std::string expected_digest =
      !entry->sha256.empty() ? std::string(entry->sha256)
                             : TRY(fetch_published_digest({.url = url,
                                                           .filename = entry->filename,
                                                           .models_folder = folder,
                                                           .user_agent = std::string(kUserAgent),
                                                           .total_timeout = options.total_timeout,
                                                           .stall_timeout = options.stall_timeout,
                                                           .ca_file = options.ca_file,
                                                           .cancel = options.cancel}));
  // A download an earlier run left (its writer gone) is taken over and resumed; one that another
  // process is writing is left to it, and this one writes its own: two never share a file.
  // Shared with the waits below, so that one left behind still holds it.
  const auto held = std::make_shared<util::TempFile>(TRY(util::outside::run_result(
      "look at the models folder",
      [folder, name = std::string(entry->filename),
       legacy = partial_path_for(target).filename().string()]() -> Result<util::TempFile> {
        if (auto taken = util::TempFile::take_over(folder, name, legacy)) return std::move(*taken);
        return util::TempFile::create(folder, name);
      },
      options.cancel, util::runtime::kNoDeadline, util::outside::kWriteWait)));
  // Kept for a later resume whatever ends this attempt, unless it is published, found useless or
  // still empty (nothing to resume).
  held->keep();
  struct DropEmpty {
    std::shared_ptr<util::TempFile> file;
    const util::runtime::CancellationToken& cancel;
    bool armed = true;  // until the file is published or goes
    ~DropEmpty() {
      if (!armed) return;
      const auto empty = util::outside::run(
          "look at the models folder",
          [file = file] {
            struct stat st {};
            return ::fstat(file->fd(), &st) == 0 && st.st_size == 0;
          },
          cancel, util::runtime::kNoDeadline);
      if (empty && *empty) file->keep(false);
    }
  } drop_empty{held, options.cancel};
  const std::filesystem::path partial = held->path();
  const auto started = SteadyClock::now();
  // A base address may carry credentials; they stay out of the log and the front end.
  emit_download_log(options.events, fmt::format("downloading {} from {}", entry->id, util::redact_url(url)));
  emit_download_progress(options.events, group ? group->model_id : std::string(entry->id),
                         group ? percent_of(group->bytes_before, group->total_bytes) : 0.0);

  std::optional<Attempt> attempt;
  for (int round = 0; round < 2; ++round) {
    attempt.emplace(Attempt{.entry = *entry, .group = group, .options = options, .partial = partial, .url = url});
    auto done = attempt->run();
    if (done) break;
    if (!attempt->restart_from_zero || round == 1) return std::unexpected(std::move(done).error());
    // The server resumed from another byte than asked: what we hold cannot be continued safely.
    TLOG_WARN(kLogTarget, "server ignored the resume offset; restarting from zero", {"file", entry->filename},
              {"offset", attempt->offset});
    if (::ftruncate(held->fd(), 0) != 0) return err(fmt::format("truncate {}: {}", partial.string(), errno_text(errno)));
  }

  const std::string digest = attempt->sha.finish_hex();
  held->keep(false);  // from here it is published or it goes
  drop_empty.armed = false;
  if (!iequals(digest, expected_digest)) {
    return err(fmt::format("sha256 mismatch for {}: expected {}, got {}", entry->filename, expected_digest, digest));
  }
  // Never over a file someone placed at the name meanwhile: the file placed by hand is the one kept.
  // An empty file there holds no model (what an interrupted copy leaves) and is not kept.
  struct Placed {
    std::optional<std::string> unpublished;  // why the file could not be published
    std::optional<std::uint64_t> by_hand;    // the size of a non-empty file placed by hand meanwhile
    bool in_the_way = false;                 // something else is at the name
  };
  const Placed placed = TRY(util::outside::run(
      fmt::format("move {} into place", entry->filename),
      [target, folder, held, wanted = std::string(entry->filename)] {
        Placed out;
        std::error_code ec;
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(target, ec)) &&
            std::filesystem::file_size(target, ec) == 0 && !ec)
          std::filesystem::remove(target, ec);
        auto published = util::publish_new_files(
            folder, std::span<util::TempFile>(held.get(), 1),
            [&](int n) { return n == 1 ? std::vector<std::string>{wanted} : std::vector<std::string>{}; });
        if (published) return out;
        out.unpublished = std::move(published).error();
        if (std::filesystem::is_regular_file(target, ec) && std::filesystem::file_size(target, ec) > 0 && !ec) {
          const auto size = std::filesystem::file_size(target, ec);
          out.by_hand = ec ? 0 : size;
        } else {
          out.in_the_way = std::filesystem::exists(std::filesystem::symlink_status(target, ec));
        }
        return out;
      },
      options.cancel, util::runtime::kNoDeadline, util::outside::kWriteWait));
  if (placed.unpublished) {
    if (placed.by_hand) {
      emit_download_log(options.events, fmt::format("{} was placed by hand meanwhile; it is kept", entry->filename));
      return DownloadOutcome{
          .model_id = std::string(model_id), .path = util::text::lossy_path_text(target), .bytes = *placed.by_hand};
    }
    if (placed.in_the_way)
      return err(fmt::format("{} is in the way of the download and is kept: remove it to download {} again",
                             target.string(), entry->label));
    return err(fmt::format("rename: {}", *placed.unpublished));
  }

  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count());
  const std::uint64_t bytes = attempt->bytes;
  emit_download_progress(
      options.events, attempt->progress_id(),
      group ? percent_of(group->bytes_before + bytes, group->total_bytes) : percent_of(bytes, bytes));
  emit_download_log(options.events, fmt::format("downloaded {} ({} bytes, sha256={}, {} ms)", entry->filename, bytes,
                                                digest, elapsed_ms));
  return DownloadOutcome{.elapsed_ms = elapsed_ms,
                         .model_id = std::string(model_id),
                         .path = util::text::lossy_path_text(target),
                         .sha256 = digest,
                         .bytes = bytes};
}

}  // namespace

DownloadError with_place_by_hand_hint(DownloadError error, const std::filesystem::path& models_folder,
                                      std::span<const std::string_view> filenames) {
  if (error.kind != DownloadError::Kind::failed) return error;
  std::string& text = error.text;
  if (!text.empty() && !text.ends_with('.')) text += '.';
  if (filenames.size() == 1) {
    text += fmt::format(" To install it by hand, place the file in the models folder ({}) under the name {}.",
                        models_folder.string(), filenames.front());
  } else {
    text += fmt::format(" To install it by hand, place its files in the models folder ({}) under the names {}.",
                        models_folder.string(), names_text(filenames));
  }
  error.kind = DownloadError::Kind::hinted;
  return error;
}

DownloadError with_place_by_hand_hint(DownloadError error, const std::filesystem::path& models_folder,
                                      std::string_view filename) {
  return with_place_by_hand_hint(std::move(error), models_folder, std::span<const std::string_view>(&filename, 1));
}

Result<DownloadOutcome> download_model_file(std::string_view model_id,
                                            const std::optional<DownloadProgressGroup>& group,
                                            const DownloadOptions& options) {
  const ModelEntry* entry = catalog_entry(model_id);
  if (!entry) return err(fmt::format("unknown model {}", model_id));
  // The folder may be set on a mount that stopped answering: the look waits with the download's token.
  const std::filesystem::path folder = TRY(models_dir(options.app_data_dir, options.cancel));
  auto fetched = fetch_into_place(entry, folder, model_id, group, options);
  if (fetched) return std::move(*fetched);
  // A download stopped by its token ends as "cancelled": there is nothing to explain.
  if (options.cancel.is_cancelled()) return err(std::move(fetched.error().text));
  // Placing the files by hand is the way round any failed download: every failure says where they go,
  // all of them for a file fetched as part of a model of several.
  const auto names = model_file_names(group ? std::string_view(group->model_id) : model_id);
  return err(with_place_by_hand_hint(std::move(fetched).error(), folder, names).text);
}

}  // namespace talvora_offline_lib::models
