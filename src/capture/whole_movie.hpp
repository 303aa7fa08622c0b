#pragma once
// A video recording is written in fragments (a crash then loses only the last few seconds), with an
// empty index up front. A player in the window takes that index and the first fragment for the whole
// movie; the same streams copied once into a file with its full index up front play whole.
//
//   TRY(make_movie_whole(folder / "recording.mov", limits.cancel, limits.within(kWholeMovieWait)));
#include <filesystem>

#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::capture {

// Copies the movie's streams (no re-encoding) into a file beside it with the index at the front and
// puts that in its place; the fragmented file stays where it was until the copy has succeeded and
// reached the disk. ffmpeg is ended at the deadline or when `cancel` fires.
// Errors: "make the movie whole: {cause}", the cause being ffmpeg's last words, "cancelled",
// "no answer within the time", or the file system's.
Status make_movie_whole(const std::filesystem::path& movie, const util::runtime::CancellationToken& cancel,
                        util::runtime::Deadline deadline);

}  // namespace talvora_offline_lib::capture
