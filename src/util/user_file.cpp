/*
 * Writes files by way of a temporary file in the target's folder, which is filled, flushed and
 * then moved to its final name. A temporary file is locked with flock while its writer has it
 * open, and the sweep and take-over code tests that lock to tell an abandoned file from one in
 * use. Before a name is removed, taken over or withdrawn, its device and inode are compared with
 * the open descriptor. Several files can be published as a group: if one name is taken, those
 * already placed are withdrawn and the whole group tries its next names.
 */
#include "util/user_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <random>
#include <system_error>

#include "util/log.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::util {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::util";
constexpr std::string_view kTempSuffix = ".partial";
// ".<pid>-<8 hex>.partial" at its longest: a pid has at most 10 digits.
constexpr std::size_t kTempExtraBytes = 1 + 10 + 1 + 8 + kTempSuffix.size();
constexpr std::size_t kMaxExtensionBytes = 32;

std::string os_error(int error) { return std::system_category().message(error); }

// A bare name such as "a.txt" has an empty parent path; "." stands for the current folder, so that
// it can be opened and joined like any other.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// The bytes of `s` up to `max`, never cutting a UTF-8 sequence.
std::string_view cut_at_char(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[end] is the first byte left out. While it is a continuation byte the cut falls inside a
  // character, so it moves back to the lead byte: "a€" (four bytes) cut at 2 gives "a".
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Where the extension starts, or npos.
std::size_t extension_at(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name such as ".profile", not an extension. A tail longer than 32
  // bytes, dot included, is taken as part of the name, so that shortening can cut into it.
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxExtensionBytes) return std::string_view::npos;
  return dot;
}

// Lower case only, as temp_name writes the digits with {:08x}.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }


// An inode number is unique only within one file system, so both numbers are needed to tell
// whether two lookups reached the same file.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_of(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link put in place of the file shows its own
  // identity and does not match the open descriptor.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> id_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Whether `path` still names the file open as `fd`.
bool still_named(const std::filesystem::path& path, int fd) {
  const auto named = id_of(path);
  const auto open = id_of(fd);
  // When either lookup fails the answer is false, so callers leave the name alone in doubt.
  return named && open && *named == *open;
}

// Process 4321 writing "report.pdf" gets a name like "report.pdf.4321-0a1b2c3d.partial". The final
// name is shortened first, so that the longest possible tail still fits within kMaxFileNameBytes.
// The generator is per thread and so needs no lock.
std::string temp_name(std::string_view final_name) {
  static thread_local std::mt19937 random{std::random_device{}()};
  const std::string tail = fmt::format(".{}-{:08x}{}", ::getpid(), static_cast<std::uint32_t>(random()), kTempSuffix);
  return fit_file_name(final_name.empty() ? std::string_view("new") : final_name, kMaxFileNameBytes - kTempExtraBytes) +
         tail;
}

// The label before ".<pid>-<8 hex>.partial", or none.
std::optional<std::string_view> temp_label(std::string_view name) {
  const auto owner = temp_name_owner(name);
  if (!owner) return std::nullopt;
  // The 9 is the '-' and its eight hex digits, which leaves "<label>.<pid>". The last dot is the
  // one before the pid, because the label may hold dots of its own; temp_name_owner has already
  // made sure that it exists.
  const std::string_view rest = name.substr(0, name.size() - kTempSuffix.size() - 9);
  return rest.substr(0, rest.rfind('.'));
}

// Takes the lock of a temporary file no writer holds; false when one does or it cannot be had.
bool lock_if_free(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// ---- publishing

// Forced fallbacks of the name-taking step (fs_testing::publish_without).
std::atomic<int> g_publish_level{0};

// Errors that say a file system has no such operation, rather than that this one failed.
bool unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP || error == EPERM;
}

