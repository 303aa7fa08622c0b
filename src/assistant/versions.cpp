/*
 * Derives short version strings by hashing content with SHA-256, so equal content gives an equal
 * version. A prep is first written out as one JSON text and hashed whole, while a transcript is
 * fed to the hash piece by piece. Member order, separators and escaping are all part of the hashed
 * bytes, so changing any of them changes versions for unchanged content.
 */
#include "assistant/versions.hpp"

#include <fmt/format.h>

#include "jobs/listing.hpp"
#include "preps/store.hpp"
#include "util/sha256.hpp"

namespace talvora_offline_lib::assistant {
namespace {

// Each hex digit carries 4 bits, so 64 of the digest's 256 bits are kept.
constexpr std::size_t kVersionDigits = 16;

// A JSON string: the quotation mark and backslash escaped, \b \t \n \f \r, other characters below
// U+0020 as \u00xx in lower-case hex, everything else as its bytes.
void put_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
    // character in the test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Unset gives null and an empty string gives "", so the two hash differently.
void put_opt_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    put_string(out, *s);
  } else {
    out += "null";
  }
}

}  // namespace

std::string text_version(std::string_view text) { return util::sha256_hex(text).substr(0, kVersionDigits); }

std::string prep_version_text(const preps::MeetingPrep& prep) {
  std::string out = "[";
  put_string(out, prep.title);
  out += ',';
  out += prep.planned_at ? std::to_string(*prep.planned_at) : "null";
  out += ',';
  put_string(out, prep.notes_md);
  out += ',';
  put_opt_string(out, prep.language);
  out += ',';
  put_opt_string(out, prep.folder_id);
  out += ",[";
  for (std::size_t i = 0; i < prep.people.size(); ++i) {
    if (i) out += ',';
    put_string(out, prep.people[i]);
  }
  out += "],[";
  for (std::size_t i = 0; i < prep.vocabulary.size(); ++i) {
    const auto& t = prep.vocabulary[i];
    if (i) out += ',';
    // Members in byte order of their names.
    out += '{';
    // Optional members bring their own trailing comma; source always follows, so none is left
    // dangling. A count of 3 alone gives {"count":3,"source":...
    if (t.chosen) out += "\"chosen\":true,";
    if (t.count) out += fmt::format("\"count\":{},", *t.count);
    if (t.kind) {
      out += "\"kind\":";
      put_string(out, *t.kind);
      out += ',';
    }
    out += "\"source\":";
    put_string(out, t.source);
    out += ",\"term\":";
    put_string(out, t.term);
    out += ",\"ticked\":";
    out += t.ticked ? "true" : "false";
    out += '}';
  }
  out += "]]";
  return out;
}

std::string prep_version(const preps::MeetingPrep& prep) { return text_version(prep_version_text(prep)); }

std::string transcript_version(const std::vector<jobs::SegmentRow>& segments) {
  util::Sha256 hash;
  for (const auto& s : segments) {
    char id[8];
    // Shifting an unsigned value gives the same bytes on any machine: id 258 becomes 02 01 and six
    // zero bytes.
    auto v = static_cast<std::uint64_t>(s.id);
    for (int i = 0; i < 8; ++i) id[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    hash.update(std::string_view(id, 8));
    hash.update(s.text);
    // The length is given because a view built from "\0" alone would be empty.
    hash.update(std::string_view("\0", 1));
  }
  return hash.finish_hex().substr(0, kVersionDigits);
}

}  // namespace talvora_offline_lib::assistant
