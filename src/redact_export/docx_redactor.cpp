// The DOCX redactor. Every XML part of the package is redacted in three passes. First its
// paragraphs (body, text boxes, headers, footers, notes, comments, drawings): the text of a
// paragraph across all its runs is searched as it reads with tracked changes accepted, as it read
// before them, and in its field instructions, and a match is cut out of the runs under it in place,
// so run properties and all other markup keep their bytes. Then all character data of the part is
// searched as one text, attribute values with their references resolved, and the fields that name
// authors are emptied. Last, every entry of the copy is searched again, as text without markup and as
// bytes: a literal still there refuses the copy. The thumbnail, a picture of the first page, is
// dropped. The archive is untrusted: entry names are checked and every entry is capped while it
// inflates.
#include "redact_export/docx_redactor.hpp"

#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "pipeline/ingest/parsers/readers.hpp"
#include "pipeline/ingest/parsers/xml_pull.hpp"
#include "redact_export/marker.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "util/zip_read.hpp"

namespace talvora_offline_lib::redact_export {
namespace {

using pipeline::ingest::XmlEvent;
using pipeline::ingest::XmlEventKind;
using pipeline::ingest::XmlPullReader;

constexpr std::string_view kPrefix = "docx redacted export: ";
constexpr std::string_view kDocumentXml = "word/document.xml";
// The same cap per part as the document ingest; the whole package may inflate to a few times it.
constexpr std::size_t kMaxEntryBytes = pipeline::ingest::kMaxDocumentXmlBytes;
constexpr std::size_t kMaxTotalBytes = 4 * kMaxEntryBytes;

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

struct Entry {
  std::string name;
  zip_int32_t method = ZIP_CM_DEFLATE;
  std::string data;
};

Result<std::vector<Entry>> read_package(std::string_view bytes) {
  auto archive = TRY_CTX(util::ZipReader::from_memory(bytes), "{}open zip", kPrefix);
  std::vector<Entry> entries;
  const std::uint64_t count = archive.entry_count();
  // The whole package may inflate to a few times one part's cap.
  std::size_t budget = kMaxTotalBytes;
  for (std::uint64_t index = 0; index < count; ++index) {
    auto info = TRY_CTX(archive.entry(index), "{}read zip entry name", kPrefix);
    Entry e;
    e.name = std::move(info.name);
    // Entry names become paths when the copy is unpacked.
    if (!util::is_safe_entry_name(e.name)) {
      std::string quoted;
      json::escape_string(quoted, e.name);
      return err(fmt::format("{}read zip entry name: refused entry name {}", kPrefix, quoted));
    }
    e.method = info.method;
    auto data = archive.read(index, kMaxEntryBytes, &budget);
    if (!data) {
      if (e.name == kDocumentXml) return err(fmt::format("{}read document.xml: {}", kPrefix, data.error()));
      return err(fmt::format("{}read entry {}: {}", kPrefix, e.name, data.error()));
    }
    e.data = std::move(*data);
    entries.push_back(std::move(e));
  }
  return entries;
}

// ---- character data and the edits made to it

// Byte offset just past the start tag that begins at `at` (quotes respected).
std::size_t after_tag(std::string_view xml, std::size_t at) {
  char quote = 0;
  for (std::size_t i = at; i < xml.size(); ++i) {
    const char c = xml[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return xml.size();
}

// Byte offset just past an event's raw bytes (past "]]>" for a CDATA section).
std::size_t raw_end(std::string_view xml, const XmlEvent& e) {
  switch (e.kind) {
    case XmlEventKind::Text: {
      const std::size_t end = static_cast<std::size_t>(e.text.data() - xml.data()) + e.text.size();
      return xml[e.offset] == '<' ? end + 3 : end;
    }
    case XmlEventKind::Reference: return e.offset + e.text.size() + 2;
    default: return after_tag(xml, e.offset);
  }
}

std::string decoded(const XmlEvent& e) {
  return e.kind == XmlEventKind::Text ? std::string(e.text) : pipeline::ingest::resolve_entity_ref(e.text);
}

// An attribute value with its references resolved.
std::string decode_attribute(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::size_t semi = raw[i] == '&' ? raw.find(';', i + 1) : std::string_view::npos;
    if (semi == std::string_view::npos) {
      out += raw[i];
      continue;
    }
    out += pipeline::ingest::resolve_entity_ref(raw.substr(i + 1, semi - i - 1));
    i = semi;
  }
  return out;
}

std::string escape_xml_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string escape_xml_attr(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"') out += "&quot;";
    else if (c == '\'') out += "&apos;";
    else out += escape_xml_text(std::string_view(&c, 1));
  }
  return out;
}

struct Splice {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string text;
};

// Applies non-overlapping splices in one forward pass (a splice that overlaps an earlier one, or
// lies beyond the text, is not applied).
std::string apply_splices(std::string_view text, std::vector<Splice> splices) {
  std::stable_sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.start < b.start; });
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (const Splice& sp : splices) {
    if (sp.start < from || sp.end > text.size() || sp.start > sp.end) continue;
    out.append(text, from, sp.start - from);
    out += sp.text;
    from = sp.end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// A stretch of character data: its text with references resolved and the raw bytes it came from.
struct Piece {
  std::string text;
  std::size_t xml_start = 0;
  std::size_t xml_end = 0;
};

struct Edit {
  std::size_t start = 0;  // bytes of the piece's text
  std::size_t end = 0;
  std::string replacement;
};

using EditMap = std::map<std::size_t, std::vector<Edit>>;  // by piece index

// Every edited piece rebuilt once: overlapping edits of a piece merge into one that takes the later
// replacement; touching edits stay apart. Pieces without edits keep their bytes.
void add_piece_splices(const std::vector<Piece>& pieces, EditMap& edits, std::vector<Splice>& out) {
  for (auto& [index, list] : edits) {
    const Piece& p = pieces[index];
    std::stable_sort(list.begin(), list.end(),
                     [](const Edit& a, const Edit& b) { return a.start != b.start ? a.start < b.start : a.end > b.end; });
    std::vector<Edit> kept;
    for (Edit& e : list) {
      if (!kept.empty() && e.start < kept.back().end) {
        kept.back().end = std::max(kept.back().end, e.end);
        kept.back().replacement = std::move(e.replacement);
        continue;
      }
      kept.push_back(std::move(e));
    }
    std::string text;
    std::size_t from = 0;
    for (const Edit& e : kept) {
      text.append(p.text, from, e.start - from);
      text += e.replacement;
      from = e.end;
    }
    text.append(p.text, from, std::string::npos);
    out.push_back({p.xml_start, p.xml_end, escape_xml_text(text)});
  }
}

// Text joined from several pieces (and from tabs and breaks, which are never cut), searched as one.
struct Slot {
  std::size_t piece = 0;
  std::size_t at = 0;  // where the slot's text starts in the joined text
  std::size_t size = 0;
  bool cuttable = true;
};

struct JoinedText {
  std::string text;
  std::vector<Slot> slots;

  void add(std::size_t piece, std::string_view t, bool cuttable) {
    slots.push_back({piece, text.size(), t.size(), cuttable});
    text += t;
  }
};

// A redaction ready to search: the literal without Markdown emphasis, its label and its row.
struct Needle {
  std::string literal;
  std::string label;
  std::int64_t redaction_id = 0;
};

// Cuts [start, end) of the joined text out of the pieces under it. Labeled: the first piece takes
// the marker (so it keeps that run's formatting) and the others lose their part; black box: each
// part becomes as many blocks as it has code points. Gives the first cut place (piece, offset).
std::optional<std::pair<std::size_t, std::size_t>> cut(const JoinedText& joined, std::size_t start, std::size_t end,
                                                       const Needle& n, bool labeled, EditMap& edits) {
  std::optional<std::pair<std::size_t, std::size_t>> first;
  auto it = std::partition_point(joined.slots.begin(), joined.slots.end(),
                                 [&](const Slot& s) { return s.at + s.size <= start; });
  for (; it != joined.slots.end() && it->at < end; ++it) {
    const std::size_t s = std::max(start, it->at) - it->at;
    const std::size_t e = std::min(end, it->at + it->size) - it->at;
    if (!it->cuttable || s >= e) continue;
    std::string replacement = labeled ? (first ? std::string() : marker_formatter(true, n.literal, n.label))
                                      : black_boxes(std::string_view(joined.text).substr(it->at + s, e - s));
    if (!first) first.emplace(it->piece, s);
    edits[it->piece].push_back({s, e, std::move(replacement)});
  }
  return first;
}

// ---- paragraphs of every story

enum class FragmentKind { text, deleted, instruction, tab, brk };

std::optional<FragmentKind> text_element(std::string_view local_name) {
  if (local_name == "t") return FragmentKind::text;
  if (local_name == "delText") return FragmentKind::deleted;
  if (local_name == "instrText" || local_name == "delInstrText") return FragmentKind::instruction;
  return std::nullopt;
}

struct Story {
  std::vector<Piece> pieces;
  // Each paragraph read three ways: as it reads with tracked changes accepted, as it read before
  // them (deleted text in, inserted text out), and its field instructions on their own.
  std::vector<JoinedText> texts;
};

struct Fragment {
  std::size_t piece = 0;
  FragmentKind kind = FragmentKind::text;
  bool inserted = false;
};

void add_paragraph(Story& story, const std::vector<Fragment>& fragments) {
  bool tracked = false, fields = false;
  for (const Fragment& f : fragments) {
    tracked = tracked || f.inserted || f.kind == FragmentKind::deleted;
    fields = fields || f.kind == FragmentKind::instruction;
  }
  const auto view = [&](auto keep) {
    JoinedText joined;
    for (const Fragment& f : fragments) {
      if (!keep(f)) continue;
      if (f.kind == FragmentKind::tab) joined.add(0, "\t", false);
      else if (f.kind == FragmentKind::brk) joined.add(0, "\n", false);
      else joined.add(f.piece, story.pieces[f.piece].text, true);
    }
    if (!joined.text.empty()) story.texts.push_back(std::move(joined));
  };
  const auto layout = [](const Fragment& f) { return f.kind == FragmentKind::tab || f.kind == FragmentKind::brk; };
  view([&](const Fragment& f) { return f.kind == FragmentKind::text || layout(f); });
  if (tracked) {
    view([&](const Fragment& f) {
      return (f.kind == FragmentKind::text && !f.inserted) || f.kind == FragmentKind::deleted || layout(f);
    });
  }
  if (fields) view([](const Fragment& f) { return f.kind == FragmentKind::instruction; });
}

// The paragraphs of one part, by local names whatever the prefix, so drawing text, text boxes and
// the paragraphs of headers, footers, notes and comments count alike. A paragraph nested in
// another (a text box) is its own paragraph; the outer one goes on around it.
Result<Story> read_story(std::string_view xml) {
  struct Frame {
    std::vector<Fragment> fragments;
    bool in_run = false;
  };
  Story story;
  std::vector<Frame> open;
  std::optional<Fragment> in_text;
  int inserted = 0;
  XmlPullReader reader(xml);
  for (;;) {
    auto more = reader.next();
    if (!more) return err(more.error());
    if (!*more) break;
    const XmlEvent& e = reader.event();
    const std::string_view name = e.local_name;
    switch (e.kind) {
      case XmlEventKind::Start:
        if (name == "p") {
          open.emplace_back();
        } else if (name == "r") {
          if (!open.empty()) open.back().in_run = true;
        } else if (name == "ins" || name == "moveTo") {
          ++inserted;
        } else if (const auto kind = text_element(name); kind && !open.empty() && open.back().in_run) {
          const std::size_t at = after_tag(xml, e.offset);
          story.pieces.push_back({"", at, at});
          in_text = Fragment{story.pieces.size() - 1, *kind, inserted > 0};
        }
        break;
      case XmlEventKind::Text:
      case XmlEventKind::Reference:
        if (in_text) {
          Piece& p = story.pieces[in_text->piece];
          p.text += decoded(e);
          p.xml_end = raw_end(xml, e);
        }
        break;
      case XmlEventKind::End:
        if (name == "r") {
          if (!open.empty()) open.back().in_run = false;
        } else if (name == "ins" || name == "moveTo") {
          inserted = std::max(0, inserted - 1);
        } else if (in_text && text_element(name)) {
          open.back().fragments.push_back(*in_text);
          in_text.reset();
        } else if (name == "p" && !open.empty()) {
          add_paragraph(story, open.back().fragments);
          open.pop_back();
        }
        break;
      case XmlEventKind::Empty:
        if ((name == "tab" || name == "br" || name == "cr") && !open.empty() && open.back().in_run) {
          open.back().fragments.push_back({0, name == "tab" ? FragmentKind::tab : FragmentKind::brk, inserted > 0});
        }
        break;
    }
  }
  return story;
}

// ---- everything else a part can hold

// Attributes that hold human text or link targets are searched like text, except those that only
// name parts, types and relationships. Attributes and properties that name people are emptied.
const std::set<std::string_view> kStructuralAttributes = {"Id", "Type", "ContentType", "PartName", "Extension",
                                                          "TargetMode"};
const std::set<std::string_view> kIdentityAttributes = {"author", "initials", "userId"};
const std::set<std::string_view> kIdentityElements = {"creator", "lastModifiedBy", "Company", "Manager"};

// Numbers, identifiers, sizes and dates (digits with hex letters, signs of dates and braces): a
// literal found inside one is there by chance, and cutting it would leave a value the file's readers
// refuse, so such a value is cut only when it is the literal as a whole.
bool number_like(std::string_view s) {
  s = util::text::trim_ascii(s);
  const auto allowed = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
           std::string_view("-.:TZ{}").find(c) != std::string_view::npos;
  };
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::all_of(s.begin(), s.end(), allowed);
}

// Attributes whose value is text a person wrote, whatever it looks like: a picture's alt text and
// title, a content control's tag and title, a custom-XML attribute, a document variable, and every
// attribute of a custom XML part (data kept with the document).
bool text_attribute(const XmlEvent& e, std::string_view attribute, bool custom_part) {
  if (custom_part || e.local_name == "docVar") return true;
  if (attribute == "descr" || attribute == "title") return true;
  return attribute == "val" && (e.local_name == "tag" || e.local_name == "alias" || e.local_name == "attr");
}

// Number-like attribute values are identifiers, sizes and measures, never changed, whatever they
// hold; text attributes are text.
bool number_attribute(const XmlEvent& e, std::string_view attribute, std::string_view value, bool custom_part) {
  return !text_attribute(e, attribute, custom_part) && number_like(value);
}

bool is_custom_part(std::string_view entry_name) { return entry_name.starts_with("customXml/"); }

// The needle that is the whole of a number-like value, if any.
const Needle* whole_value(std::string_view value, const std::vector<Needle>& needles) {
  value = util::text::trim_ascii(value);
  for (const Needle& n : needles) {
    if (util::text::trim_ascii(n.literal) == value) return &n;
  }
  return nullptr;
}

std::string replace_in(std::string text, const std::vector<Needle>& needles, bool labeled) {
  for (const Needle& n : needles) {
    std::size_t at = text.find(n.literal);
    if (at == std::string::npos) continue;
    const std::string marker = marker_formatter(labeled, n.literal, n.label);
    for (; at != std::string::npos; at = text.find(n.literal, at + marker.size())) {
      text.replace(at, n.literal.size(), marker);
    }
  }
  return text;
}

// The second pass over a part: all its character data joined as one text, whatever the elements,
// so a literal that the paragraphs did not show (properties, custom XML, text split between
// paragraphs) is cut as well; attribute values with their references resolved; identity fields.
Result<std::string> scrub_part(std::string_view xml, const std::vector<Needle>& needles, bool labeled, bool custom_part) {
  std::vector<Splice> splices;
  std::vector<Piece> pieces;
  JoinedText joined;
  std::vector<std::string_view> open;
  XmlPullReader reader(xml);
  for (;;) {
    auto more = reader.next();
    if (!more) return err(more.error());
    if (!*more) break;
    const XmlEvent& e = reader.event();
    if (e.kind == XmlEventKind::Start || e.kind == XmlEventKind::Empty) {
      for (const auto& a : e.attributes) {
        const auto start = static_cast<std::size_t>(a.raw_value.data() - xml.data());
        if (kIdentityAttributes.contains(a.local_name)) {
          if (!a.raw_value.empty()) splices.push_back({start, start + a.raw_value.size(), ""});
        } else if (!kStructuralAttributes.contains(a.local_name) && !a.raw_value.empty()) {
          const std::string value = decode_attribute(a.raw_value);
          std::string scrubbed =
              number_attribute(e, a.local_name, value, custom_part) ? value : replace_in(value, needles, labeled);
          if (scrubbed != value) splices.push_back({start, start + a.raw_value.size(), escape_xml_attr(scrubbed)});
        }
      }
      if (e.kind == XmlEventKind::Start) open.push_back(e.local_name);
    } else if (e.kind == XmlEventKind::End) {
      if (!open.empty()) open.pop_back();
    } else if (!open.empty()) {
      if (kIdentityElements.contains(open.back())) {
        splices.push_back({e.offset, raw_end(xml, e), ""});
      } else if (std::string text = decoded(e); number_like(text)) {
        if (const Needle* whole = whole_value(text, needles)) {
          splices.push_back({e.offset, raw_end(xml, e), escape_xml_text(marker_formatter(labeled, text, whole->label))});
        }
        joined.add(0, std::string(1, '\0'), false);
      } else {
        pieces.push_back({std::move(text), e.offset, raw_end(xml, e)});
        joined.add(pieces.size() - 1, pieces.back().text, true);
      }
    }
  }
  EditMap edits;
  for (const Needle& n : needles) {
    for (std::size_t at = joined.text.find(n.literal); at != std::string::npos;
         at = joined.text.find(n.literal, at + n.literal.size())) {
      cut(joined, at, at + n.literal.size(), n, labeled, edits);
    }
  }
  add_piece_splices(pieces, edits, splices);
  return apply_splices(xml, std::move(splices));
}

// ---- the thumbnail

std::string resolve_target(std::string_view rels_name, std::string_view target) {
  std::string path;
  if (target.starts_with('/')) {
    path = target.substr(1);
  } else {
    const std::size_t rels = rels_name.rfind("_rels/");
    path = std::string(rels_name.substr(0, rels == std::string_view::npos ? 0 : rels)) + std::string(target);
  }
  std::vector<std::string> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    const std::string segment = path.substr(pos, slash - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = slash + 1;
  }
  std::string out;
  for (const std::string& s : segments) out += (out.empty() ? "" : "/") + s;
  return lower_ascii(out);
}

std::string attribute(const XmlEvent& e, std::string_view local_name) {
  for (const auto& a : e.attributes) {
    if (a.local_name == local_name) return decode_attribute(a.raw_value);
  }
  return {};
}

// Removes the elements named `element` for which `drop` says so (self-closing or with content).
Result<std::string> remove_elements(std::string_view xml, std::string_view element,
                                    const std::function<bool(const XmlEvent&)>& drop) {
  std::vector<Splice> splices;
  std::optional<std::size_t> dropping;
  int depth = 0, dropped_depth = 0;
  XmlPullReader reader(xml);
  for (;;) {
    auto more = reader.next();
    if (!more) return err(more.error());
    if (!*more) break;
    const XmlEvent& e = reader.event();
    if (e.kind == XmlEventKind::Start) ++depth;
    const bool element_start = e.kind == XmlEventKind::Start || e.kind == XmlEventKind::Empty;
    if (element_start && !dropping && e.local_name == element && drop(e)) {
      if (e.kind == XmlEventKind::Empty) {
        splices.push_back({e.offset, after_tag(xml, e.offset), ""});
      } else {
        dropping = e.offset;
        dropped_depth = depth;
      }
    }
    if (e.kind == XmlEventKind::End) {
      if (dropping && depth == dropped_depth) {
        splices.push_back({*dropping, after_tag(xml, e.offset), ""});
        dropping.reset();
      }
      --depth;
    }
  }
  return apply_splices(xml, std::move(splices));
}

std::string extension_of(std::string_view lower_name) {
  const std::size_t slash = lower_name.rfind('/');
  const std::size_t dot = lower_name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(lower_name.substr(dot + 1));
}

// The thumbnail is a picture of the first page as it was: it goes, with every relationship to it
// and its content type.
Status drop_thumbnail(std::vector<Entry>& entries) {
  std::set<std::string> dropped;
  for (const Entry& e : entries) {
    const std::string lower = lower_ascii(e.name);
    if (lower.starts_with("docprops/thumbnail")) dropped.insert(lower);
  }
  const auto read_error = [](const Entry& e, const std::string& why) {
    return err(fmt::format("{}read entry {}: {}", kPrefix, e.name, why));
  };
  for (const Entry& e : entries) {
    if (e.name != "_rels/.rels") continue;
    XmlPullReader reader(e.data);
    for (;;) {
      auto more = reader.next();
      if (!more) return read_error(e, more.error());
      if (!*more) break;
      const XmlEvent& ev = reader.event();
      if (ev.local_name == "Relationship" && attribute(ev, "Type").ends_with("/metadata/thumbnail") &&
          attribute(ev, "TargetMode") != "External") {
        dropped.insert(resolve_target(e.name, attribute(ev, "Target")));
      }
    }
  }
  if (dropped.empty()) return {};
  std::set<std::string> extensions_left;
  for (const Entry& e : entries) {
    const std::string lower = lower_ascii(e.name);
    if (!dropped.contains(lower)) extensions_left.insert(extension_of(lower));
  }
  for (Entry& e : entries) {
    const std::string lower = lower_ascii(e.name);
    Result<std::string> changed = e.data;
    if (lower.ends_with(".rels")) {
      changed = remove_elements(e.data, "Relationship", [&](const XmlEvent& ev) {
        return attribute(ev, "TargetMode") != "External" &&
               dropped.contains(resolve_target(e.name, attribute(ev, "Target")));
      });
    } else if (lower == "[content_types].xml") {
      changed = remove_elements(e.data, "Override", [&](const XmlEvent& ev) {
        return dropped.contains(resolve_target("", attribute(ev, "PartName")));
      });
      if (changed) {
        changed = remove_elements(*changed, "Default", [&](const XmlEvent& ev) {
          const std::string ext = lower_ascii(attribute(ev, "Extension"));
          return !extensions_left.contains(ext) &&
                 std::any_of(dropped.begin(), dropped.end(), [&](const std::string& d) { return extension_of(d) == ext; });
        });
      }
    }
    if (!changed) return read_error(e, changed.error());
    e.data = std::move(*changed);
  }
  std::erase_if(entries, [&](const Entry& e) { return dropped.contains(lower_ascii(e.name)); });
  return {};
}

// ---- the last look: the copy is refused rather than written with a literal left in it

bool is_xml_part(std::string_view name) {
  const std::string lower = lower_ascii(name);
  return lower.ends_with(".xml") || lower.ends_with(".rels");
}

// XML the passes can read: UTF-8 (UTF-16 parts are only searched as bytes).
bool readable_xml(const Entry& e) {
  return is_xml_part(e.name) && e.data.find('\0') == std::string::npos && util::is_valid_utf8(e.data);
}

std::string utf16(std::string_view utf8, bool big_endian) {
  std::string out;
  const auto unit = [&](std::uint32_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  };
  while (!utf8.empty()) {
    const auto d = util::text::first_code_point(utf8);
    if (d.len == 0) break;
    utf8.remove_prefix(d.len);
    if (d.cp >= 0x10000) {
      unit(0xD800 + ((d.cp - 0x10000) >> 10));
      unit(0xDC00 + ((d.cp - 0x10000) & 0x3FF));
    } else {
      unit(d.cp);
    }
  }
  return out;
}

// Whether any of the literals can still be read in the entry: in its name, its bytes, and for XML
// its character data joined without the markup and its attribute values, references resolved; in
// other entries as UTF-16 as well. A number-like value that is not a literal as a whole holds none
// (see number_like), nor a number-like attribute value, in every view.
Result<bool> still_holds(const Entry& e, const std::vector<std::string_view>& literals,
                         const std::vector<Needle>& needles) {
  std::vector<std::string> views = {e.name};
  if (readable_xml(e)) {
    std::string text, attributes;
    std::vector<Splice> chance;  // raw bytes of number-like values
    const auto add = [&](std::string& to, std::string value, std::size_t start, std::size_t end) {
      if (number_like(value) && !whole_value(value, needles)) {
        to += '\0';
        chance.push_back({start, end, std::string(1, '\0')});
      } else {
        to += value;
      }
    };
    XmlPullReader reader(e.data);
    for (;;) {
      auto more = reader.next();
      if (!more) return err(more.error());
      if (!*more) break;
      const XmlEvent& ev = reader.event();
      if (ev.kind == XmlEventKind::Text || ev.kind == XmlEventKind::Reference) {
        add(text, decoded(ev), ev.offset, raw_end(e.data, ev));
      }
      for (const auto& a : ev.attributes) {
        const auto start = static_cast<std::size_t>(a.raw_value.data() - e.data.data());
        std::string value = decode_attribute(a.raw_value);
        if (number_attribute(ev, a.local_name, value, is_custom_part(e.name))) {
          chance.push_back({start, start + a.raw_value.size(), std::string(1, '\0')});
        } else {
          attributes += value;  // text, or no number: read whole
        }
        attributes += '\0';
      }
    }
    views.push_back(apply_splices(e.data, std::move(chance)));
    views.push_back(std::move(text));
    views.push_back(std::move(attributes));
  } else {
    views.push_back(e.data);
  }
  for (std::string_view literal : literals) {
    for (const std::string& v : views) {
      if (v.find(literal) != std::string::npos) return true;
    }
    if (!readable_xml(e) && (e.data.find(utf16(literal, false)) != std::string::npos ||
                             e.data.find(utf16(literal, true)) != std::string::npos)) {
      return true;
    }
  }
  return false;
}

Result<std::string> write_package(const std::vector<Entry>& entries, std::size_t reserve) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFree> memory(zip_source_buffer_create(nullptr, 0, 0, &error));
  std::unique_ptr<zip_t, ZipDiscard> archive(memory ? zip_open_from_source(memory.get(), ZIP_TRUNCATE, &error) : nullptr);
  if (!archive) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return err(fmt::format("{}re-open zip: {}", kPrefix, text));
  }
  zip_error_fini(&error);
  zip_source_keep(memory.get());
  const auto archive_error = [&] { return std::string(zip_error_strerror(zip_get_error(archive.get()))); };
  for (const Entry& e : entries) {
    zip_source_t* data = zip_source_buffer(archive.get(), e.data.data(), e.data.size(), 0);
    if (!data) return err(fmt::format("{}copy entry {}: {}", kPrefix, e.name, archive_error()));
    const zip_int64_t index = zip_file_add(archive.get(), e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      return err(fmt::format("{}start_file {}: {}", kPrefix, e.name, archive_error()));
    }
    const zip_int32_t method = e.method == ZIP_CM_STORE ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    if (e.method != ZIP_CM_STORE && e.method != ZIP_CM_DEFLATE) {
      return err(fmt::format("{}start_file {}: unsupported compression method {}", kPrefix, e.name, e.method));
    }
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), method, 0) != 0) {
      return err(fmt::format("{}start_file {}: {}", kPrefix, e.name, archive_error()));
    }
  }
  if (zip_close(archive.get()) != 0) return err(fmt::format("{}finish zip: {}", kPrefix, archive_error()));
  (void)archive.release();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(memory.get(), &st) != 0 || zip_source_open(memory.get()) != 0) {
    return err(fmt::format("{}finish zip: {}", kPrefix, zip_error_strerror(zip_source_error(memory.get()))));
  }
  std::string out;
  out.reserve(std::max<std::size_t>(reserve, static_cast<std::size_t>(st.size)));
  out.resize(static_cast<std::size_t>(st.size));
  const zip_int64_t n = zip_source_read(memory.get(), out.data(), out.size());
  zip_source_close(memory.get());
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) {
    return err(fmt::format("{}finish zip: {}", kPrefix, zip_error_strerror(zip_source_error(memory.get()))));
  }
  return out;
}

}  // namespace

