#include "db/segments.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace talvora_offline_lib::db {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  const unsigned char b = at(i);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

Status append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const auto n = utf8_sequence_length(s, i);
      if (n == 0) return err(fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", i, c));
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return {};
}

// The shortest digits that read back as the same double, laid out as JSON writers commonly do
// (and as the rest of the program's JSON does): plain notation with at least one decimal for
// exponents from -4 to 15 ("12.0", "0.0001"), scientific beyond ("1e+16"); null when not finite.
void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) {
    out += "0.0";
    return;
  }
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  // buf holds d[.ddd]e±XX: collect the digits and the exponent.
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e_pos))
    if (ch != '.') digits += ch;
  int exp10 = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp10);

  constexpr int kMinExp = -4;
  constexpr int kMaxExp = 15;
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // position of the decimal point relative to the first digit
  if (k <= n && n <= kMaxExp) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= kMaxExp) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (kMinExp < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += fmt::format("e{}{:02}", n - 1 < 0 ? '-' : '+', std::abs(n - 1));
  }
}

}  // namespace

// Written directly rather than through a JSON document: a transcript has tens of thousands of
// words, and building a document object per word dominated the cost of storing it.
Result<std::string> serialize_word_array(std::span<const Word> words) {
  std::string out;
  out.reserve(2 + words.size() * 72);
  out += '[';
  for (const auto& w : words) {
    if (out.size() > 1) out += ',';
    out += "{\"word\":";
    TRY(append_json_string(out, w.word));
    out += ",\"start\":";
    append_json_number(out, w.start);
    out += ",\"end\":";
    append_json_number(out, w.end);
    out += ",\"confidence\":";
    if (w.confidence)
      append_json_number(out, *w.confidence);
    else
      out += "null";
    out += '}';
  }
  out += ']';
  return out;
}

Status write_segments(Conn& conn, std::string_view job_id, std::span<const Segment> segments) {
  TRY_CTX(conn.execute("DELETE FROM segments WHERE job_id = ?1", job_id), "delete old segments");
  TRY_CTX(conn.execute("DELETE FROM word_reviews WHERE job_id = ?1", job_id), "clear word reviews");
  auto insert = TRY_CTX(conn.prepare("INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, "
                                     "text, edited, words_json, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?8)"),
                        "prepare segment insert");
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    auto words = TRY_CTX(serialize_word_array(s.words), "serialize words");
    TRY_CTX(insert.bind_all(job_id, static_cast<std::int64_t>(i), s.start_seconds, s.end_seconds, s.speaker_key, s.text,
                            words, s.source),
            "insert segment {}", i);
    TRY_CTX(insert.exec(), "insert segment {}", i);
  }
  return {};
}

Result<std::size_t> insert_document_chunks(Conn& conn, std::span<const DocumentChunkRow> rows) {
  if (rows.empty()) return 0;
  auto insert = TRY_CTX(conn.prepare("INSERT INTO document_chunks (segment_id, page, byte_start, byte_end, heading) "
                                     "VALUES (?1, ?2, ?3, ?4, ?5)"),
                        "prepare insert document_chunks");
  for (const auto& row : rows) {
    TRY_CTX(insert.bind_all(row.segment_id, row.page, row.byte_start, row.byte_end, row.heading),
            "insert document_chunk for seg {}", row.segment_id);
    TRY_CTX(insert.exec(), "insert document_chunk for seg {}", row.segment_id);
  }
  return rows.size();
}

}  // namespace talvora_offline_lib::db
