#pragma once
// Every ffmpeg child of the program is built here: the executable shipped beside ours (else the one
// on PATH), and media inputs given only as local files. Children are started through util::spawn /
// util::run, whose registry kills whatever still runs at exit.
#include <filesystem>
#include <string>
#include <vector>

#include "util/process.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::media {

// A command for ffmpeg with the given arguments. Error: "ffmpeg sidecar spawn failed: {cause}"
// when no ffmpeg can be found.
Result<util::ProcessCommand> ffmpeg_command(std::vector<std::string> args);

// The arguments that name one input file: "-protocol_whitelist", "file,pipe", "-i", "file:" and the
// absolute path. A file name such as "concat:a|b" or "subfile:..." is then only a file name, and
// the demuxer cannot open other protocols on its own.
std::vector<std::string> ffmpeg_input_args(const std::filesystem::path& media);

}  // namespace talvora_offline_lib::media
