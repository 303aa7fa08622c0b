/*
 * Walks an XML text once from front to back and gives one event per call of next(): a tag, a run
 * of text or a reference. next() handles text and references itself and leaves markup to
 * read_markup(), which skips comments and processing instructions and passes tags on. All of them
 * share one position, one event that is reset on each call, and a stack of open element names.
 * Start tags push a name and end tags must match and pop it, so badly nested input ends in an
 * error. References are reported by name and attribute values as written, leaving their resolution
 * to the caller.
 */
#include "pipeline/ingest/parsers/xml_pull.hpp"

#include <fmt/format.h>

namespace talvora_offline_lib::pipeline::ingest {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool ends_name(char c) { return is_space(c) || c == '/' || c == '>' || c == '=' || c == '<' || c == '"' || c == '\''; }

// Cuts a namespace prefix: "w:p" gives "p", and a name without a colon comes back whole.
std::string_view local_of(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::unexpected<std::string> malformed(std::string_view what, std::size_t at) {
  return err(fmt::format("malformed {} (byte {})", what, at));
}
std::unexpected<std::string> unterminated(std::string_view what, std::size_t at) {
  return err(fmt::format("unterminated {} (byte {})", what, at));
}

}  // namespace

void XmlPullReader::skip_space() {
  while (pos_ < xml_.size() && is_space(xml_[pos_])) ++pos_;
}

// Stops at a delimiter without consuming it. The result can be empty, which the callers report as
// malformed.
std::string_view XmlPullReader::read_name() {
  const std::size_t start = pos_;
  while (pos_ < xml_.size() && !ends_name(xml_[pos_])) ++pos_;
  return xml_.substr(start, pos_ - start);
}

Result<bool> XmlPullReader::next() {
  // Clearing first keeps a tag's attributes and names from showing up in a following text event.
  event_.attributes.clear();
  event_.name = event_.local_name = event_.text = {};
  while (pos_ < xml_.size()) {
    const std::size_t at = pos_;
    const char c = xml_[pos_];
    if (c == '<') {
      // False means skipped markup with the position already past it, so the loop goes on to the
      // next piece.
      if (TRY(read_markup())) return true;
      continue;
    }
    event_.offset = at;
    if (c == '&') {
      const auto semi = xml_.find(';', pos_ + 1);
      if (semi == std::string_view::npos) return unterminated("reference", at);
      const std::string_view name = xml_.substr(pos_ + 1, semi - pos_ - 1);
      if (name.empty()) return malformed("reference", at);
      // Catches a bare ampersand that happens to have a semicolon later on: "a & b; c" is an
      // error, not a reference named " b".
      for (char n : name)
        if (is_space(n) || n == '<' || n == '&') return malformed("reference", at);
      event_.kind = XmlEventKind::Reference;
      event_.text = name;
      pos_ = semi + 1;
      return true;
    }
    // Text also ends at an ampersand, so "a&amp;b" arrives as text "a", reference "amp" and text
    // "b"; a caller who wants the full string has to join them.
    std::size_t end = xml_.find_first_of("<&", pos_);
    if (end == std::string_view::npos) end = xml_.size();
    event_.kind = XmlEventKind::Text;
    event_.text = xml_.substr(pos_, end - pos_);
    pos_ = end;
    return true;
  }
  // The input may end just when each start tag has been closed.
  if (!open_.empty()) return err(fmt::format("unclosed element <{}> at end of document", open_.back()));
  return false;
}

// At "<": gives true when it produced an event, false for skipped markup.
Result<bool> XmlPullReader::read_markup() {
  const std::size_t at = pos_;
  const std::string_view rest = xml_.substr(pos_);
  if (rest.starts_with("<?")) {
    const auto end = xml_.find("?>", pos_ + 2);
    if (end == std::string_view::npos) return unterminated("processing instruction", at);
    pos_ = end + 2;
    return false;
  }
  if (rest.starts_with("<!--")) {
    // The search starts after the four opening characters, so their dashes can't count as part of
    // the closing mark.
    const auto end = xml_.find("-->", pos_ + 4);
    if (end == std::string_view::npos) return unterminated("comment", at);
    pos_ = end + 3;
    return false;
  }
  if (rest.starts_with("<![CDATA[")) {
    const auto end = xml_.find("]]>", pos_ + 9);
    if (end == std::string_view::npos) return unterminated("CDATA section", at);
    event_.kind = XmlEventKind::Text;
    event_.offset = at;
    // The content is passed on as plain text, so an ampersand inside it starts no reference.
    event_.text = xml_.substr(pos_ + 9, end - pos_ - 9);
    pos_ = end + 3;
    return !event_.text.empty();
  }
  if (rest.starts_with("<!DOCTYPE")) return err(fmt::format("DOCTYPE is not allowed (byte {})", at));
  // The general "<!" test must follow the comment, CDATA and DOCTYPE tests, which share its first
  // two characters.
  if (rest.starts_with("<!")) return malformed("declaration", at);
  if (rest.starts_with("</")) return read_end_tag(at);
  return read_start_tag(at);
}

Result<bool> XmlPullReader::read_end_tag(std::size_t at) {
  pos_ += 2;
  const std::string_view name = read_name();
  skip_space();
  if (name.empty()) return malformed("end tag", at);
  if (pos_ >= xml_.size()) return unterminated("end tag", at);
  if (xml_[pos_] != '>') return malformed("end tag", at);
  ++pos_;
  if (open_.empty()) return err(fmt::format("unexpected end tag </{}> (byte {})", name, at));
  // Compares full names including the prefix, so "w:p" can't be closed by "p".
  if (open_.back() != name)
    return err(fmt::format("end tag </{}> does not match start tag <{}> (byte {})", name, open_.back(), at));
  open_.pop_back();
  event_.kind = XmlEventKind::End;
  event_.offset = at;
  event_.name = name;
  event_.local_name = local_of(name);
  return true;
}

Result<bool> XmlPullReader::read_start_tag(std::size_t at) {
  ++pos_;
  const std::string_view name = read_name();
  if (name.empty()) return malformed("start tag", at);
  event_.offset = at;
  event_.name = name;
  event_.local_name = local_of(name);
  for (;;) {
    // Remembers the position before white space, so that two attributes run together, as in
    // a="1"b="2", are refused below.
    const std::size_t before = pos_;
    skip_space();
    if (pos_ >= xml_.size()) return unterminated("start tag", at);
    if (xml_[pos_] == '>') {
      ++pos_;
      open_.push_back(name);
      event_.kind = XmlEventKind::Start;
      return true;
    }
    if (xml_[pos_] == '/') {
      if (pos_ + 1 >= xml_.size()) return unterminated("start tag", at);
      if (xml_[pos_ + 1] != '>') return malformed("start tag", at);
      pos_ += 2;
      // An empty element gives this single event with no End after it, so its name isn't pushed on
      // the stack.
      event_.kind = XmlEventKind::Empty;
      return true;
    }
    // An attribute needs white space before it.
    if (pos_ == before) return malformed("start tag", at);
    const std::string_view attr = read_name();
    if (attr.empty()) return malformed("attribute", pos_);
    skip_space();
    if (pos_ >= xml_.size()) return unterminated("start tag", at);
    if (xml_[pos_] != '=') return malformed("attribute", pos_);
    ++pos_;
    skip_space();
    if (pos_ >= xml_.size()) return unterminated("start tag", at);
    const char quote = xml_[pos_];
    if (quote != '"' && quote != '\'') return malformed("attribute value", pos_);
    // The value ends at the same kind of quote that opened it, so it may hold the other kind as
    // well as ">".
    const auto close = xml_.find(quote, pos_ + 1);
    if (close == std::string_view::npos) return unterminated("attribute value", pos_);
    const std::string_view value = xml_.substr(pos_ + 1, close - pos_ - 1);
    if (value.find('<') != std::string_view::npos) return malformed("attribute value", pos_);
    event_.attributes.push_back({local_of(attr), value});
    pos_ = close + 1;
  }
}

}  // namespace talvora_offline_lib::pipeline::ingest
