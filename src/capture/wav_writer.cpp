/*
 * Writes WAV files through a memory buffer and repairs the size fields of existing ones. Samples
 * collect in put, flush writes them at a position computed from the running byte count, and
 * checkpoint flushes before it rewrites the sizes, so the header is updated only after the samples
 * it counts were written. All writes name their file offset, so patching the header never disturbs
 * where samples go. The repair function needs no writer: it walks a file's chunks and derives the
 * sizes from its length.
 */
#include "capture/wav_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

namespace talvora_offline_lib::capture {
namespace {

// A flush threshold rather than a cap: put appends the whole span first, so one large write can
// grow the buffer past it.
constexpr std::size_t kBufferBytes = 8192;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

void put_u16(std::vector<unsigned char>& b, std::uint16_t v) {
  b.push_back(static_cast<unsigned char>(v & 0xff));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void put_u32(std::vector<unsigned char>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xff));
}
void put_tag(std::vector<unsigned char>& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

// Must match the bytes wav_header produces, since flush places the samples by it: 12 + (8 + 16) +
// 8 = 44 for PCM, 12 + (8 + 40) + 8 = 68 for float.
std::size_t header_size(WavWriter::Kind kind) { return kind == WavWriter::Kind::pcm16_mono ? 44 : 68; }
std::size_t frame_bytes(WavWriter::Kind kind) { return kind == WavWriter::Kind::pcm16_mono ? 2 : 8; }

// pwrite may take only part of the bytes, so the loop moves pointer, count and offset on together
// until nothing is left; an interrupted call is simply repeated.
Status write_all_at(int fd, const unsigned char* p, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
  return {};
}

std::uint32_t read_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Whether chunks with four-letter ASCII tags run from `at` exactly to `end`, at least one of them.
bool trailing_chunks_fit(int fd, std::uint64_t at, std::uint64_t end) {
  if (at >= end) return false;
  while (at + 8 <= end) {
    unsigned char chunk[8];
    if (::pread(fd, chunk, 8, static_cast<off_t>(at)) != 8) return false;
    for (int i = 0; i < 4; ++i) {
      if (chunk[i] < 0x20 || chunk[i] > 0x7e) return false;
    }
    const std::uint64_t size = read_u32(chunk + 4);
    // Chunks of odd size are followed by a pad byte that their size does not count.
    at += 8 + size + (size & 1);
    // The second case accepts a file whose last odd-sized chunk lacks its pad byte, which puts
    // `at` one past the end.
    if (at == end || (at == end + 1 && (size & 1))) return true;
  }
  return false;
}

}  // namespace

std::uint64_t WavWriter::max_data_bytes(Kind kind) {
  const std::uint64_t limit = std::numeric_limits<std::uint32_t>::max() - (header_size(kind) - 8);
  // Rounded down to whole frames: for PCM 4294967295 - 36 = 4294967259 becomes 4294967258.
  return limit - limit % frame_bytes(kind);
}

std::vector<unsigned char> wav_header(WavWriter::Kind kind, std::uint32_t data_bytes) {
  std::vector<unsigned char> h;
  const bool pcm = kind == WavWriter::Kind::pcm16_mono;
  put_tag(h, "RIFF");
  put_u32(h, data_bytes + static_cast<std::uint32_t>(header_size(kind) - 8));
  put_tag(h, "WAVE");
  put_tag(h, "fmt ");
  put_u32(h, pcm ? 16 : 40);
  put_u16(h, pcm ? 1 : 0xFFFE);
  put_u16(h, pcm ? 1 : 2);
  put_u32(h, 16000);
  put_u32(h, pcm ? 32000 : 128000);
  put_u16(h, pcm ? 2 : 8);
  put_u16(h, pcm ? 16 : 32);
  if (!pcm) {
    put_u16(h, 22);
    put_u16(h, 32);
    put_u32(h, 3);
    static constexpr std::array<unsigned char, 16> kFloatGuid = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                                 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    h.insert(h.end(), kFloatGuid.begin(), kFloatGuid.end());
  }
  // The data size has to stay the last field, because write_sizes finds it as the header's final
  // four bytes.
  put_tag(h, "data");
  put_u32(h, data_bytes);
  return h;
}

WavWriter::WavWriter(int fd, Kind kind) : fd_(fd), kind_(kind) { buffer_.reserve(kBufferBytes); }

// The source is left with descriptor -1, so its destructor returns early and does not close the
// file the new writer now owns.
WavWriter::WavWriter(WavWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), kind_(o.kind_), buffer_(std::move(o.buffer_)), data_bytes_(o.data_bytes_) {}

// An error here is dropped; a caller that must know whether the file was completed calls finalize
// itself.
WavWriter::~WavWriter() {
  if (fd_ < 0) return;
  (void)finalize();
}

Result<WavWriter> WavWriter::create(const std::filesystem::path& path, Kind kind) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return err(errno_text(errno));
  // The writer takes the descriptor before the header is written, so a failure below closes it
  // through the destructor.
  WavWriter w(fd, kind);
  const auto header = wav_header(kind, 0);
  if (auto st = write_all_at(fd, header.data(), header.size(), 0); !st) return err(st.error());
  return w;
}

