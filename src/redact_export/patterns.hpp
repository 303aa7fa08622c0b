#pragma once
// Pattern finders for personal data of fixed shape in one passage: e-mail addresses, phone
// numbers, US social-security numbers, payment-card numbers and bank account numbers (IBAN). Each is one hand-written
// left-to-right pass over the UTF-8 bytes (linear time, no regular expressions); every class
// tested is ASCII, so a match never holds a non-ASCII character. Offsets are UTF-16 code units.
// The card and social-security scanners and the IBAN check are the ones detection uses too
// (pii/shape_checks.hpp).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace talvora_offline_lib::redact_export {

// One found span: kind ("email", "phone", "ssn", "credit_card", "iban"; model spans use "person",
// "organization", "address", "other"), UTF-16 start and exclusive end, confidence.
struct PiiSpan {
  std::string kind;
  std::size_t start = 0;
  std::size_t end = 0;
  float confidence = 1.0f;
  bool operator==(const PiiSpan&) const = default;
};

std::vector<PiiSpan> find_email_spans(std::string_view text);
std::vector<PiiSpan> find_phone_spans(std::string_view text);
std::vector<PiiSpan> find_ssn_spans(std::string_view text);
std::vector<PiiSpan> find_card_number_spans(std::string_view text);
// Two letters, two check digits and more letters or digits, in groups one space apart, 15 to 34 in
// all, passing the modulo-97 check: the longest such run that ends at a group's end.
std::vector<PiiSpan> find_iban_spans(std::string_view text);

// UTF-16 code units of text[0, byte_pos): 1 per character of one to three bytes, 2 per four-byte
// character. A position past the end counts the whole text.
std::size_t utf16_offset(std::string_view text, std::size_t byte_pos);

// The steps the finders and utf16_offset have taken on the calling thread so far: one per byte
// read, per start position tried and per character a check reads. Work that grows linearly with the
// text shows here as steps that grow linearly, whatever the machine's load; read it before and
// after a call.
std::size_t finder_steps();

}  // namespace talvora_offline_lib::redact_export
