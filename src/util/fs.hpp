#pragma once
// Whole-file reads and crash-safe whole-file writes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

namespace talvora_offline_lib::util {

// Replaces `path` with `bytes` so that a reader, or the next start after a crash, sees either the
// whole old or the whole new content: the bytes go to a temporary file in the same folder
// (util/user_file's scheme), which is flushed to disk, renamed over the target, and the folder is
// flushed so the rename itself survives a power cut. On failure the temporary file is removed and
// the target is untouched. The file gets exactly `mode`. For the application's own files; a file in
// a user's folder goes through util/user_file. Errors: "write {temp}: {cause}", "rename {temp} ->
// {path}: {cause}".
Status atomic_write(const std::filesystem::path& path, std::string_view bytes, std::uint32_t mode = 0600);

// The same through a fixed temporary path (which must be in the target's folder); a file left there
// by an earlier crash is truncated and reused. For callers whose saves never overlap.
Status atomic_write_via(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view bytes,
                        std::uint32_t mode = 0600);

// Where an atomic write stopped, for callers that word their own error texts.
enum class WriteStep { open, write, sync, rename };
struct WriteFailure {
  WriteStep step = WriteStep::open;
  std::filesystem::path temp;  // the temporary file (already removed)
  int error = 0;               // the system's error number
};

// Writes all of `bytes` to `fd`, going on after a write cut short by a signal: 0, or the error
// number of the write that failed.
int write_all(int fd, std::string_view bytes);

// The whole file. Error: "read {path}: {cause}".
Result<std::string> read_file(const std::filesystem::path& path);
// For callers that treat some errors (a missing file) differently: none and `ec` set on failure.
std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& ec);

namespace fs_detail {
// The failure a test asked the next write to meet (fs_testing::fail_next_write), taken once.
struct InjectedFailure {
  WriteStep step{};
  int error = 0;
  bool hits(WriteStep s) const { return error != 0 && step == s; }
};
InjectedFailure take_injected_failure();
}  // namespace fs_detail

namespace fs_testing {
using util::WriteStep;
// Makes the next atomic write in this process fail at `step` with the error number `error`, as if
// the system had refused it (disk full, I/O error ...). For tests of failure handling.
void fail_next_write(WriteStep step, int error);
// Makes the next read_file in this process fail with the error number `error` (a file the process
// may not read, an I/O error ...).
void fail_next_read(int error);
// Which way util::publish_new_files takes a name: 0 as the file system allows (the default), 1 as if it
// had no rename without replace, 2 as if it had no hard links either (only the placeholder).
void publish_without(int level);
}  // namespace fs_testing

}  // namespace talvora_offline_lib::util
