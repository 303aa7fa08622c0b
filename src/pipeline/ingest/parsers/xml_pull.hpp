#pragma once
// A small pull reader for the XML of office documents. It gives start, end, empty-element, text and
// reference events with byte offsets; it never expands anything: an entity or character reference
// in text comes out as its own event ("amp" for "&amp;") for the caller to resolve, and attribute
// values are raw. A document type declaration is refused, so no entity can be defined and nothing
// is ever fetched. Comments, processing instructions and the XML declaration are skipped; CDATA is
// text.
//
//   XmlPullReader reader(xml);
//   while (TRY(reader.next())) { const XmlEvent& e = reader.event(); ... }
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::pipeline::ingest {

enum class XmlEventKind { Start, End, Empty, Text, Reference };

struct XmlAttribute {
  std::string_view local_name;
  std::string_view raw_value;
};

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::Text;
  std::size_t offset = 0;          // byte offset of the event in the document
  std::string_view name;           // Start, End, Empty: the name as written ("w:p")
  std::string_view local_name;     // ... without its prefix ("p")
  std::string_view text;           // Text: the characters; Reference: the name between "&" and ";"
  std::vector<XmlAttribute> attributes;  // Start and Empty
};

class XmlPullReader {
 public:
  explicit XmlPullReader(std::string_view xml) : xml_(xml) {}

  // The next event (true), or the end of the document (false). Errors name the byte offset:
  // "DOCTYPE is not allowed (byte {})", "end tag </{}> does not match start tag <{}> (byte {})",
  // "unexpected end tag </{}> (byte {})", "unclosed element <{}> at end of document",
  // "unterminated {what} (byte {})", "malformed {what} (byte {})".
  Result<bool> next();
  const XmlEvent& event() const { return event_; }

 private:
  Result<bool> read_markup();
  Result<bool> read_start_tag(std::size_t at);
  Result<bool> read_end_tag(std::size_t at);
  std::string_view read_name();
  void skip_space();

  std::string_view xml_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;  // names of the open elements
  XmlEvent event_;
};

}  // namespace talvora_offline_lib::pipeline::ingest
