#pragma once
// A video recording is written in fragments (a crash then loses only the last few seconds), with an
// empty index up front. A player in the window takes that index and the first fragment for the whole
// movie; the same streams copied once into a file with its full index up front play whole. A copy
// that did not finish when the recording stopped (it ran out of its time, or a quit cut it) is
// finished later: in the background right after, or by the next start's sweep.
//
//   TRY(make_movie_whole(folder / "recording.mov", limits.cancel, limits.within(kWholeMovieWait)));
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::capture {

// Whether the movie's top-level boxes hold fragments (`moof`), which a whole copy has none of.
// False for a file that cannot be read or holds no boxes.
bool movie_in_fragments(const std::filesystem::path& movie);

// Copies the movie's streams (no re-encoding) into a file beside it with the index at the front and
// puts that in its place; the fragmented file stays where it was until the copy has succeeded, reads
// as a whole movie (an index before the data, no fragments) and has reached the disk. ffmpeg is ended
// at the deadline or when `cancel` fires.
// Errors: "make the movie whole: {cause}", the cause being ffmpeg's last words, "cancelled",
// "no answer within the time", "the copy is not a whole movie", or the file system's.
Status make_movie_whole(const std::filesystem::path& movie, const util::runtime::CancellationToken& cancel,
                        util::runtime::Deadline deadline);

// Finishes the movie's whole copy on a thread of the growing pool, once at a time per movie, ended
// by `cancel` (the application's shutdown; the next start's sweep finishes it then). Never fails:
// the outcome is logged.
void make_movie_whole_later(const std::filesystem::path& movie, util::runtime::CancellationToken cancel);

// Makes whole every recording movie of `recordings` (its folders' recording.mov and recording.mp4)
// still in fragments, but the one `active_id` names (still being written). Gives how many were.
std::size_t finish_fragmented_movies(const std::filesystem::path& recordings, const std::optional<std::string>& active_id,
                                     const util::runtime::CancellationToken& cancel);

}  // namespace talvora_offline_lib::capture