// Moves `temp` to `target` only if nothing, not even a dangling link, is there: 0 when published,
// EEXIST when the name is taken (`temp` stays), another error number otherwise (`temp` stays).
int publish_if_free(const std::filesystem::path& temp, const std::filesystem::path& target) {
  // At 0 all three methods below are open, at 1 renameat2 is skipped, and at 2 link is skipped as
  // well.
  const int level = g_publish_level.load(std::memory_order_relaxed);
  if (level < 1) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EPERM is a real refusal here (a sticky folder), not a missing feature.
    if (errno == EPERM || !unsupported(errno)) return errno;
  }
  if (level < 2) {
    // link fails with EEXIST when anything has the name, so it cannot overwrite. Until the unlink
    // the file has both names.
    if (::link(temp.c_str(), target.c_str()) == 0) {
      ::unlink(temp.c_str());
      return 0;
    }
    // link reports EPERM on a file system without hard links, so here, unlike after renameat2,
    // EPERM leads on to the next method.
    if (!unsupported(errno)) return errno;
  }
  // No way to publish in one step: an empty file created exclusively takes the name, and the rename
  // fills it. Readers may see it empty for that moment; no other writer can take the name.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved first, because the unlink may change errno. The empty placeholder must go, or the
    // failed attempt would keep the name taken.
    const int e = errno;
    ::unlink(target.c_str());
    return e;
  }
  return 0;
}

// Takes a published name back to its temporary file, but only while it is still that file.
void withdraw(const std::filesystem::path& published, const std::filesystem::path& temp, int fd) {
  // If the name no longer leads to the file open as `fd`, it now belongs to someone else and must
  // not be moved.
  if (!still_named(published, fd)) return;
  (void)::rename(published.c_str(), temp.c_str());
}

constexpr int kMaxTries = 10'000;

// Publication with its failure as an error number: the step that failed names the file.
struct PublishFailure {
  // The file whose step failed. When no free name was found it is the first of the group, or empty
  // for an empty group.
  std::filesystem::path temp;
  std::filesystem::path target;  // empty: no free name
  int error = 0;
};

// Tries the whole group with n = 1, 2 and so on, so that files that belong together get names from
// the same try. If the first of two files is placed and the second name is taken, the first goes
// back to its temporary name and both are tried with the next n. On success the result has the
// same order as `temps`. The temporary files are not dropped here; that is left to the callers.
Expected<std::vector<std::filesystem::path>, PublishFailure> publish_all(const std::filesystem::path& folder,
                                                                         std::span<TempFile> temps,
                                                                         const NamesForTry& names) {
  for (int n = 1; n <= kMaxTries; ++n) {
    const std::vector<std::string> wanted = names(n);
    // `names` must give one name for each file. A different count ends the search and is reported
    // as having no free name.
    if (wanted.size() != temps.size()) break;
    std::vector<std::filesystem::path> published;
    int error = 0;
    for (std::size_t i = 0; i < temps.size() && error == 0; ++i) {
      const std::filesystem::path target = folder / wanted[i];
      error = publish_if_free(temps[i].path(), target);
      if (error == 0) published.push_back(target);
      // A taken name is worth another try with the next number. Any other error ends the search at
      // once, after the files already placed have been taken back.
      if (error != 0 && error != EEXIST) {
        // The loop stops at the first error, so published[k] came from temps[k] for each k.
        for (std::size_t k = 0; k < published.size(); ++k) withdraw(published[k], temps[k].path(), temps[k].fd());
        return std::unexpected(PublishFailure{temps[i].path(), target, error});
      }
    }
    if (error == 0) {
      // One sync after the last rename covers the whole group, since the files share a folder.
      sync_folder(folder);
      return published;
    }
    for (std::size_t k = 0; k < published.size(); ++k) withdraw(published[k], temps[k].path(), temps[k].fd());
  }
  // The empty target is what publish_failure_text reads as "no free name".
  return std::unexpected(PublishFailure{temps.empty() ? std::filesystem::path() : temps[0].path(), {}, EEXIST});
}

std::string publish_failure_text(const std::filesystem::path& folder, const PublishFailure& f) {
  if (f.target.empty()) return fmt::format("no free name in {} for {}", folder.string(), f.temp.string());
  return fmt::format("publish {} as {}: {}", f.temp.string(), f.target.string(), os_error(f.error));
}

// The name is moved into the returned function, which can therefore outlive the caller's string.
NamesForTry numbered(std::string name) {
  return [name = std::move(name)](int n) { return std::vector<std::string>{numbered_file_name(name, n)}; };
}

