// The streaming writer uses minizip, which writes entry by entry into a seekable file (it goes back
// to fill each local header's sizes and CRC). Its header is included by its folder name: the
// library's own include folder would shadow libzip's zip.h, which the readers use.
#include "transfer/bundle/writer.hpp"

#include <fcntl.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "transfer/files.hpp"
#include "util/file_name.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"

namespace talvora_offline_lib::transfer::bundle {

namespace fs = std::filesystem;

namespace {

// Size of the stdio buffer that create() gives the staging stream.
constexpr std::size_t kWriteBuffer = 8192;
// 1980-01-01 00:00:00 as an MS-DOS date (high word) and time (low word).
constexpr uLong kDosDate1980 = 0x0021ul << 16;
// ZIP keeps the Unix mode in the high 16 bits of the external attributes: a regular file that its
// owner may write and everyone may read.
constexpr uLong kUnixFileMode = 0100644ul << 16;
// Made by Unix (3), ZIP version 4.5.
constexpr uLong kVersionMadeBy = (3ul << 8) | 45ul;

// The staging file as minizip's I/O layer sees it: our own FILE over the descriptor we created
// exclusively. Closing flushes it to disk first; a failure there is kept for finish() to report.
struct StagingFile {
  FILE* fp = nullptr;
  // Lent to the stream by setvbuf, so this struct has to outlive fp; the stream is closed before
  // the struct is freed.
  char buffer[kWriteBuffer];
  int close_error = 0;
  // The errno of the first failed write. It is kept because later calls can change errno before
  // the failure is reported.
  int write_error = 0;
  // Set by finish() just before the archive is closed, so a bundle that is dropped is not synced
  // to disk for nothing.
  bool sync_on_close = false;
  std::filesystem::path path;
};

// Opens nothing: minizip passes on the "file name" given to zipOpen2_64, which here is the
// StagingFile itself, and what is returned becomes the stream argument of the other callbacks.
voidpf ZCALLBACK staging_open(voidpf, const void* handle, int) { return const_cast<void*>(handle); }
uLong ZCALLBACK staging_read(voidpf, voidpf stream, void* buf, uLong size) {
  return std::fread(buf, 1, size, static_cast<StagingFile*>(stream)->fp);
}
uLong ZCALLBACK staging_write(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* f = static_cast<StagingFile*>(stream);
  const std::size_t n = std::fwrite(buf, 1, size, f->fp);
  // A short write that leaves errno at 0 is recorded as EIO, so a failure is never stored as 0,
  // which stands for no error.
  if (n != size && f->write_error == 0) f->write_error = errno ? errno : EIO;
  return n;
}
ZPOS64_T ZCALLBACK staging_tell(voidpf, voidpf stream) {
  return static_cast<ZPOS64_T>(::ftello(static_cast<StagingFile*>(stream)->fp));
}
long ZCALLBACK staging_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int whence = SEEK_SET;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) whence = SEEK_CUR;
  if (origin == ZLIB_FILEFUNC_SEEK_END) whence = SEEK_END;
  return ::fseeko(static_cast<StagingFile*>(stream)->fp, static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}
// The order matters: fflush first hands the buffered bytes to the system, since a sync before it
// would miss them, and fclose comes last because the sync needs the descriptor. The first error
// wins, and fclose runs even after one so that the stream is released.
int ZCALLBACK staging_close(voidpf, voidpf stream) {
  auto* f = static_cast<StagingFile*>(stream);
  if (!f->fp) return 0;
  int error = 0;
  if (std::fflush(f->fp) != 0) error = errno;
  if (!error && f->sync_on_close) error = sync_file(::fileno(f->fp), f->path);
  if (std::fclose(f->fp) != 0 && !error) error = errno;
  // Marks the stream as closed, so neither a second call nor ~Archive closes it again.
  f->fp = nullptr;
  f->close_error = error;
  return error ? -1 : 0;
}
int ZCALLBACK staging_error(voidpf, voidpf stream) { return std::ferror(static_cast<StagingFile*>(stream)->fp); }

// For ZIP_ERRNO the cause is looked up in order of reliability: the saved write error, then the
// current errno, then EIO when both are 0.
std::string zip_error_text(int code, const StagingFile& file) {
  if (code == ZIP_ERRNO) return errno_text(file.write_error ? file.write_error : (errno ? errno : EIO));
  switch (code) {
    case ZIP_PARAMERROR: return "invalid parameter";
    case ZIP_BADZIPFILE: return "bad zip file";
    case ZIP_INTERNALERROR: return "internal error";
    default: return fmt::format("zip error {}", code);
  }
}

bool has_non_ascii(std::string_view s) {
  for (char c : s) {
    // The cast is needed where char is signed: there a byte such as 0xC3 is negative and would
    // never compare as 0x80 or more.
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace

// Ties minizip's handle to the stream it writes through. The handle holds a bare pointer to the
// StagingFile, so file has to stay alive until zip is closed.
struct BundleWriter::Archive {
  std::unique_ptr<StagingFile> file;
  zipFile zip = nullptr;
  bool entry_open = false;

  ~Archive() {
    // Dropped unfinished: minizip closes what it has (its errors are of no interest now).
    if (zip) zipClose(zip, nullptr);
    // Reached with an open stream when create() fails before minizip has started; otherwise
    // staging_close has already cleared fp.
    if (file && file->fp) std::fclose(file->fp);
  }

  // Starts an entry; the previous one is closed by minizip.
  Status start(const std::string& name, bool media) {
    zip_fileinfo info{};
    // A fixed date keeps the time of the export out of the entry headers.
    info.dosDate = kDosDate1980;
    info.external_fa = kUnixFileMode;
    // Media is stored as it is, while JSON is deflated at level 6. The negative window size asks
    // for raw deflate data without a zlib header, as ZIP expects. Bit 11 marks the name as UTF-8
    // and is set only for names outside ASCII. The last argument reserves 64-bit sizes for media,
    // because the local header is written before the length is known and a recording may pass 4
    // GiB.
    const int rc = zipOpenNewFileInZip4_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                           media ? 0 : Z_DEFLATED, media ? 0 : 6, 0, -MAX_WBITS, 8,
                                           Z_DEFAULT_STRATEGY, nullptr, 0, kVersionMadeBy,
                                           has_non_ascii(name) ? (1ul << 11) : 0ul, media ? 1 : 0);
    if (rc != ZIP_OK) return err(zip_error_text(rc, *file));
    entry_open = true;
    return {};
  }
  Status write(std::string_view bytes) {
    const int rc = zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
    if (rc != ZIP_OK) return err(zip_error_text(rc, *file));
    return {};
  }
};

// staging_path_ reads the path from the parameter before staging_ takes it over. Members are
// initialised in the order the class declares them, so staging_path_ has to be declared first. The
// separate copy is also what finish() uses in messages after staging_ is gone.
BundleWriter::BundleWriter(fs::path final_path, util::TempFile staging, util::TakenName taken,
                           std::unique_ptr<Archive> archive)
    : final_path_(std::move(final_path)),
      staging_path_(staging.path()),
      staging_(std::move(staging)),
      taken_(taken),
      archive_(std::move(archive)) {}

BundleWriter::BundleWriter(BundleWriter&& other) noexcept
    : final_path_(std::move(other.final_path_)),
      staging_path_(std::move(other.staging_path_)),
      staging_(std::move(other.staging_)),
      taken_(other.taken_),
      archive_(std::move(other.archive_)),
      entries_(std::move(other.entries_)),
      done_(other.done_) {
  // A moved-from optional still counts as holding a value, so it is emptied by hand; otherwise the
  // old writer would seem to have a staging file.
  other.staging_.reset();
  other.done_ = true;  // the moved-from writer owns no file any more
}

// Covers every way out without a published bundle: an early error, a cancelled export, or a
// finish() that failed before publishing.
BundleWriter::~BundleWriter() {
  if (!done_) abandon();
}

// Prepares everything in the target folder but leaves final_path alone; that name is first taken
// in finish(). On an early return the locals release the stream and the staging file.
Result<BundleWriter> BundleWriter::create(const fs::path& final_path, util::TakenName taken) {
  if (!final_path.is_absolute())
    return err(fmt::format("bundle file must be an absolute path: {}", final_path.string()));
  const fs::path parent = final_path.parent_path();
  if (parent.empty()) return err(fmt::format("no parent directory for {}", final_path.string()));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return err(fmt::format("mkdir {}: {}", parent.string(), ec.message()));
  // What an earlier export of this process left here goes first; another writer's files stay.
  util::remove_temp_leftovers(parent, util::Leftovers::of_this_process);
  // The staging file sits in the folder of the final file, so that moving it into place stays
  // within one file system.
  util::TempFile staging = TRY(util::TempFile::create(parent, final_path.filename().string()));
  auto archive = std::make_unique<Archive>();
  archive->file = std::make_unique<StagingFile>();
  archive->file->path = staging.path();
  // The stream has a descriptor of its own: closing it leaves the staging file held.
  const int fd = ::dup(staging.fd());
  archive->file->fp = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!archive->file->fp) {
    // Saved first, because close() may change errno.
    const int e = errno;
    if (fd >= 0) ::close(fd);
    return err(fmt::format("create {}: {}", staging.path().string(), errno_text(e)));
  }
  // Has to come before the first read or write on the stream, as stdio requires.
  std::setvbuf(archive->file->fp, archive->file->buffer, _IOFBF, kWriteBuffer);
  // minizip copies this table when the archive is opened, so a local one is enough.
  zlib_filefunc64_def io{};
  io.zopen64_file = staging_open;
  io.zread_file = staging_read;
  io.zwrite_file = staging_write;
  io.ztell64_file = staging_tell;
  io.zseek64_file = staging_seek;
  io.zclose_file = staging_close;
  io.zerror_file = staging_error;
  archive->zip = zipOpen2_64(archive->file.get(), APPEND_STATUS_CREATE, nullptr, &io);
  if (!archive->zip) return err(fmt::format("create {}: could not start the archive", staging.path().string()));
  return BundleWriter(final_path, std::move(staging), taken, std::move(archive));
}

// Writes the record, then the media, and notes the project for the manifest last, so a project
// that failed part way is not listed. The id is checked before anything else because it becomes
// part of the entry names.
Status BundleWriter::write_project(const ProjectBundle& project, const std::optional<fs::path>& media_path,
                                   const ChunkCallback& on_chunk) {
  if (!is_safe_job_id(project.job_id)) return err(fmt::format("refusing to bundle unsafe job id: {}", project.job_id));
  const std::string printed = print_project(project);
  const std::string entry = project_entry_name(project.job_id);
  if (!archive_) return err("bundle writer already finished");
  TRY_CTX(archive_->start(entry, false), "start {}", entry);
  TRY_CTX(archive_->write(printed), "write {}", entry);
  std::optional<MediaEntry> media;
  if (media_path) media = TRY(add_media(project.job_id, *media_path, on_chunk));
  // The counts are taken from the lists just written: 120 segments by 2 speakers are listed as 120
  // and 2, so a reader can show them without opening the record.
  entries_.push_back(ManifestEntry{
      .job_id = project.job_id,
      .name = project.job.name,
      .source_kind = project.job.source_kind,
      .media_kind = project.job.media_kind,
      .duration_seconds = project.job.duration_seconds,
      .segment_count = project.segments.size(),
      .speaker_count = project.speakers.size(),
      .folder_path = project.folder_path,
      .project_path = entry,
      .media = std::move(media),
  });
  return {};
}

// Reads the file once and feeds each chunk to the hash and to the archive, so the recorded hash
// and size describe exactly the bytes that were stored, even if the file changes meanwhile.
Result<MediaEntry> BundleWriter::add_media(std::string_view job_id, const fs::path& media_path,
                                           const ChunkCallback& on_chunk) {
  // A path ending in a slash has an empty last part, and "." or ".." name a folder, so none of
  // them gives a name to store.
  const fs::path last = media_path.filename();
  if (last.empty() || last == "." || last == "..") {
    return err(fmt::format("media path has no file name: {}", media_path.string()));
  }
  const std::string stored = util::sanitize_file_name(last.string());
  const std::string entry = media_entry_name(job_id, stored);
  const int fd = ::open(media_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(fmt::format("open media {}: {}", media_path.string(), errno_text(errno)));
  // Closes the source on each of the returns below, including those hidden in the TRY macros.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (!archive_) return err("bundle writer already finished");
  TRY_CTX(archive_->start(entry, true), "start {}", entry);
  util::Sha256 hash;
  std::uint64_t count = 0;
  std::string buffer(kMediaChunkBytes, '\0');
  for (;;) {
    // A full chunk whenever the file has one, so progress and cancellation go by whole MiB.
    std::size_t got = 0;
    // read() may return less than asked, so this loop goes on until the buffer is full or the file
    // ends. A 2.5 MiB file gives chunks of 1, 1 and 0.5 MiB.
    while (got < buffer.size()) {
      const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(fmt::format("read media {}: {}", media_path.string(), errno_text(errno)));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Reached with 0 for an empty file, or after the last full chunk of a file whose length is a
    // whole number of MiB. An empty file still gets its entry, with a size of 0.
    if (got == 0) break;
    const std::string_view chunk(buffer.data(), got);
    hash.update(chunk);
    TRY_CTX(archive_->write(chunk), "write {}", entry);
    // The callback is given the size of this chunk, not the running total, and returning false
    // stops the copy with the error "cancelled".
    if (on_chunk && !on_chunk(got)) return err("cancelled");
    count += got;
    // A short chunk means the end of the file was seen, which saves one more read.
    if (got < buffer.size()) break;
  }
  return MediaEntry{.path = entry, .file_name = stored, .bytes = count, .sha256 = hash.finish_hex()};
}

// Writes the manifest last, when all projects are known, closes the archive, and only then gives
// the file its final name, so that name does not show a half-written bundle. Returns the size of
// the published file.
Result<std::uint64_t> BundleWriter::finish(std::string_view app_version, std::int64_t exported_at_epoch_ms) {
  Manifest manifest{.format = std::string(kFormat),
                    .format_version = kFormatVersion,
                    .app_version = std::string(app_version),
                    .exported_at_epoch_ms = exported_at_epoch_ms,
                    .projects = std::move(entries_)};
  // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly.
  entries_.clear();
  const std::string printed = print_manifest(manifest);
  if (!archive_) return err("bundle writer already finished");
  // The archive leaves the writer whatever happens next: a second finish() finds nothing.
  std::unique_ptr<Archive> archive = std::move(archive_);
  TRY_CTX(archive->start(std::string(kManifestName), false), "start manifest");
  TRY_CTX(archive->write(printed), "write manifest");
  archive->file->sync_on_close = true;
  // Writes the central directory and then calls staging_close, which flushes, syncs and closes the
  // stream. The handle is freed even on failure, hence the null below that keeps ~Archive from
  // closing it twice.
  const int rc = zipClose(archive->zip, nullptr);
  archive->zip = nullptr;
  // Looked at before rc because it holds the system's own error, where rc gives just a general
  // code.
  if (archive->file->close_error) {
    return err(fmt::format("flush {}: {}", staging_path_.string(), errno_text(archive->file->close_error)));
  }
  if (rc != ZIP_OK) return err(fmt::format("finalize archive: {}", zip_error_text(rc, *archive->file)));
  // The folder is the user's: the bundle takes a free name there unless replacing was confirmed.
  auto published = staging_->publish(final_path_, taken_);
  // Done before the result is checked, so that a failed publication is reported here and the
  // destructor finds nothing left to abandon.
  staging_.reset();
  done_ = true;  // published, or removed by the failed publication
  if (!published) {
    return err(
        fmt::format("move {} into place at {}: {}", staging_path_.string(), final_path_.string(), published.error()));
  }
  note_file_step(FileStep::rename, staging_path_);
  note_file_step(FileStep::sync_folder, published->parent_path());
  // Publishing may have settled on another free name than the one asked for, so the real path
  // replaces it before the size is read.
  final_path_ = std::move(*published);
  std::error_code ec;
  const auto size = fs::file_size(final_path_, ec);
  // The bundle is already in place, so a size that cannot be read is returned as 0 instead of
  // failing the export.
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// The archive goes first, because closing it still writes to the staging file; the file itself is
// released after that. Calling this with nothing held does nothing and logs nothing.
void BundleWriter::abandon() {
  archive_.reset();
  if (staging_) TLOG_INFO(kLogTarget, "removing abandoned bundle staging file", {"path", staging_path_.string()});
  staging_.reset();
}

}  // namespace talvora_offline_lib::transfer::bundle
