#pragma once
// The fixed texts of the transcript reviewer's prompt (reviewer_prompt_texts.cpp).
#include <string_view>

namespace talvora_offline_lib::analysis {

extern const std::string_view kReviewerIntro;       // ends with one space
extern const std::string_view kNotesGuidance;
extern const std::string_view kCorrectionTask;     // ends with one space
extern const std::string_view kSpeakerTask;        // ends with one space
extern const std::string_view kOutputContract;     // no line feed at its end
extern const std::string_view kAnalyzeUserHeader;

}  // namespace talvora_offline_lib::analysis
