#include "pipeline/diarization/pyannote/fbank.hpp"

namespace talvora_offline_lib::pipeline::diarization::pyannote {

FbankTables::FbankTables() = default;

}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
