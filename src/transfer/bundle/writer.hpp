#pragma once
// BundleWriter: writes one bundle entry by entry into a staging file beside its final path and
// moves it into place only once it is complete, so no half-written bundle ever stands under the
// final name. Project records are deflated, media stored with the ZIP64 extra, every entry dated
// 1980-01-01 with Unix mode 0644, and the manifest goes last.
//
//   auto w = TRY(BundleWriter::create(final_path));
//   for (...) TRY(w.write_project(project, media_path, on_chunk));
//   std::uint64_t bytes = TRY(w.finish(version, exported_at));
//
// A writer dropped before finish() removes its staging file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/bundle/format.hpp"
#include "util/user_file.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::transfer::bundle {

// Called after every media chunk with its length; false stops the copy ("cancelled").
using ChunkCallback = std::function<bool(std::uint64_t)>;

class BundleWriter {
 public:
  // Creates the parent folders and a new staging file beside the final path, a temporary file of
  // util/user_file (held while it is written: no other writer's sweep takes it, and this one takes
  // no other writer's). The final path must be absolute. Errors: "bundle file must be an absolute
  // path: {final}", "no parent directory for {final}", "mkdir {parent}: {}", "create {staging}: {}".
  // `taken` says what finish does when the final name is in use: the first free "name (n).ext"
  // beside it, or (a save dialog's confirmed choice) replacing a regular file.
  static Result<BundleWriter> create(const std::filesystem::path& final_path,
                                     util::TakenName taken = util::TakenName::next_free);

  BundleWriter(BundleWriter&&) noexcept;
  BundleWriter& operator=(BundleWriter&&) = delete;
  ~BundleWriter();

  // The record entry, then the media entry when `media_path` is given, then the manifest entry.
  // Errors: "refusing to bundle unsafe job id: {}", "bundle writer already finished",
  // "start {entry}: {}", "write {entry}: {}", and those of add_media.
  Status write_project(const ProjectBundle& project, const std::optional<std::filesystem::path>& media_path,
                       const ChunkCallback& on_chunk);

  // Stores the file in 1 MiB chunks, hashing what it stores. Errors: "media path has no file name:
  // {}", "open media {}: {}", "bundle writer already finished", "start {entry}: {}", "read media {}:
  // {}", "write {entry}: {}", "cancelled".
  Result<MediaEntry> add_media(std::string_view job_id, const std::filesystem::path& media_path,
                               const ChunkCallback& on_chunk);

  // Writes the manifest, completes the archive, flushes it to disk and publishes it at the final
  // path as create's `taken` says (then flushes the folder); final_path() is then the path it got.
  // Answers the bundle's size (0 when it cannot be read). Errors: "bundle writer already finished",
  // "start manifest: {}", "write manifest: {}", "finalize archive: {}", "flush {staging}: {}",
  // "move {staging} into place at {final}: {}".
  Result<std::uint64_t> finish(std::string_view app_version, std::int64_t exported_at_epoch_ms);

  const std::filesystem::path& final_path() const { return final_path_; }
  const std::filesystem::path& staging_path() const { return staging_path_; }

 private:
  struct Archive;
  BundleWriter(std::filesystem::path final_path, util::TempFile staging, util::TakenName taken,
               std::unique_ptr<Archive> archive);
  void abandon();

  std::filesystem::path final_path_;
  std::filesystem::path staging_path_;
  std::optional<util::TempFile> staging_;
  util::TakenName taken_ = util::TakenName::next_free;
  std::unique_ptr<Archive> archive_;
  std::vector<ManifestEntry> entries_;
  bool done_ = false;
};

}  // namespace talvora_offline_lib::transfer::bundle
