#pragma once
// Paragraph styles as the editor's commands read and store them: the default style in the
// settings, and a job's style. Reading is byte for byte: exactly "sentence" or "speaker" names that
// style, every other text (empty, "Speaker", "subtitle") is balanced; only the three text forms are
// ever stored.
#include <string>
#include <string_view>

#include "jobs/job_options.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::settings {
class SettingsState;
}

namespace talvora_offline_lib::editing {

// The style a stored or requested text names (jobs::paragraph_style_from's rule).
jobs::ParagraphStyle read_paragraph_style(std::string_view text);
// "sentence", "balanced" or "speaker".
std::string_view paragraph_style_text(jobs::ParagraphStyle style);

// The settings' default style in its text form.
std::string default_paragraph_style(const settings::SettingsState& settings);

}  // namespace talvora_offline_lib::editing
