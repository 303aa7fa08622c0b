#pragma once
// The file steps every transfer write shares besides the door for new files (util/user_file):
// flushing a file to disk, and a watcher of those steps for the tests. A bundle, a restored media
// file or a relinked copy is written under a temporary name and published by the door, so it is
// either wholly there after a power cut or not at all.
#include <filesystem>
#include <functional>
#include <string>

namespace talvora_offline_lib::transfer {

// At start: the temporary files of media restores and relinked copies that a writer gone since
// left in each imported/<id> folder of the data folder.
void remove_imported_partial_leftovers(const std::filesystem::path& data_dir);

// Flushes the open file `fd`, written at `path`, to disk. Answers 0 or the error number.
int sync_file(int fd, const std::filesystem::path& path);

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
