#pragma once
// Reading ZIP archives that come from outside (DOCX packages, project bundles): entries found by
// exact name, every entry's content capped while it inflates (the declared size is not trusted),
// CRC checked by the ZIP layer, and the checks that keep an archive from naming anything outside
// the place it is unpacked to (entry names, link entries, repeated names).
//
//   auto zip = TRY(util::ZipReader::from_memory(bytes));
//   auto index = TRY(zip.locate("word/document.xml"));
//   std::string xml = TRY(zip.read(index, 50 << 20));
//
// Error texts are the ZIP layer's own ("No such file", "CRC error", "Not a zip archive") or the
// ones documented below; callers put their context in front.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace talvora_offline_lib::util {

// A name that stays inside the folder it would be unpacked into: not empty, not absolute, no ".."
// component, no backslash, no control character.
bool is_safe_entry_name(std::string_view name);

// "uncompressed size is over the limit of {cap} bytes"
std::string zip_too_large_text(std::size_t cap);

struct ZipEntryInfo {
  std::string name;
  std::uint64_t size = 0;        // as the archive declares it
  std::uint64_t compressed_size = 0;  // as the archive declares it
  std::int32_t method = 8;       // compression method (0 stored, 8 deflate)
  bool is_link = false;          // a Unix symbolic link entry
  bool is_directory = false;     // the name ends in '/'
};

class ZipReader {
 public:
  // Over bytes that the caller keeps alive while the reader lives. Error: the ZIP layer's text.
  static Result<ZipReader> from_memory(std::string_view bytes);
  // Over an open file; the reader takes the descriptor over (closed on failure too). Reads go
  // through a buffer of 8192 bytes. Error: the ZIP layer's text.
  static Result<ZipReader> from_fd(int fd);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  std::uint64_t entry_count() const;
  // Error: the ZIP layer's text.
  Result<ZipEntryInfo> entry(std::uint64_t index) const;
  // The index of the entry named exactly `name` (case-sensitive). Error: the ZIP layer's text
  // ("No such file").
  Result<std::uint64_t> locate(std::string_view name) const;

  // Every entry has a safe name, none is a link, no name occurs twice. Errors: "refused entry name
  // {json-quoted name}", "link entry {name}", "duplicate entry name {name}".
  Status check_entries() const;

  // The whole content of an entry; refused as soon as more than `cap` bytes came out of it (and,
  // with `budget`, more than *budget bytes, which are then counted off). Errors: the ZIP layer's
  // text, zip_too_large_text(cap).
  Result<std::string> read(std::uint64_t index, std::size_t cap, std::size_t* budget = nullptr) const;

  // An entry read piece by piece (CRC checked at its end by the ZIP layer).
  class Stream {
   public:
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();
    // Up to `size` bytes; 0 at the end. Error: the ZIP layer's text.
    Result<std::size_t> read(char* out, std::size_t size);

   private:
    friend class ZipReader;
    struct Impl;
    explicit Stream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
  };
  Result<Stream> open(std::uint64_t index) const;

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvora_offline_lib::util
