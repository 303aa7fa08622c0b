#include "capture/whole_movie.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "media/ffmpeg.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::capture {
namespace {

Status copy_with_index_up_front(const std::filesystem::path& movie, const std::filesystem::path& temp,
                                const util::runtime::CancellationToken& cancel, util::runtime::Deadline deadline) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  for (auto& a : media::ffmpeg_input_args(movie)) args.push_back(std::move(a));
  // The temporary name has no extension ffmpeg knows: the container is named.
  const bool mp4 = movie.extension() == ".mp4";
  args.insert(args.end(), {"-map", "0", "-c", "copy", "-movflags", "+faststart", "-f", mp4 ? "mp4" : "mov",
                           "file:" + temp.string()});
  auto cmd = TRY(media::ffmpeg_command(std::move(args)));
  cmd.stdout_mode = util::Stdio::null;
  auto out = TRY(util::run(
      cmd, {.deadline = deadline, .cancel = cancel, .capture_stderr = true, .max_output = 4096, .keep_tail = true}));
  if (out.cancelled) return err("cancelled");
  if (out.timed_out) return err("no answer within the time");
  if (!out.status.success())
    return err(fmt::format("ffmpeg {}: {}", out.status.describe(),
                           util::text::trim_ascii(util::text::utf8_lossy(out.stderr_data))));
  const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    return err(fmt::format("fsync {}: {}", temp.string(), std::strerror(e)));
  }
  ::close(fd);
  return {};
}

}  // namespace

Status make_movie_whole(const std::filesystem::path& movie, const util::runtime::CancellationToken& cancel,
                        util::runtime::Deadline deadline) {
  auto temp = TRY_CTX(util::create_temp_beside(movie), "make the movie whole");
  // Private like the recording it replaces; ffmpeg truncates the file and keeps its mode.
  ::fchmod(temp.fd, 0600);
  ::close(temp.fd);
  if (auto copied = copy_with_index_up_front(movie, temp.path, cancel, deadline); !copied) {
    std::error_code ec;
    std::filesystem::remove(temp.path, ec);
    return err(fmt::format("make the movie whole: {}", copied.error()));
  }
  // Our own file in our own folder, the same streams in it: it is replaced in one rename.
  TRY_CTX(util::publish_temp(temp.path, movie, util::TakenName::replace_confirmed), "make the movie whole");
  return {};
}

}  // namespace talvora_offline_lib::capture
