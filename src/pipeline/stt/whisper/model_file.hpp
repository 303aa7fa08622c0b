#pragma once
// The header check a whisper model file passes before whisper.cpp loads it (models/whisper_file.hpp,
// where the model list reads hand-placed files the same way).
#include "models/whisper_file.hpp"

namespace talvora_offline_lib::pipeline::stt::whisper {

using models::check_whisper_model_file;
using models::checked_whisper_header;
using models::expected_shape;
using models::ExpectedShape;
using models::parse_whisper_header;
using models::whisper_files_fitting;
using models::WhisperHeader;

}  // namespace talvora_offline_lib::pipeline::stt::whisper
