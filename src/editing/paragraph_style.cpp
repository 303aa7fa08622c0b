/*
 * Translates between style texts and jobs::ParagraphStyle through the jobs functions.
 */
#include "editing/paragraph_style.hpp"

#include "settings/settings_state.hpp"

namespace talvora_offline_lib::editing {

jobs::ParagraphStyle read_paragraph_style(std::string_view text) { return jobs::paragraph_style_from(text); }

std::string_view paragraph_style_text(jobs::ParagraphStyle style) { return jobs::to_string(style); }

std::string default_paragraph_style(const settings::SettingsState& settings) {
  // The round trip normalises the setting: a stored "subtitle" comes out as "balanced".
  return std::string(paragraph_style_text(read_paragraph_style(settings.read().default_paragraph_style)));
}

}  // namespace talvora_offline_lib::editing
