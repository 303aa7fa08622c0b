#include "media/ffmpeg.hpp"

namespace talvora_offline_lib::media {

Result<util::ProcessCommand> ffmpeg_command(std::vector<std::string> args) {
  auto program = util::find_program("ffmpeg");
  if (!program) return err("ffmpeg sidecar spawn failed: " + program.error());
  util::ProcessCommand cmd;
  cmd.program = program->string();
  cmd.args = std::move(args);
  cmd.stdin_mode = util::Stdio::null;
  return cmd;
}

std::vector<std::string> ffmpeg_input_args(const std::filesystem::path& media) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(media, ec);
  if (ec) abs = media;
  return {"-protocol_whitelist", "file,pipe", "-i", "file:" + abs.string()};
}

}  // namespace talvora_offline_lib::media