Result<RedactedCopy> docx_redactor(std::string_view source, const std::vector<RedactionTarget>& targets, bool labeled) {
  std::vector<Entry> entries = TRY(read_package(source));
  auto doc = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.name == kDocumentXml; });
  if (doc == entries.end()) {
    return err(fmt::format("{}missing word/document.xml: No such file", kPrefix));
  }
  if (!util::is_valid_utf8(doc->data)) {
    return err(fmt::format("{}read document.xml: invalid UTF-8 at byte {}", kPrefix, util::utf8_error_offset(doc->data)));
  }

  RedactedCopy copy;
  std::vector<Needle> needles;
  std::vector<std::string> markers;  // every marker the copy can hold, to tell a marker from a leftover
  for (const RedactionTarget& t : targets) {
    std::string lit;
    for (char c : t.literal) {
      if (c != '*') lit += c;
    }
    if (util::text::trim(lit).empty()) {
      copy.warnings.push_back(
          {t.redaction_id, "empty_literal", "redaction text is empty after Markdown wrappers stripped"});
      continue;
    }
    markers.push_back(marker_formatter(labeled, lit, t.label));
    needles.push_back({std::move(lit), t.label, t.redaction_id});
  }
  if (labeled) markers.emplace_back("[REDACTED]");
  if (!needles.empty()) TRY(drop_thumbnail(entries));

  std::vector<bool> applied(needles.size(), false);
  for (Entry& e : entries) {
    if (!readable_xml(e) && e.name != kDocumentXml) continue;
    const auto part_error = [&](const std::string& why) {
      return e.name == kDocumentXml ? err(fmt::format("{}walk xml: {}", kPrefix, why))
                                    : err(fmt::format("{}read entry {}: {}", kPrefix, e.name, why));
    };
    auto story = read_story(e.data);
    if (!story) return part_error(story.error());
    EditMap edits;
    for (std::size_t ni = 0; ni < needles.size(); ++ni) {
      const Needle& n = needles[ni];
      std::set<std::pair<std::size_t, std::size_t>> counted;  // one count per place, whichever view found it
      for (const JoinedText& joined : story->texts) {
        for (std::size_t at = joined.text.find(n.literal); at != std::string::npos;
             at = joined.text.find(n.literal, at + n.literal.size())) {
          const auto place = cut(joined, at, at + n.literal.size(), n, labeled, edits);
          if (place && counted.insert(*place).second) {
            ++copy.applied_count;
            applied[ni] = true;
          }
        }
      }
    }
    std::vector<Splice> splices;
    add_piece_splices(story->pieces, edits, splices);
    auto scrubbed = scrub_part(apply_splices(e.data, std::move(splices)), needles, labeled, is_custom_part(e.name));
    if (!scrubbed) return part_error(scrubbed.error());
    e.data = std::move(*scrubbed);
  }
  for (std::size_t ni = 0; ni < needles.size(); ++ni) {
    if (applied[ni]) continue;
    copy.warnings.push_back({needles[ni].redaction_id, "not_found",
                             fmt::format("literal {} not found in any paragraph of word/document.xml",
                                         quoted_literal(needles[ni].literal))});
  }

  // A literal that is part of a marker cannot be told from the marker.
  std::vector<std::string_view> literals;
  for (const Needle& n : needles) {
    const auto in_marker = [&](const std::string& m) { return m.find(n.literal) != std::string::npos; };
    if (std::none_of(markers.begin(), markers.end(), in_marker)) {
      literals.push_back(n.literal);
    }
  }
  for (const Entry& e : entries) {
    if (literals.empty()) break;
    auto holds = TRY_CTX(still_holds(e, literals, needles), "{}read entry {}", kPrefix, e.name);
    if (holds) {
      return err(fmt::format(
          "{}{} still holds text that is to be redacted and it cannot be removed there, so no copy was made", kPrefix,
          e.name));
    }
  }
  copy.bytes = TRY(write_package(entries, source.size()));
  return copy;
}

}  // namespace talvora_offline_lib::redact_export
