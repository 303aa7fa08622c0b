#pragma once
// The sequential file path: one decoded recording through voice activity detection, diarization,
// chunking, recognition chunk by chunk, post-processing, fusion and segment assembly, one stage after
// the other. run_sequential_path itself is declared in run_context.hpp beside the other paths.
#include "pipeline/run_context.hpp"
