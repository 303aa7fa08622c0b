/*
 * Gives fixed answers in place of real work: the readers succeed with default values whatever they
 * are given, and the time forms come out as empty strings. The two write functions return an error
 * without touching the path, so a caller that checks the status sees that no file exists.
 */
#include "export/export_options.hpp"
#include "export/time_forms.hpp"
#include "export/writers.hpp"

namespace talvora_offline_lib::export_ {

// Placeholders until the options, time forms and writer entry land (this file is then removed).
Result<ExportOptions> deserialize_export_options(const util::json::Value&) { return ExportOptions{}; }
Result<PrivacyMode> visit_privacy_mode(const util::json::Value&) { return PrivacyMode::original; }
Result<CodeTableMode> visit_code_table_mode(const util::json::Value&) { return CodeTableMode::none; }
// Unknown names also come back as txt, so no caller gets an error from here.
Result<ExportFormat> parse_export_format(std::string_view) { return ExportFormat::txt; }
std::string_view export_format_name(ExportFormat) { return "txt"; }
std::string format_timecode(double, const std::optional<TimecodeSettings>&) { return {}; }
std::string timecode_label(const ExportOptions&, double, double) { return {}; }
ExportOptions apply_job_timecode(ExportOptions options, const jobs::Job&) { return options; }
std::string time_minutes(double, double) { return {}; }
std::string time_hours_comma(double, double) { return {}; }
std::string time_hours_point(double, double) { return {}; }
std::string time_hours_whole(double, double) { return {}; }
std::string time_tenths(double, double) { return {}; }
// Echoes the key and ignores the speaker list, so display names do not appear.
std::string speaker_label(std::span<const jobs::SpeakerRow>, std::string_view key) { return std::string(key); }
Status write_job_export(const ExportInput&, const ExportPii&, const ExportOptions&) { return err("not built yet"); }
Status write_file_atomic(const std::filesystem::path&, std::string_view) { return err("not built yet"); }

}  // namespace talvora_offline_lib::export_
