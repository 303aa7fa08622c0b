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
// whole old or the whole new content: the bytes go to a temporary file in the same folder, which
// is flushed to disk, renamed over the target, and the folder is flushed so the rename itself
// survives a power cut. On failure the temporary file is removed and the target is untouched.
// The file gets exactly `mode`. Errors: "write {temp}: {cause}", "rename {temp} -> {path}: {cause}".
// The temporary file is named after the target: "<name>.tmp.<unique suffix>".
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

// As atomic_write, for files the user owns and opens with other programs (exports): the new file
// gets 0666 minus the process umask, as any file the user creates would, and a failure comes back
// as its step and error number.
Expected<void, WriteFailure> atomic_write_user_file(const std::filesystem::path& path, std::string_view bytes);

// A place a caller outside the process named for a file this program writes: the path must be
// absolute (never resolved against the working folder), and whatever is there already must be a
// regular file that the write may replace, never a symbolic link, folder, device or pipe. `what`
// names the path in the sentence: "{what} must be an absolute path: {path}", "{what} {path} is a
// symbolic link; choose another name", "{what} {path} is not a regular file".
Status check_write_target(std::string_view what, const std::filesystem::path& path);
// The same for a folder named by the caller: absolute; when it exists, a folder (a link to one is
// followed, as the user chose it); one that cannot be looked at is left to its creation to report.
// "{what} must be an absolute path: {path}", "{what} {path} is not a folder".
Status check_target_folder(std::string_view what, const std::filesystem::path& path);

// A new file beside `target` under a name no one else uses ("<name>.tmp.<unique suffix>"), made
// 0666 minus the umask, for writers that stream their output; finish with replace_with_temp.
// Error: "create {target}: {cause}".
struct TempBeside {
  int fd = -1;  // owned by the caller
  std::filesystem::path path;
};
Result<TempBeside> create_temp_beside(const std::filesystem::path& target);
// Renames the finished temporary file over the target (replacing a symbolic link there rather than
// writing through it) and flushes the folder; on failure the temporary file is removed.
// Error: "rename {temp} -> {target}: {cause}".
Status replace_with_temp(const std::filesystem::path& temp, const std::filesystem::path& target);

// The whole file. Error: "read {path}: {cause}".
Result<std::string> read_file(const std::filesystem::path& path);
// For callers that treat some errors (a missing file) differently: none and `ec` set on failure.
std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& ec);

namespace fs_testing {
using util::WriteStep;
// Makes the next atomic write in this process fail at `step` with the error number `error`, as if
// the system had refused it (disk full, I/O error ...). For tests of failure handling.
void fail_next_write(WriteStep step, int error);
// Makes the next read_file in this process fail with the error number `error` (a file the process
// may not read, an I/O error ...).
void fail_next_read(int error);
}  // namespace fs_testing

}  // namespace talvora_offline_lib::util