// Replaces a regular file at `target` with `temp` (the user confirmed it): 0 or the error number,
// ELOOP for a symbolic link there and EISDIR for anything else that is not a regular file.
int replace_regular(const std::filesystem::path& temp, const std::filesystem::path& target) {
  // lstat looks at the name itself, so a link is refused even when it leads to a regular file.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISREG(st.st_mode)) return EISDIR;
  } else if (errno != ENOENT) {
    // A missing target is no error: the rename below then simply creates the name.
    return errno;
  }
  // rename swaps the file in one step, so a reader opening the name gets either the old content or
  // the new, not a mixture.
  if (::rename(temp.c_str(), target.c_str()) != 0) return errno;
  sync_folder(folder_of(target));
  return 0;
}

// The bytes in a new temporary file for `final_name` in `folder`, flushed.
Expected<TempFile, WriteFailure> write_temp(const std::filesystem::path& folder, std::string_view final_name,
                                            std::string_view bytes, std::optional<std::uint32_t> mode,
                                            const fs_detail::InjectedFailure& inj) {
  // With no mode given, 0666 lets the umask decide the permissions, as for an ordinary new file.
  auto created = TempFile::create(folder, final_name, mode.value_or(0666));
  // create sets errno just before it returns its error; EIO fills in should it be 0, so that a
  // failure does not carry the number for success.
  if (!created) return std::unexpected(WriteFailure{WriteStep::open, folder / final_name, errno ? errno : EIO});
  TempFile temp = std::move(*created);
  // Returning a failure destroys `temp`, whose destructor removes the unfinished file.
  auto failure = [&](WriteStep step, int error) { return std::unexpected(WriteFailure{step, temp.path(), error}); };
  if (inj.hits(WriteStep::open)) return failure(WriteStep::open, inj.error);
  // open reduced the mode by the umask, so a requested mode is set again exactly: 0666 under a
  // umask of 022 was opened as 0644.
  if (mode && ::fchmod(temp.fd(), static_cast<mode_t>(*mode)) != 0) return failure(WriteStep::write, errno);
  if (inj.hits(WriteStep::write)) return failure(WriteStep::write, inj.error);
  if (int e = write_all(temp.fd(), bytes); e != 0) return failure(WriteStep::write, e);
  // The content is flushed before the file gets its final name; otherwise a crash could leave that
  // name on a file whose bytes never reached the disk.
  const int sync_error = inj.hits(WriteStep::sync) ? inj.error : temp.sync();
  if (sync_error != 0) return failure(WriteStep::sync, sync_error);
  return temp;
}

}  // namespace

// ---- names

Status check_name_part(std::string_view what, std::string_view part) {
  // The length 3 is given because the set includes a NUL byte, at which a plain C string would
  // end. ".." is refused anywhere in the part, so "a..b" fails too.
  const bool climbs = part.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
                      part.find("..") != std::string_view::npos;
  if (climbs) return err(fmt::format("{} may not hold a path separator or \"..\": {}", what, text::echo_prefix(part)));
  return {};
}

Status check_write_target(std::string_view what, const std::filesystem::path& path) {
  if (!path.is_absolute()) return err(fmt::format("{} must be an absolute path: {}", what, path.string()));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Nothing there yet is a good target. Other errors, such as a folder that may not be searched,
    // are reported.
    if (errno == ENOENT) return {};
    return err(fmt::format("{} {}: {}", what, path.string(), os_error(errno)));
  }
  if (S_ISLNK(st.st_mode)) return err(fmt::format("{} {} is a symbolic link; choose another name", what, path.string()));
  if (!S_ISREG(st.st_mode)) return err(fmt::format("{} {} is not a regular file", what, path.string()));
  return {};
}

Status check_target_folder(std::string_view what, const std::filesystem::path& path) {
  if (!path.is_absolute()) return err(fmt::format("{} must be an absolute path: {}", what, path.string()));
  struct stat st {};
  // Not there yet (or not reachable): making the folder reports why.
  if (::stat(path.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode)) return err(fmt::format("{} {} is not a folder", what, path.string()));
  return {};
}

