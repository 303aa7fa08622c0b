#pragma once
// The one door for every new file in a folder that is not the application's alone (a user's
// folder, a shared one, the models folder), and the one scheme of temporary files:
// - a destination named from outside is absolute, never resolved against the working folder;
// - a name never leads into another folder, and fits the file system's 255 bytes with room for
//   its temporary name (a long name is shortened, its extension kept);
// - a user's file is never replaced unless a save dialog asked and the user chose to replace: a
//   name in use gets the first free "name (n).ext", taken in one step with the publication (rename
//   without replace, else a hard link, else an exclusive empty placeholder the rename then fills),
//   and whatever is there, a symbolic link included, is never followed, replaced or removed;
// - a file is written whole under a temporary name beside its target first:
//   "<name>.<pid>-<8 hex>.partial", created exclusively and held by its writer with an exclusive
//   flock for as long as it lives, so that a sweep only ever removes a temporary file that no
//   writer holds, and in a folder that is not ours only one this process made;
// - the folder is flushed after each publication.
//
//   auto temp = TRY(util::TempFile::create(folder, "talk.txt"));
//   ... write temp.fd(), then temp.sync() ...
//   const std::filesystem::path written = TRY(temp.publish(folder / "talk.txt", TakenName::next_free));
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/fs.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::util {

// ---- where and under which name

// A part of a file name that comes from a person or from a stored setting (a suffix, a title
// before it is cleaned): it must not name another folder, so no '/', '\\', ".." or NUL. Error:
// "{what} may not hold a path separator or \"..\": {part}" (the part echoed shortened).
Status check_name_part(std::string_view what, std::string_view part);

// A place a caller outside the process named for a file this program writes: the path must be
// absolute, and whatever is there already must be a regular file that the write may replace, never
// a symbolic link, folder, device or pipe. "{what} must be an absolute path: {path}", "{what} {path}
// is a symbolic link; choose another name", "{what} {path} is not a regular file".
Status check_write_target(std::string_view what, const std::filesystem::path& path);
// The same for a folder named by the caller: absolute; when it exists, a folder (a link to one is
// followed, as the user chose it); one that cannot be looked at is left to its creation to report.
// "{what} must be an absolute path: {path}", "{what} {path} is not a folder".
Status check_target_folder(std::string_view what, const std::filesystem::path& path);

// The longest file name the door writes (the limit of every common file system).
inline constexpr std::size_t kMaxFileNameBytes = 255;

// `name` cut to at most `max_bytes` at a character boundary, its extension (what follows the last
// '.', when that is at most 32 bytes and not the name's first byte) kept whole. Unchanged when it
// fits.
std::string fit_file_name(std::string_view name, std::size_t max_bytes = kMaxFileNameBytes);

// `stem` cut so that it, " (n)" for n of 2 and more, and `after_bytes` more fit in
// kMaxFileNameBytes; then " (n)" appended.
std::string numbered_stem(std::string_view stem, int n, std::size_t after_bytes);

// The name of try n: `file_name` itself for n = 1, "stem (n).ext" after that, the extension being
// what follows the last '.' ("talk.txt" -> "talk (2).txt", "notes" -> "notes (2)", ".env" ->
// ".env (2)"), the stem shortened when the name would not fit (numbered_stem).
std::string numbered_file_name(std::string_view file_name, int n);

// The names of try n (n from 1) for files that must share one number, in the order of their
// temporary files; an empty list ends the search.
using NamesForTry = std::function<std::vector<std::string>(int n)>;

// What a new file does when its name is in use.
enum class TakenName {
  // It takes the first free "name (n).ext" (n from 2) instead.
  next_free,
  // The user chose this path in a save dialog that asked before replacing: a regular file there is
  // replaced in one rename. A symbolic link, folder or other special file there is refused.
  replace_confirmed,
};

// ---- the temporary files

// True for a name TempFile gives: "<something>.<decimal pid>-<8 hex>.partial".
bool is_temp_name(std::string_view name);
// The process id a temporary name carries; none for another name.
std::optional<pid_t> temp_name_owner(std::string_view name);

// A file being written under a temporary name beside its target. It is removed when it goes
// unpublished, unless kept for a later writer to take over.
class TempFile {
 public:
  // A new temporary file in `folder` for a file to be named `final_name`, created exclusively
  // (never through a link) with `mode` less the umask, and held. Error: "create {folder}/{final
  // name}: {cause}".
  static Result<TempFile> create(const std::filesystem::path& folder, std::string_view final_name,
                                 std::uint32_t mode = 0666);
  // A temporary file for `final_name` in `folder`, of the application's own folders only, that a
  // writer gone since left (no one holds it), taken over and held to go on writing it; `legacy`
  // also names a fixed name an earlier version wrote such a file under. None when there is none.
  static std::optional<TempFile> take_over(const std::filesystem::path& folder, std::string_view final_name,
                                           std::string_view legacy = {});

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Open for writing (and reading) while the file lives; owned by this object.
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Flushes the content to disk: 0 or the error number.
  int sync() const;
  // Leaves the file where it is when this object goes (a download kept for resuming), or not.
  void keep(bool kept = true) { kept_ = kept; }
  // Says the caller moved the file to its final name itself: nothing is left to remove.
  void mark_published() { done_ = true; }
  // Moves the file over `target` whatever is there (the application's own files only), then
  // flushes the folder: 0 or the error number (the temporary file then removed).
  int rename_over(const std::filesystem::path& target);

  // Publishes the file under `target`, in the same folder, as `taken` says, and answers the path it
  // now has. The temporary file is gone afterwards whatever happened. Errors: those of
  // publish_new_files; for replace_confirmed "{target} is a symbolic link; choose another name",
  // "{target} is not a regular file", "rename {temp} -> {target}: {cause}".
  Result<std::filesystem::path> publish(const std::filesystem::path& target, TakenName taken);

 private:
  friend Result<std::vector<std::filesystem::path>> publish_new_files(const std::filesystem::path&,
                                                                      std::span<TempFile>, const NamesForTry&);
  friend Expected<std::vector<std::filesystem::path>, WriteFailure> write_new_user_files(
      const std::filesystem::path&, std::span<const std::string_view>, const NamesForTry&);
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void drop();
 public:
  // Closes and, unless published or kept, removes the file now.
  void close() { drop(); }
 private:

  std::filesystem::path path_;
  int fd_ = -1;
  bool done_ = false;
  bool kept_ = false;
};

// Gives the temporary files, all in `folder` and all flushed, the names of the first try whose
// names are all free, each taken atomically; a try that finds one name taken gives back those it
// already took. Answers the published paths in the order of `temps` and flushes the folder. On
// failure every temporary file is removed and nothing stays published. Errors: "publish {temp} as
// {target}: {cause}", "no free name in {folder} for {temp}".
Result<std::vector<std::filesystem::path>> publish_new_files(const std::filesystem::path& folder,
                                                             std::span<TempFile> temps, const NamesForTry& names);

// Which temporary files a sweep may take.
enum class Leftovers {
  // In a folder that is not ours alone: only those this process made and no longer holds.
  of_this_process,
  // In a folder of the application's own: any that no writer holds any more.
  of_gone_writers,
};
// Removes the temporary files directly in `folder` that `which` allows (links and folders are left
// alone). Answers how many went. Never reports.
std::size_t remove_temp_leftovers(const std::filesystem::path& folder, Leftovers which);

// Flushes `folder`'s entry list so a rename in it is on disk. Logged, never reported: the new
// content is in place already.
void sync_folder(const std::filesystem::path& folder);

// ---- whole files in one call

// For files the user owns and opens with other programs: each content goes to a temporary file in
// `folder`, 0666 minus the process umask as any file the user creates, flushed to disk, and all are
// published together by publish_new_files. A failure comes back as its step and error number (the
// rename step for the publication); nothing is left behind.
Expected<std::vector<std::filesystem::path>, WriteFailure> write_new_user_files(
    const std::filesystem::path& folder, std::span<const std::string_view> contents, const NamesForTry& names);
// One such file at `target` as `taken` says; answers the path written.
Expected<std::filesystem::path, WriteFailure> write_user_file(const std::filesystem::path& target,
                                                              std::string_view bytes, TakenName taken);

// The bytes in a new temporary file named for `target` beside it, flushed, with exactly `mode` or
// 0666 less the umask when none; for util::atomic_write, which moves it over the target. A failure
// comes back as its step and error number, the temporary file removed.
// `injected` is the failure a test asked for (fs_testing::fail_next_write), taken by the caller.
Expected<TempFile, WriteFailure> write_temp_beside(const std::filesystem::path& target, std::string_view bytes,
                                                   std::optional<std::uint32_t> mode,
                                                   const fs_detail::InjectedFailure& injected);

}  // namespace talvora_offline_lib::util
