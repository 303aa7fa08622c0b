#pragma once
// The versions that guard every assistant write: 16 lower-case hexadecimal digits from a SHA-256
// digest, of a text, of a prep's seven editable fields, or of a transcript's segment texts.
#include <string>
#include <string_view>
#include <vector>

namespace talvora_offline_lib::preps {
struct MeetingPrep;
}
namespace talvora_offline_lib::jobs {
struct SegmentRow;
}

namespace talvora_offline_lib::assistant {

// The first 8 bytes of the SHA-256 of the text's bytes, as hex. A missing text is the empty text.
std::string text_version(std::string_view text);

// text_version of the compact JSON array [title, planned_at, notes_md, language, folder_id, people,
// vocabulary]; the context note, files, maker and time stamps do not enter it.
std::string prep_version(const preps::MeetingPrep& prep);
// The JSON text prep_version digests.
std::string prep_version_text(const preps::MeetingPrep& prep);

// Per segment in order: its id as 8 little-endian bytes, its stored text, one zero byte.
std::string transcript_version(const std::vector<jobs::SegmentRow>& segments);

}  // namespace talvora_offline_lib::assistant