// Shortens the stem and keeps the extension: "recording.flac" at 10 bytes leaves 5 for the stem
// and gives "recor.flac". The result can be shorter than the limit when the cut would split a
// character.
std::string fit_file_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  const std::size_t dot = extension_at(name);
  // With no extension, or one that would leave no room for a stem, the name is cut from the end
  // like plain text.
  if (dot == std::string_view::npos || name.size() - dot >= max_bytes) return std::string(cut_at_char(name, max_bytes));
  const std::string_view ext = name.substr(dot);
  return std::string(cut_at_char(name.substr(0, dot), max_bytes - ext.size())) + std::string(ext);
}

// `after_bytes` is the room the caller still needs for an extension. The number is kept whole and
// the stem gives way, so shortened names still differ from one try to the next. For n of 1 or less
// no number is added.
std::string numbered_stem(std::string_view stem, int n, std::size_t after_bytes) {
  const std::string number = n <= 1 ? std::string() : fmt::format(" ({})", n);
  const std::size_t taken = after_bytes + number.size();
  // The sizes are unsigned, so the subtraction would wrap to a huge value if number and extension
  // alone used up the limit; the stem then gets no room.
  const std::size_t room = taken < kMaxFileNameBytes ? kMaxFileNameBytes - taken : 0;
  return std::string(cut_at_char(stem, room)) + number;
}

// The number goes before the extension: "take.1.wav" with n = 2 gives "take.1 (2).wav", and
// ".profile", which has none, gives ".profile (2)".
std::string numbered_file_name(std::string_view file_name, int n) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || file_name.size() - dot > kMaxExtensionBytes) {
    return numbered_stem(file_name, n, 0);
  }
  return numbered_stem(file_name.substr(0, dot), n, file_name.size() - dot) + std::string(file_name.substr(dot));
}

// ---- temporary files

std::optional<pid_t> temp_name_owner(std::string_view name) {
  // The name is read from its end, because the label in front may itself hold dots and dashes.
  // "a.b.4321-0a1b2c3d.partial" loses its suffix, then its hex part, which leaves "a.b.4321" and
  // so pid 4321.
  if (!name.ends_with(kTempSuffix)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - kTempSuffix.size());
  // "-<8 hex>"
  if (rest.size() < 9 || rest[rest.size() - 9] != '-') return std::nullopt;
  for (char c : rest.substr(rest.size() - 8))
    if (!is_hex(c)) return std::nullopt;
  rest.remove_suffix(9);
  const std::size_t dot = rest.rfind('.');
  // A dot at the start would mean an empty label, which temp_name does not produce: it puts "new"
  // there.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view digits = rest.substr(dot + 1);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // Ten digits can overflow pid_t, which from_chars reports through `ec`. The `end` test refuses
  // trailing characters as in "12x", and the last test refuses zero and "-5", which from_chars
  // does parse.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool is_temp_name(std::string_view name) { return temp_name_owner(name).has_value(); }

Result<TempFile> TempFile::create(const std::filesystem::path& folder, std::string_view final_name,
                                  std::uint32_t mode) {
  // Reported when all 16 random names turn out to be taken.
  int last_error = EEXIST;
  std::filesystem::path path;
  for (int attempt = 0; attempt < 16; ++attempt) {
    path = folder / temp_name(final_name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd < 0) {
      last_error = errno;
      // A collision is cured by drawing another random name. Other errors, such as a missing
      // folder, would come back for any name, so the loop ends.
      if (errno == EEXIST) continue;
      break;
    }
    // Held from here on; a sweep that took the name in the moment before finds it still ours or gone.
    if (::flock(fd, LOCK_EX) == 0 && still_named(path, fd)) return TempFile(std::move(path), fd);
    last_error = errno ? errno : EEXIST;
    ::close(fd);
  }
  std::string text = fmt::format("create {}: {}", (folder / final_name).string(), os_error(last_error));
  // Set last, because building the text may change errno; write_temp reads the number after this
  // returns.
  errno = last_error;
  return err(std::move(text));
}

// Finds a file that an earlier writer of `final_name` left behind and returns it open for reading
// and writing, with its content kept and the offset at 0. The first match in directory order is
// taken, and that order is not defined. None is returned when the folder cannot be read or no
// match is free.
std::optional<TempFile> TempFile::take_over(const std::filesystem::path& folder, std::string_view final_name,
                                            std::string_view legacy) {
  namespace fs = std::filesystem;
  // Shortened just as temp_name shortens it, since a long final name appears only in its cut form
  // in the label.
  const std::string wanted_label = fit_file_name(final_name, kMaxFileNameBytes - kTempExtraBytes);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    const auto label = temp_label(name);
    const bool ours = label && *label == wanted_label;
    // `legacy` is compared with the full file name; when it is empty, only labelled names count.
    if (!ours && (legacy.empty() || name != legacy)) continue;
    // O_NONBLOCK matters for names that turn out not to be regular files, where an open could
    // otherwise wait; it is cleared again once the file is accepted.
    const int fd = ::open(it->path().c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // A refused lock means that another writer still has the file. The name is checked after the
    // lock is taken, because the file may have been renamed or removed in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !lock_if_free(fd) || !still_named(it->path(), fd)) {
      ::close(fd);
      continue;
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The lock belongs to the open descriptor and so passes to the TempFile with it.
    return TempFile(it->path(), fd);
  }
  return std::nullopt;
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), done_(other.done_), kept_(other.kept_) {
  // The source must neither close the descriptor nor remove the file, as both now belong to this
  // object.
  other.fd_ = -1;
  other.done_ = true;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this == &other) return *this;
  // The file held until now is given up first, which removes it unless it was published or kept.
  drop();
  path_ = std::move(other.path_);
  fd_ = other.fd_;
  done_ = other.done_;
  kept_ = other.kept_;
  other.fd_ = -1;
  other.done_ = true;
  return *this;
}

