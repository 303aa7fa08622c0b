#include "startup/diagnostics.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "util/user_file.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::startup {
namespace {

constexpr std::string_view kProductName = "Talvora Morvane";

std::string errno_text(int e) { return std::system_category().message(e); }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// libzip pulls the log files in only when the archive is finished; a failure there is reported in
// our words through this, the first one only.
struct CopyFailure {
  std::string text;
  void set(std::string t) {
    if (text.empty()) text = std::move(t);
  }
};

// The archive's destination: a new temporary file beside `dest`, written through libzip's write
// commands and renamed over `dest` once the archive is whole.
struct ArchiveTarget {
  std::FILE* file = nullptr;
  zip_error_t error{};
};

zip_int64_t archive_target_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* t = static_cast<ArchiveTarget*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_STAT:
      // The file was just emptied: libzip starts a new archive instead of reading one.
      zip_error_set(&t->error, ZIP_ER_READ, ENOENT);
      return -1;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&t->error, data, len);
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:  // the file is closed by the export
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:  // a failed export leaves the created file in place
      return 0;
    case ZIP_SOURCE_READ: {
      const std::size_t n = std::fread(data, 1, len, t->file);
      if (n < len && std::ferror(t->file)) {
        zip_error_set(&t->error, ZIP_ER_READ, errno);
        return -1;
      }
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_BEGIN_WRITE:
      if (::fseeko(t->file, 0, SEEK_SET) != 0) {
        zip_error_set(&t->error, ZIP_ER_SEEK, errno);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_WRITE: {
      if (std::fwrite(data, 1, len, t->file) < len) {
        zip_error_set(&t->error, ZIP_ER_WRITE, errno);
        return -1;
      }
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_COMMIT_WRITE:
      if (std::fflush(t->file) != 0) {
        zip_error_set(&t->error, ZIP_ER_WRITE, errno);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &t->error);
      if (!args) return -1;
      if (::fseeko(t->file, args->offset, args->whence) != 0) {
        zip_error_set(&t->error, ZIP_ER_SEEK, errno);
        return -1;
      }
      return 0;
    }
    case ZIP_SOURCE_TELL:
    case ZIP_SOURCE_TELL_WRITE: {
      const auto pos = ::ftello(t->file);
      if (pos < 0) {
        zip_error_set(&t->error, ZIP_ER_TELL, errno);
        return -1;
      }
      return static_cast<zip_int64_t>(pos);
    }
    default:
      zip_error_set(&t->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// One log file, opened when libzip starts reading it and read to wherever it ends at that moment
// (the log writer may still be appending). The size is left unknown to libzip for that reason.
struct LogFileSource {
  std::filesystem::path path;
  std::string name;
  CopyFailure* failure = nullptr;
  std::FILE* file = nullptr;
  zip_error_t error{};
};

zip_int64_t log_file_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<LogFileSource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_READABLE;
    case ZIP_SOURCE_OPEN:
      s->file = std::fopen(s->path.c_str(), "rbe");
      if (!s->file) {
        const int e = errno;
        s->failure->set(fmt::format("open {}: {}", s->path.string(), errno_text(e)));
        zip_error_set(&s->error, ZIP_ER_OPEN, e);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ:
      for (;;) {
        const std::size_t n = std::fread(data, 1, len, s->file);
        if (n == len || !std::ferror(s->file)) return static_cast<zip_int64_t>(n);
        const int e = errno;
        if (e == EINTR) {
          std::clearerr(s->file);
          if (n > 0) return static_cast<zip_int64_t>(n);
          continue;
        }
        s->failure->set(fmt::format("zip copy {}: {}", s->name, errno_text(e)));
        zip_error_set(&s->error, ZIP_ER_READ, e);
        return -1;
      }
    case ZIP_SOURCE_CLOSE:
      if (s->file) std::fclose(s->file);
      s->file = nullptr;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
      if (!st) return -1;
      zip_stat_init(st);
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      if (s->file) std::fclose(s->file);
      zip_error_fini(&s->error);
      delete s;
      return 0;
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

std::string zip_error_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// Deflated, and extracted readable by the owner only: log lines may hold private details.
bool set_entry_attributes(zip_t* za, zip_int64_t index) {
  const auto i = static_cast<zip_uint64_t>(index);
  constexpr zip_uint32_t kRegularFile0600 = 0100600;
  return zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) == 0 &&
         zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kRegularFile0600 << 16) == 0;
}

// An archive being written; discarded unless finished.
struct Archive {
  zip_t* za = nullptr;
  ~Archive() {
    if (za) zip_discard(za);
  }
};

// Adds one log file under logs/<name>.
Status add_log_file(zip_t* za, const std::filesystem::path& path, const std::string& name, CopyFailure& failure) {
  // Opened here only to report an unreadable file now; the copy opens it again when it runs.
  if (File probe(std::fopen(path.c_str(), "rbe")); !probe) {
    return err(fmt::format("open {}: {}", path.string(), errno_text(errno)));
  }
  auto* state = new LogFileSource{.path = path, .name = name, .failure = &failure};
  zip_error_init(&state->error);
  zip_source_t* src = zip_source_function(za, log_file_callback, state);
  if (!src) {
    zip_error_fini(&state->error);
    delete state;
    return err(fmt::format("zip start {}: {}", name, zip_error_text(za)));
  }
  const zip_int64_t index = zip_file_add(za, ("logs/" + name).c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(src);
    return err(fmt::format("zip start {}: {}", name, zip_error_text(za)));
  }
  if (!set_entry_attributes(za, index)) return err(fmt::format("zip start {}: {}", name, zip_error_text(za)));
  return {};
}

// Every regular file of the log folder (links followed) whose name is UTF-8, in listing order.
Status add_log_files(zip_t* za, const std::filesystem::path& log_dir, const std::filesystem::path& dest,
                     const std::filesystem::path& temp, CopyFailure& failure) {
  std::error_code ec;
  if (!std::filesystem::is_directory(log_dir, ec)) return {};  // no logs yet is not an error
  std::filesystem::directory_iterator it(log_dir, ec);
  if (ec) return err(fmt::format("read_dir {}: {}", log_dir.string(), ec.message()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return err(fmt::format("dir entry: {}", ec.message()));
    const auto name_bytes = it->path().filename().native();
    const auto path = log_dir / it->path().filename();
    std::error_code st_ec;
    if (!std::filesystem::is_regular_file(path, st_ec)) continue;
    if (!util::is_valid_utf8(name_bytes)) continue;
    // An archive written into the log folder would otherwise be read while it is being written.
    if (std::filesystem::equivalent(path, dest, st_ec) || std::filesystem::equivalent(path, temp, st_ec)) continue;
    TRY(add_log_file(za, path, name_bytes, failure));
  }
  if (ec) return err(fmt::format("dir entry: {}", ec.message()));
  return {};
}

}  // namespace

std::string format_gib(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1073741824.0);
}

std::string system_info_text(const platform::OsInfo& os, std::string_view arch, util::SystemTime now) {
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line(fmt::format("{} — Diagnostics", kProductName));
  line(fmt::format("Generated: {}", util::rfc3339_utc(now)));
  line(fmt::format("App version: {}", TALVORA_VERSION));
  line(fmt::format("App identifier: {}", util::kAppIdentifier));
  line("");
  line(fmt::format("OS: {} {}", os.name, os.version));
  line(fmt::format("Kernel: {}", os.kernel_release));
  line(fmt::format("Arch: {}", arch));
  line(fmt::format("CPUs: {}", os.cpu_count));
  line(fmt::format("Total memory: {} GiB", format_gib(os.total_memory_bytes)));
  line("");
  line("Review this archive before sharing — log lines may contain");
  line("file paths, model names, and short transcript snippets.");
  return out;
}

Result<DiagnosticsArchive> export_diagnostics(const std::filesystem::path& dest, util::TakenName taken) {
  return export_diagnostics(dest, taken, util::log_dir());
}

Result<DiagnosticsArchive> export_diagnostics(const std::filesystem::path& dest, util::TakenName taken,
                                              const std::filesystem::path& log_dir) {
  // Whatever is at a name that is not to be replaced is simply passed over for a free one.
  if (taken == util::TakenName::replace_confirmed) {
    TRY(util::check_write_target("diagnostics file", dest));
  } else if (!dest.is_absolute()) {
    return err(fmt::format("diagnostics file must be an absolute path: {}", dest.string()));
  }
  // Until it is published, a failure leaves nothing behind: the temporary file goes with `temp`.
  util::TempFile temp = TRY(util::TempFile::create(dest.parent_path(), dest.filename().string()));
  const int stream_fd = ::dup(temp.fd());
  File file(stream_fd >= 0 ? ::fdopen(stream_fd, "wb") : nullptr);
  if (!file) {
    const int e = errno;
    if (stream_fd >= 0) ::close(stream_fd);
    return err(fmt::format("create {}: {}", dest.string(), errno_text(e)));
  }

  ArchiveTarget target{.file = file.get()};
  zip_error_init(&target.error);
  struct ErrorFini {
    zip_error_t* e;
    ~ErrorFini() { zip_error_fini(e); }
  } target_error_fini{&target.error};

  Archive archive;
  zip_error_t open_error;
  zip_error_init(&open_error);
  zip_source_t* target_src = zip_source_function_create(archive_target_callback, &target, &open_error);
  if (target_src) {
    archive.za = zip_open_from_source(target_src, ZIP_CREATE | ZIP_TRUNCATE, &open_error);
    if (!archive.za) zip_source_free(target_src);
  }
  if (!archive.za) {
    std::string text = zip_error_strerror(&open_error);
    zip_error_fini(&open_error);
    return err(fmt::format("zip start system_info: {}", text));
  }
  zip_error_fini(&open_error);

  const std::string info = system_info_text(platform::read_os_info(), platform::build_architecture(), util::system_now());
  zip_source_t* info_src = zip_source_buffer(archive.za, info.data(), info.size(), 0);
  if (!info_src) return err(fmt::format("zip write system_info: {}", zip_error_text(archive.za)));
  const zip_int64_t info_index = zip_file_add(archive.za, "system_info.txt", info_src, ZIP_FL_ENC_UTF_8);
  if (info_index < 0) {
    zip_source_free(info_src);
    return err(fmt::format("zip start system_info: {}", zip_error_text(archive.za)));
  }
  if (!set_entry_attributes(archive.za, info_index)) {
    return err(fmt::format("zip start system_info: {}", zip_error_text(archive.za)));
  }

  CopyFailure failure;
  TRY(add_log_files(archive.za, log_dir, dest, temp.path(), failure));

  // Writes everything: this is where the log files are read.
  if (zip_close(archive.za) != 0) {
    if (!failure.text.empty()) return err(failure.text);
    return err(fmt::format("zip finish: {}", zip_error_text(archive.za)));
  }
  archive.za = nullptr;

  std::uint64_t size = 0;
  if (std::fflush(file.get()) != 0 || ::fsync(::fileno(file.get())) != 0)
    return err(fmt::format("write {}: {}", dest.string(), errno_text(errno)));
  if (::fseeko(file.get(), 0, SEEK_END) == 0) {
    const auto end = ::ftello(file.get());
    if (end > 0) size = static_cast<std::uint64_t>(end);
  }
  if (std::fclose(file.release()) != 0) return err(fmt::format("write {}: {}", dest.string(), errno_text(errno)));
  const std::filesystem::path written = TRY(temp.publish(dest, taken));
  TLOG_INFO(kDiagnosticsLogTarget, "diagnostics exported", {"dest", written}, {"size", size});
  return DiagnosticsArchive{written, size};
}

}  // namespace talvora_offline_lib::startup
