#pragma once
// The file steps every transfer write shares: a new file under a name no one else uses, created
// exclusively and never through a symbolic link; flushing it to disk; and the rename into place
// followed by a flush of the folder, so a bundle, a restored media file or a relinked copy is
// either wholly there after a power cut or not at all.
#include <filesystem>
#include <optional>
#include <set>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace talvora_offline_lib::transfer {

// "<name with its extension replaced>.<8 random hex digits>.partial": "talk.m4a" gives
// "talk.<r>.partial", "notes" gives "notes.<r>.partial"; a leading dot is not an extension.
std::string partial_name_for(std::string_view file_name);

// True for a name partial_name_for gives: something, ".", 8 hex digits, ".partial".
bool is_partial_name(std::string_view name);

// A partial file this process is writing: the clean-up below leaves it alone. Both are safe from
// any thread.
void hold_partial(const std::filesystem::path& path);
void release_partial(const std::filesystem::path& path);

// A partial file this process wrote, held from the clean-up above while this lives and removed when
// it goes, unless it was put in place under its final name first (then nothing is there to remove).
class HeldPartial {
 public:
  explicit HeldPartial(std::optional<std::filesystem::path> path);
  ~HeldPartial();
  HeldPartial(const HeldPartial&) = delete;
  HeldPartial& operator=(const HeldPartial&) = delete;

 private:
  std::optional<std::filesystem::path> path_;
};

// Removes the regular files directly in `dir` with a partial name (and, when `stem_suffix` is not
// empty, whose part before the random digits ends with it) that this process is not writing:
// what a transfer killed mid-write left. Links and folders are left alone. Never reports.
void remove_partial_leftovers(const std::filesystem::path& dir, std::string_view stem_suffix);

// At start: the leftovers of media restores and relinked copies in each imported/<id> folder of
// the data folder.
void remove_imported_partial_leftovers(const std::filesystem::path& data_dir);

// A new file at `path`, mode 0666 minus the umask; fails when anything (a link included) is there.
// Error: the system's message.
Result<int> create_exclusive(const std::filesystem::path& path);

// Flushes the open file `fd`, written at `path`, to disk. Answers 0 or the error number.
int sync_file(int fd, const std::filesystem::path& path);

// Flushes `dir` itself (after a rename in it). Never reports.
void sync_folder(const std::filesystem::path& dir);

// rename(from, to) in one folder, then the folder flushed. Error: the system's message.
Status rename_and_sync(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` into `wanted`'s folder under `wanted`'s name, or the first of "<stem> (2)<ext>",
// "<stem> (3)<ext>"… that nothing occupies and that is not in `taken` (names some job still names
// though no file is there), then flushes the folder. Never replaces anything: a name another file
// took in the meantime is passed over. Answers the path it took. Error: the system's message.
Result<std::filesystem::path> place_at_free_name(const std::filesystem::path& from, const std::filesystem::path& wanted,
                                                 const std::set<std::string>& taken = {});

// The system's message for an error number.
std::string errno_text(int error);

// The steps above as they happen, and each look-up of a project's media file, for a watcher that
// checks their order and what holds while they run (the tests). The path: the file flushed, the
// name renamed from, the folder flushed, the media path looked up. No watcher by default.
enum class FileStep { sync_file, rename, sync_folder, media_lookup };
using FileStepWatcher = std::function<void(FileStep step, const std::filesystem::path& path)>;
// Replaces the watcher; an empty one stops watching.
void watch_file_steps(FileStepWatcher watcher);
// Tells the watcher, on the calling thread.
void note_file_step(FileStep step, const std::filesystem::path& path);

}  // namespace talvora_offline_lib::transfer
