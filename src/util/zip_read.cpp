/*
 * Reads ZIP archives through libzip, from bytes in memory or from a descriptor. Both factories
 * make a libzip source and hand it to open_source, and the reader's Impl then owns the archive
 * handle. Entries are addressed by index, which locate finds from a name; read drains a Stream
 * from open and counts the bytes that really come out. check_entries is a separate step that
 * neither opening nor reading takes, so a caller that unpacks by entry name has to call it first.
 * A Stream reads through its reader's archive and is usable only while that reader lives.
 */
#include "util/zip_read.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <cstdio>
#include <unordered_set>

#include "util/json.hpp"

namespace talvora_offline_lib::util {

struct ZipReader::Impl {
  zip_t* archive = nullptr;
  // A file-backed reader owns its FILE and its read buffer; libzip reads through both.
  FILE* file = nullptr;
  std::unique_ptr<char[]> file_buffer;
  // The archive goes first, as discarding it may close the FILE its source owns. The buffer is a
  // member and so is freed after this body, when stdio no longer needs it.
  ~Impl() {
    if (archive) zip_discard(archive);
    if (file) std::fclose(file);
  }
};

struct ZipReader::Stream::Impl {
  zip_file_t* file = nullptr;
  ~Impl() {
    if (file) zip_fclose(file);
  }
};

bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    // Whole components are compared, so "a..b" passes. For "a/.." the second round takes offsets 2
    // to 4 and finds "..". A trailing slash only leaves an empty last component, which is allowed.
    if (name.substr(pos, slash - pos) == "..") return false;
    pos = slash + 1;
  }
  return true;
}

std::string zip_too_large_text(std::size_t cap) {
  return fmt::format("uncompressed size is over the limit of {} bytes", cap);
}

namespace {

// Opens the archive over `source`; the source is freed on failure.
Result<zip_t*> open_source(zip_source_t* source, zip_error_t& error) {
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    // libzip takes the source over only when opening succeeds. For from_fd, freeing it here also
    // closes the FILE.
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return err(std::move(text));
  }
  zip_error_fini(&error);
  return archive;
}

}  // namespace

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::from_memory(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the bytes, which stay the caller's.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return err(std::move(text));
  }
  auto impl = std::make_unique<Impl>();
  impl->archive = TRY(open_source(source, error));
  return ZipReader(std::move(impl));
}

Result<ZipReader> ZipReader::from_fd(int fd) {
  auto impl = std::make_unique<Impl>();
  impl->file = ::fdopen(fd, "rb");
  if (!impl->file) {
    // close may overwrite errno, so the cause is saved first. A failed fdopen leaves the
    // descriptor open.
    const int e = errno;
    ::close(fd);
    return err(std::error_code(e, std::generic_category()).message());
  }
  // On the heap, so the address given to setvbuf still holds after the reader is moved; it must be
  // set before the first read.
  impl->file_buffer = std::make_unique<char[]>(8192);
  std::setvbuf(impl->file, impl->file_buffer.get(), _IOFBF, 8192);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(impl->file, 0, -1, &error);
  if (!source) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return err(std::move(text));
  }
  // The source owns the FILE from here on and closes it when it is freed (with the archive, or at
  // once when opening fails); the buffer stays with the reader until then.
  impl->file = nullptr;
  // If this fails, impl->file is already null, so ~Impl does not close the FILE a second time.
  impl->archive = TRY(open_source(source, error));
  return ZipReader(std::move(impl));
}

std::uint64_t ZipReader::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(impl_->archive, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<ZipEntryInfo> ZipReader::entry(std::uint64_t index) const {
  const char* name = zip_get_name(impl_->archive, index, ZIP_FL_ENC_GUESS);
  if (!name) return err(zip_strerror(impl_->archive));
  ZipEntryInfo info;
  info.name = name;
  info.is_directory = !info.name.empty() && info.name.back() == '/';
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->archive, index, 0, &st) != 0) return err(zip_strerror(impl_->archive));
  // A field libzip does not mark valid keeps its default from ZipEntryInfo, so a size of 0 can
  // also mean undeclared.
  if (st.valid & ZIP_STAT_SIZE) info.size = st.size;
  if (st.valid & ZIP_STAT_COMP_SIZE) info.compressed_size = st.comp_size;
  if (st.valid & ZIP_STAT_COMP_METHOD) info.method = static_cast<std::int32_t>(st.comp_method);
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(impl_->archive, index, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    // Unix archives keep the file mode in the upper 16 bits: 0xA1FF0000 gives 0xA1FF, whose type
    // bits 0xA000 are S_IFLNK.
    info.is_link = ((attributes >> 16) & S_IFMT) == S_IFLNK;
  }
  return info;
}

Result<std::uint64_t> ZipReader::locate(std::string_view name) const {
  const std::string key(name);
  const zip_int64_t index = zip_name_locate(impl_->archive, key.c_str(), 0);
  if (index < 0) return err(zip_strerror(impl_->archive));
  return static_cast<std::uint64_t>(index);
}

Status ZipReader::check_entries() const {
  std::unordered_set<std::string> seen;
  const std::uint64_t count = entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    ZipEntryInfo info = TRY(entry(i));
    if (!is_safe_entry_name(info.name)) {
      // A refused name may hold control characters, so it is escaped for the message; the names
      // echoed below have passed the check.
      std::string quoted;
      json::escape_string(quoted, info.name);
      return err(fmt::format("refused entry name {}", quoted));
    }
    if (info.is_link) return err(fmt::format("link entry {}", info.name));
    if (!seen.insert(info.name).second) return err(fmt::format("duplicate entry name {}", info.name));
  }
  return {};
}

Result<std::string> ZipReader::read(std::uint64_t index, std::size_t cap, std::size_t* budget) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // Only a shortcut on the declared size. A missing or understated size is caught by the loop
  // below, and a failed stat is left for open to report.
  if (zip_stat_index(impl_->archive, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > cap)
    return err(zip_too_large_text(cap));
  Stream stream = TRY(open(index));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const std::size_t n = TRY(stream.read(buf, sizeof buf));
    if (n == 0) break;
    // Tested before appending, so `out` never grows past `cap`: with a cap of 100000, a second
    // piece of 65536 after a first one is refused. What earlier pieces took from the budget stays
    // taken on failure.
    if (out.size() + n > cap || (budget && n > *budget)) return err(zip_too_large_text(cap));
    if (budget) *budget -= n;
    out.append(buf, n);
  }
  return out;
}

ZipReader::Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::Stream::Stream(Stream&&) noexcept = default;
ZipReader::Stream& ZipReader::Stream::operator=(Stream&&) noexcept = default;
ZipReader::Stream::~Stream() = default;

Result<std::size_t> ZipReader::Stream::read(char* out, std::size_t size) {
  const zip_int64_t n = zip_fread(impl_->file, out, size);
  if (n < 0) return err(zip_file_strerror(impl_->file));
  return static_cast<std::size_t>(n);
}

Result<ZipReader::Stream> ZipReader::open(std::uint64_t index) const {
  auto impl = std::make_unique<Stream::Impl>();
  impl->file = zip_fopen_index(impl_->archive, index, 0);
  if (!impl->file) return err(zip_strerror(impl_->archive));
  return Stream(std::move(impl));
}

}  // namespace talvora_offline_lib::util