TempFile::~TempFile() { drop(); }

void TempFile::drop() {
  // Removed while still held, and only while the name is still this file.
  if (!done_ && !kept_ && fd_ >= 0 && still_named(path_, fd_)) ::unlink(path_.c_str());
  // Closing also releases the lock, which is why the removal comes first: a sweep could otherwise
  // step in between.
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call harmless, as when the destructor runs after publish has already dropped
  // the file.
  fd_ = -1;
  done_ = true;
}

int TempFile::sync() const { return ::fsync(fd_) == 0 ? 0 : errno; }

// Replaces whatever file has the name, without the checks for links and file types that
// replace_regular makes. The object is spent either way: a failure removes the temporary file
// unless it is to be kept.
int TempFile::rename_over(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    // Saved before drop, whose system calls may change errno.
    const int e = errno;
    drop();
    return e;
  }
  // Set before drop, which then only closes the descriptor.
  done_ = true;
  drop();
  sync_folder(folder_of(target));
  return 0;
}

// The object is spent afterwards, whatever the outcome. The returned path is the one to use from
// then on, because with a free name sought it may carry a number that `target` does not have.
Result<std::filesystem::path> TempFile::publish(const std::filesystem::path& target, TakenName taken) {
  if (taken == TakenName::replace_confirmed) {
    const int e = replace_regular(path_, target);
    if (e == 0) {
      done_ = true;
      drop();
      return target;
    }
    const std::filesystem::path temp = path_;
    drop();
    if (e == ELOOP) return err(fmt::format("{} is a symbolic link; choose another name", target.string()));
    if (e == EISDIR) return err(fmt::format("{} is not a regular file", target.string()));
    return err(fmt::format("rename {} -> {}: {}", temp.string(), target.string(), os_error(e)));
  }
  // A single file is a group of one, so the search for a free name is the same code as for
  // several.
  auto published = TRY(publish_new_files(folder_of(target), std::span<TempFile>(this, 1),
                                         numbered(target.filename().string())));
  return std::move(published.front());
}

// Drops every file in `temps` on success and on failure alike, so the caller cannot retry with the
// same objects.
Result<std::vector<std::filesystem::path>> publish_new_files(const std::filesystem::path& folder,
                                                             std::span<TempFile> temps, const NamesForTry& names) {
  auto published = publish_all(folder, temps, names);
  for (auto& t : temps) {
    if (published) t.done_ = true;  // under their new names now: nothing to remove
    t.drop();
  }
  if (!published) return err(publish_failure_text(folder, published.error()));
  return std::move(*published);
}

