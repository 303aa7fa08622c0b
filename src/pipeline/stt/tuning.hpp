#pragma once
// Tuning variables (TALVORA_*) read from the environment on every use, never cached. A value that is
// unset, not UTF-8 or not parsable in its form keeps the default; numbers are parsed as they stand,
// without trimming.
#include <cstdint>
#include <optional>
#include <string_view>

namespace talvora_offline_lib::pipeline::stt::tuning {

// A switch is off exactly when the value is "false" in any ASCII case or "0"; any other value, the
// empty one included, is on.
bool read_switch(const char* name, bool default_value);
// Decimal floats as a number reader accepts them ("1.5", "-0.8", "+2", "1e-3", "inf", "NaN").
std::optional<double> read_f64(const char* name);
std::optional<float> read_f32(const char* name);
// Unsigned decimal integers with an optional leading "+".
std::optional<std::uint64_t> read_u64(const char* name);

// The parsers behind the readers, for values that do not come from the environment.
std::optional<double> parse_f64(std::string_view text);
std::optional<float> parse_f32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);
bool parse_switch(std::string_view text);

}  // namespace talvora_offline_lib::pipeline::stt::tuning
