#pragma once
// The checks and scanners of personal data with a fixed written shape that both the detection
// passes (pii_detect/) and redaction (redact_export/) apply: payment-card numbers with their Luhn
// check, US social-security numbers, e-mail addresses, and the IBAN modulo-97 check. Each scanner is one left-to-right
// pass over the UTF-8 bytes that tests ASCII classes only, so it runs in time linear in the text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace talvora_offline_lib::pii {

// A found span as byte offsets into the scanned text, end exclusive.
struct ByteSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const ByteSpan&) const = default;
};

// Payment cards: from an ASCII digit that starts the text or follows a non-digit, over digits,
// spaces and '-', trailing separators trimmed; 13 to 19 digits passing the Luhn check.
// Adds to `steps` one per start position tried and two per byte of a run (read, then checked).
std::vector<ByteSpan> find_card_numbers(std::string_view text, std::uint64_t& steps);

// US social-security numbers: an 11-byte window ddd-dd-dddd with no ASCII digit on either side
// and an area number that is not 0, not 666 and below 900. Adds to `steps` one per window tried.
std::vector<ByteSpan> find_us_ssns(std::string_view text, std::uint64_t& steps);

// E-mail addresses: a local part of ASCII letters, digits and "._%+-", an '@', then dot-separated
// domain labels (ASCII letters and digits, inner hyphens) of which the last, after at least one
// dot, begins with two or more letters that end the address. The address ends where the labels do,
// so a full stop, comma or hyphen after the domain is not part of it ("Write to anna@example.com."
// gives "anna@example.com"). Adds to `steps` one per byte read.
std::vector<ByteSpan> find_email_addresses(std::string_view text, std::uint64_t& steps);

// ISO 7064 modulo 97 of an IBAN's characters, country first (ASCII digits and upper-case letters
// only; anything else fails): the first four moved to the end, letters as 10..35, the number
// modulo 97 is 1. Takes no position on the length.
bool iban_mod97_ok(std::string_view chars);

}  // namespace talvora_offline_lib::pii