std::size_t remove_temp_leftovers(const std::filesystem::path& folder, Leftovers which) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be read counts as having nothing to remove.
  if (ec) return 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const auto owner = temp_name_owner(name);
    if (!owner) continue;
    // For the other choice the pid is not looked at: the lock, not the process number, shows
    // whether a file is still in use.
    if (which == Leftovers::of_this_process && *owner != ::getpid()) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // A writer still holds it, or it is no longer that file: left alone.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lock_if_free(fd) && still_named(it->path(), fd) &&
        ::unlink(it->path().c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

// Flushes the folder entry, without which a rename may be lost in a crash although the file's
// content was flushed. A failure is only logged, since the file already has its new name and the
// caller has nothing to undo.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    TLOG_WARN(kLogTarget, "folder sync after rename failed", {"path", folder}, {"error", os_error(errno)});
  }
  if (fd >= 0) ::close(fd);
}

// ---- whole files

Expected<TempFile, WriteFailure> write_temp_beside(const std::filesystem::path& target, std::string_view bytes,
                                                   std::optional<std::uint32_t> mode,
                                                   const fs_detail::InjectedFailure& injected) {
  return write_temp(folder_of(target), target.filename().string(), bytes, mode, injected);
}

Expected<std::vector<std::filesystem::path>, WriteFailure> write_new_user_files(
    const std::filesystem::path& folder, std::span<const std::string_view> contents, const NamesForTry& names) {
  // Taken once for the whole call, so the same injected failure is tested at each step of each
  // file.
  const fs_detail::InjectedFailure inj = fs_detail::take_injected_failure();
  std::vector<TempFile> temps;
  // The temporary files are named after the first try's names, so a leftover says whose it was.
  const std::vector<std::string> first = names(1);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    // Should `names` give too few names, the file is still written under the label "new";
    // publish_all then compares the counts.
    auto temp = write_temp(folder, i < first.size() ? first[i] : std::string("new"), contents[i], std::nullopt, inj);
    // Leaving here destroys `temps`, which removes the files written before the one that failed.
    if (!temp) return std::unexpected(temp.error());
    temps.push_back(std::move(*temp));
  }
  if (inj.hits(WriteStep::rename))
    return std::unexpected(WriteFailure{WriteStep::rename, temps.empty() ? folder : temps[0].path(), inj.error});
  auto published = publish_all(folder, temps, names);
  for (auto& t : temps) {
    // They have left their temporary names, so drop must only close them.
    if (published) t.done_ = true;
    t.drop();
  }
  if (!published)
    return std::unexpected(WriteFailure{WriteStep::rename, published.error().temp, published.error().error});
  return std::move(*published);
}

Expected<std::filesystem::path, WriteFailure> write_user_file(const std::filesystem::path& target,
                                                              std::string_view bytes, TakenName taken) {
  // Only a confirmed replacement goes on to the code below; a search for a free name is handed
  // over as a group of one file.
  if (taken == TakenName::next_free) {
    const std::string_view one[] = {bytes};
    auto written = TRY(write_new_user_files(folder_of(target), one, numbered(target.filename().string())));
    return std::move(written.front());
  }
  const fs_detail::InjectedFailure inj = fs_detail::take_injected_failure();
  TempFile temp = TRY(write_temp(folder_of(target), target.filename().string(), bytes, std::nullopt, inj));
  const std::filesystem::path temp_path = temp.path();
  const int e = inj.hits(WriteStep::rename) ? inj.error : replace_regular(temp.path(), target);
  // The target is left as it was, and the destructor of `temp` removes the new file.
  if (e != 0) return std::unexpected(WriteFailure{WriteStep::rename, temp_path, e});
  temp.mark_published();
  return target;
}

namespace fs_testing {
// Holds for the whole process until it is called again; 0 brings back the normal order of methods.
void publish_without(int level) { g_publish_level.store(level); }
}  // namespace fs_testing

}  // namespace talvora_offline_lib::util
