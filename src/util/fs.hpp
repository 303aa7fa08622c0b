#pragma once
// Whole-file reads and crash-safe whole-file writes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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
// 0666 minus the umask, for writers that stream their output; finish with publish_temp.
// Error: "create {target}: {cause}".
struct TempBeside {
  int fd = -1;  // owned by the caller
  std::filesystem::path path;
};
Result<TempBeside> create_temp_beside(const std::filesystem::path& target);

// ---- New files in folders that are not ours alone (exports of every kind)
//
// Another program, another export of ours or the user may create a file of the same name at any
// moment, so a name is never checked first and written later: a finished temporary file beside the
// target is published under a name only if nothing is there, in one step (rename without replace,
// else a hard link, else an exclusive empty placeholder that the rename then fills), and the next
// free name is tried when the step finds the name taken. Whatever is there, a symbolic link
// included, is never followed, replaced or removed.

// What a new file does when its name is in use.
enum class TakenName {
  // It takes the first free "name (n).ext" (n from 2) instead.
  next_free,
  // The user chose this path in a save dialog that asked before replacing: a regular file there is
  // replaced in one rename. A symbolic link, folder or other special file there is refused.
  replace_confirmed,
};

// The name of try n: `file_name` itself for n = 1, "stem (n).ext" after that, the extension being
// what follows the last '.' ("talk.txt" -> "talk (2).txt", "notes" -> "notes (2)", ".env" ->
// ".env (2)").
std::string numbered_file_name(std::string_view file_name, int n);

// The names of try n (n from 1) for files that must share one number, in the order of their
// temporary files; an empty list ends the search.
using NamesForTry = std::function<std::vector<std::string>(int n)>;

// Gives the finished temporary files, all in `folder`, the names of the first try whose names are
// all free, each taken atomically; a try that finds one name taken gives back those it already
// took. Answers the published paths in the order of `temps` and flushes the folder. On failure
// every temporary file is removed and nothing stays published. Errors: "publish {temp} as
// {target}: {cause}", "no free name in {folder} for {temp}".
Result<std::vector<std::filesystem::path>> publish_new_files(const std::filesystem::path& folder,
                                                             std::span<const std::filesystem::path> temps,
                                                             const NamesForTry& names);

// One finished temporary file published as `target` or, for next_free, under the first free
// numbered name beside it; answers the path it now has. On failure the temporary file is removed.
// Errors: those of publish_new_files; for replace_confirmed "{target} is a symbolic link; choose
// another name", "{target} is not a regular file", "rename {temp} -> {target}: {cause}".
Result<std::filesystem::path> publish_temp(const std::filesystem::path& temp, const std::filesystem::path& target,
                                           TakenName taken);

// For files the user owns and opens with other programs: each content goes to a temporary file in
// `folder`, 0666 minus the process umask as any file the user creates, flushed to disk, and all are
// published together by publish_new_files. A failure comes back as its step and error number (the
// rename step for the publication); nothing is left behind.
Expected<std::vector<std::filesystem::path>, WriteFailure> write_new_user_files(
    const std::filesystem::path& folder, std::span<const std::string_view> contents, const NamesForTry& names);
// One such file at `target` as `taken` says; answers the path written.
Expected<std::filesystem::path, WriteFailure> write_user_file(const std::filesystem::path& target,
                                                              std::string_view bytes, TakenName taken);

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
// Which way publish_new_files takes a name: 0 as the file system allows (the default), 1 as if it
// had no rename without replace, 2 as if it had no hard links either (only the placeholder).
void publish_without(int level);
}  // namespace fs_testing

}  // namespace talvora_offline_lib::util