Status WavWriter::put(const void* bytes, std::size_t n) {
  if (fd_ < 0) return err("file is closed");
  // Checked before anything is buffered, so a refused write leaves no partial frame. It also keeps
  // data_bytes_ within 32 bits for the cast in write_sizes.
  if (data_bytes_ + n > max_data_bytes(kind_)) return err("the file has reached the largest size a WAV header can describe");
  const auto* p = static_cast<const unsigned char*>(bytes);
  buffer_.insert(buffer_.end(), p, p + n);
  data_bytes_ += n;
  if (buffer_.size() >= kBufferBytes) return flush();
  return {};
}

Status WavWriter::flush() {
  if (buffer_.empty()) return {};
  // data_bytes_ already includes the buffered bytes, so they are subtracted to find where the
  // block starts. With single PCM samples the first full buffer goes to 44 + 8192 - 8192 = 44, the
  // second to 8236.
  const off_t at = static_cast<off_t>(header_size(kind_) + data_bytes_ - buffer_.size());
  auto st = write_all_at(fd_, buffer_.data(), buffer_.size(), at);
  buffer_.clear();
  return st;
}

Status WavWriter::write_sizes() {
  const auto header = wav_header(kind_, static_cast<std::uint32_t>(data_bytes_));
  // Only the two size fields: offset 4 and the last four bytes of the header.
  TRY(write_all_at(fd_, header.data() + 4, 4, 4));
  return write_all_at(fd_, header.data() + header.size() - 4, 4, static_cast<off_t>(header.size() - 4));
}

Status WavWriter::checkpoint() {
  if (fd_ < 0) return err("file is closed");
  TRY(flush());
  return write_sizes();
}

// Closes the descriptor even when the checkpoint fails, and returns that error. Calling it again
// does nothing and succeeds.
Status WavWriter::finalize() {
  if (fd_ < 0) return {};
  auto st = checkpoint();
  ::close(std::exchange(fd_, -1));
  return st;
}

Result<bool> repair_wav_header(const std::filesystem::path& path) {
  auto fail = [&](const std::string& cause) { return err(fmt::format("repair wav {}: {}", path.string(), cause)); };
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  unsigned char head[12];
  if (::pread(fd, head, 12, 0) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return fail("not a RIFF/WAVE file");
  // Walk the chunks to the data chunk, noting the frame size from the format chunk.
  std::uint64_t at = 12;
  // Stays 1 when no format chunk comes before the data, and then no partial frame is trimmed.
  std::uint32_t block_align = 1;
  while (at + 8 <= length) {
    unsigned char chunk[8];
    if (::pread(fd, chunk, 8, static_cast<off_t>(at)) != 8) return fail("short read");
    const std::uint32_t size = read_u32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char fmt_body[14];
      if (::pread(fd, fmt_body, 14, static_cast<off_t>(at + 8)) == 14)
        block_align = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(fmt_body[12] | fmt_body[13] << 8));
    }
    if (std::memcmp(chunk, "data", 4) == 0) {
      const std::uint64_t data_start = at + 8;
      std::uint64_t data = length - data_start;
      std::uint64_t riff_end = 0;
      // A data size that ends where well-formed chunks take the file to its end is right: what
      // follows it is those chunks, not samples.
      if (size > 0 && trailing_chunks_fit(fd, data_start + size + (size & 1), length)) {
        // Example: a data size of 1000 after a 44-byte header in a 1064-byte file leaves 20 bytes
        // at 1044; a chunk of 8 + 12 bytes fits them exactly, so 1000 is kept.
        data = size;
        riff_end = length;
      } else {
        // Otherwise the length decides, also for a size still 0 from creation. A 1047-byte PCM
        // file with a 44-byte header has 1003 bytes after it, trimmed to 1002, and its RIFF size
        // becomes 1046 - 8 = 1038.
        const std::uint64_t limit = std::numeric_limits<std::uint32_t>::max() - (data_start - 8);
        data = std::min(data, limit);
        data -= data % block_align;
        riff_end = data_start + data;
      }
      const std::uint32_t riff = static_cast<std::uint32_t>(std::min<std::uint64_t>(riff_end - 8, std::numeric_limits<std::uint32_t>::max()));
      // Both fields already agree, so the file is left untouched.
      if (size == data && read_u32(head + 4) == riff) return false;
      unsigned char field[4];
      for (int i = 0; i < 4; ++i) field[i] = static_cast<unsigned char>((data >> (8 * i)) & 0xff);
      if (auto w = write_all_at(fd, field, 4, static_cast<off_t>(at + 4)); !w) return fail(w.error());
      for (int i = 0; i < 4; ++i) field[i] = static_cast<unsigned char>((riff >> (8 * i)) & 0xff);
      if (auto w = write_all_at(fd, field, 4, 4); !w) return fail(w.error());
      return true;
    }
    // An unfinished chunk other than data: nothing to repair that we understand.
    at += 8 + size + (size & 1);
  }
  // Reached when the walk passes the end of the file, including when a chunk before the data
  // claims more bytes than the file has.
  return fail("no data chunk");
}

}  // namespace talvora_offline_lib::capture
