// The DOCX redactor. word/document.xml: the text of text elements inside runs inside paragraphs is
// searched paragraph by paragraph and cut in place, so run properties and all other markup keep
// their bytes. Then every XML part of the package is scrubbed of what can carry personal data
// outside the body text: the literals in deleted text, field instructions, alt texts, comment
// text and relationship targets, and the author fields of properties, comments and revisions.
// The archive is untrusted: entry names are checked and every entry is capped while it inflates.
#include "redact_export/docx_redactor.hpp"

#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "pipeline/ingest/parsers/readers.hpp"
#include "pipeline/ingest/parsers/xml_pull.hpp"
#include "redact_export/marker.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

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
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Byte offset of code point `index` in s (s.size() past the end).
std::size_t byte_of(std::string_view s, std::size_t index) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (n == index) return i;
    ++n;
  }
  return s.size();
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Entry names become paths when the copy is unpacked: no absolute names, no "..", no backslashes,
// no control characters.
bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    if (name.substr(pos, slash - pos) == "..") return false;
    pos = slash + 1;
  }
  return true;
}

struct Entry {
  std::string name;
  zip_int32_t method = ZIP_CM_DEFLATE;
  std::string data;
};

Result<std::string> read_entry(zip_t* archive, zip_uint64_t index, std::size_t& total) {
  std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(archive, index, 0));
  if (!file) return err(zip_strerror(archive));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
    if (n < 0) return err(zip_file_strerror(file.get()));
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (out.size() + got > kMaxEntryBytes || total + got > kMaxTotalBytes) {
      return err(fmt::format("uncompressed size is over the limit of {} bytes", kMaxEntryBytes));
    }
    total += got;
    out.append(buf, got);
  }
  return out;
}

struct Package {
  std::vector<Entry> entries;
  bool unscanned = false;
};

Result<Package> read_package(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  std::unique_ptr<zip_t, ZipDiscard> archive(source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr);
  if (!archive) {
    if (source) zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return err(fmt::format("{}open zip: {}", kPrefix, text));
  }
  zip_error_fini(&error);
  Package pkg;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::size_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
    if (!raw_name) return err(fmt::format("{}read zip entry name: {}", kPrefix, zip_strerror(archive.get())));
    Entry e;
    e.name = raw_name;
    if (!safe_entry_name(e.name)) {
      std::string quoted;
      json::escape_string(quoted, e.name);
      return err(fmt::format("{}read zip entry name: refused entry name {}", kPrefix, quoted));
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), index, 0, &st) != 0) {
      return err(fmt::format("{}read zip entry: {}", kPrefix, zip_strerror(archive.get())));
    }
    if (st.valid & ZIP_STAT_COMP_METHOD) e.method = static_cast<zip_int32_t>(st.comp_method);
    const std::string lower = lower_ascii(e.name);
    if ((lower.starts_with("word/header") && lower.ends_with(".xml")) ||
        (lower.starts_with("word/footer") && lower.ends_with(".xml")) || lower == "word/footnotes.xml" ||
        lower == "word/endnotes.xml") {
      pkg.unscanned = true;
    }
    auto data = read_entry(archive.get(), index, total);
    if (!data) {
      if (e.name == kDocumentXml) return err(fmt::format("{}read document.xml: {}", kPrefix, data.error()));
      return err(fmt::format("{}read entry {}: {}", kPrefix, e.name, data.error()));
    }
    e.data = std::move(*data);
    pkg.entries.push_back(std::move(e));
  }
  return pkg;
}

// ---- the document walk

enum class FragmentKind { text, tab, brk };

struct Fragment {
  std::string text;
  std::size_t xml_start = 0;
  std::size_t xml_end = 0;
  std::size_t char_start = 0;
  std::size_t char_end = 0;
  FragmentKind kind = FragmentKind::text;
};

struct Paragraph {
  std::vector<Fragment> fragments;
  std::string text;
};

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

std::size_t event_end(std::string_view xml, const XmlEvent& e) {
  switch (e.kind) {
    case XmlEventKind::Text: return static_cast<std::size_t>(e.text.data() - xml.data()) + e.text.size();
    case XmlEventKind::Reference: return e.offset + e.text.size() + 2;
    default: return after_tag(xml, e.offset);
  }
}

Result<std::vector<Paragraph>> collect_paragraphs(std::string_view xml) {
  std::vector<Paragraph> out;
  std::optional<Paragraph> current;
  bool in_run = false, in_text = false;
  std::string collected;
  std::size_t xml_start = 0, xml_end = 0, counter = 0;
  XmlPullReader reader(xml);
  for (;;) {
    auto more = reader.next();
    if (!more) return err(fmt::format("{}walk xml: {}", kPrefix, more.error()));
    if (!*more) break;
    const XmlEvent& e = reader.event();
    const std::string_view name = e.local_name;
    switch (e.kind) {
      case XmlEventKind::Start:
        if (name == "p") {
          current.emplace();
          counter = 0;
        } else if (name == "r") {
          in_run = true;
        } else if (name == "t" && in_run && current) {
          in_text = true;
          collected.clear();
          xml_start = xml_end = event_end(xml, e);
        }
        break;
      case XmlEventKind::Text:
      case XmlEventKind::Reference:
        if (in_text) {
          collected += e.kind == XmlEventKind::Text ? std::string(e.text) : pipeline::ingest::resolve_entity_ref(e.text);
          xml_end = event_end(xml, e);
        }
        break;
      case XmlEventKind::End:
        if (name == "r") {
          in_run = false;
        } else if (name == "t") {
          if (current && in_text) {
            const std::size_t n = code_points(collected);
            current->fragments.push_back({collected, xml_start, xml_end, counter, counter + n, FragmentKind::text});
            counter += n;
          }
          in_text = false;
        } else if (name == "p" && current) {
          out.push_back(std::move(*current));
          current.reset();
        }
        break;
      case XmlEventKind::Empty:
        if ((name == "br" || name == "tab") && in_run && current) {
          const bool brk = name == "br";
          current->fragments.push_back(
              {brk ? "\n" : "\t", 0, 0, counter, counter + 1, brk ? FragmentKind::brk : FragmentKind::tab});
          counter += 1;
        } else if (name == "p" && current) {
          // A self-closing paragraph inside a paragraph ends nothing.
        }
        break;
    }
  }
  for (Paragraph& p : out) {
    for (const Fragment& f : p.fragments) p.text += f.text;
  }
  return out;
}

struct Edit {
  std::size_t start = 0;  // code points in the fragment's text
  std::size_t end = 0;
  std::string replacement;
};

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

// ---- scrubbing the other places personal data hides

struct Splice {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string text;
};

// Applies non-overlapping splices in one forward pass (a splice that overlaps an earlier one, or
// lies beyond the text, is not applied).
std::string apply_splices(const std::string& text, std::vector<Splice> splices) {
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

struct Scrubber {
  struct Needle {
    std::string text, text_marker, attr, attr_marker;
  };
  std::vector<Needle> needles;

  Scrubber(const std::vector<RedactionTarget>& targets, bool labeled) {
    for (const RedactionTarget& t : targets) {
      std::string lit;
      for (char c : t.literal) {
        if (c != '*') lit += c;
      }
      if (util::text::trim(lit).empty()) continue;
      const std::string marker = marker_formatter(labeled, lit, t.label);
      needles.push_back({escape_xml_text(lit), escape_xml_text(marker), escape_xml_attr(lit), escape_xml_attr(marker)});
    }
  }

  // Every literal replaced in raw (escaped) XML character data or attribute value.
  std::string replace_literals(std::string_view raw, bool attribute) const {
    std::string out(raw);
    for (const Needle& n : needles) {
      const std::string& needle = attribute ? n.attr : n.text;
      const std::string& repl = attribute ? n.attr_marker : n.text_marker;
      for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + repl.size())) {
        out.replace(at, needle.size(), repl);
      }
    }
    return out;
  }
};

// Elements whose text is human text wherever it stands (body, deleted and field text, property
// values); attributes that hold human text or link targets; attributes and property elements
// that name people, emptied outright.
const std::set<std::string_view> kTextElements = {"t", "delText", "instrText", "delInstrText", "lpwstr", "lpstr", "bstr"};
const std::set<std::string_view> kTextAttributes = {"descr", "title", "name", "Target", "instr", "tooltip"};
const std::set<std::string_view> kIdentityAttributes = {"author", "initials", "userId"};
const std::set<std::string_view> kIdentityElements = {"creator", "lastModifiedBy", "Company", "Manager"};

bool is_xml_part(std::string_view name) {
  const std::string lower = lower_ascii(name);
  return lower.ends_with(".xml") || lower.ends_with(".rels");
}

Result<std::string> scrub_part(std::string_view xml, const Scrubber& scrubber, bool all_text) {
  std::vector<Splice> splices;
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
        } else if (kTextAttributes.contains(a.local_name)) {
          std::string scrubbed = scrubber.replace_literals(a.raw_value, true);
          if (scrubbed != a.raw_value) splices.push_back({start, start + a.raw_value.size(), std::move(scrubbed)});
        }
      }
      if (e.kind == XmlEventKind::Start) open.push_back(e.local_name);
    } else if (e.kind == XmlEventKind::End) {
      if (!open.empty()) open.pop_back();
    } else if (!open.empty()) {
      const auto start = e.kind == XmlEventKind::Text ? static_cast<std::size_t>(e.text.data() - xml.data()) : e.offset;
      const std::size_t end = event_end(xml, e);
      if (kIdentityElements.contains(open.back())) {
        splices.push_back({start, end, ""});
      } else if (e.kind == XmlEventKind::Text && (all_text || kTextElements.contains(open.back()))) {
        std::string scrubbed = scrubber.replace_literals(e.text, false);
        if (scrubbed != e.text) splices.push_back({start, end, std::move(scrubbed)});
      }
    }
  }
  return apply_splices(std::string(xml), std::move(splices));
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
  Package pkg = TRY(read_package(source));
  auto doc = std::find_if(pkg.entries.begin(), pkg.entries.end(), [](const Entry& e) { return e.name == kDocumentXml; });
  if (doc == pkg.entries.end()) {
    return err(fmt::format("{}missing word/document.xml: No such file", kPrefix));
  }
  if (!util::is_valid_utf8(doc->data)) {
    return err(fmt::format("{}read document.xml: invalid UTF-8 at byte {}", kPrefix, util::utf8_error_offset(doc->data)));
  }
  const std::string& xml = doc->data;
  const std::vector<Paragraph> paragraphs = TRY(collect_paragraphs(xml));

  RedactedCopy copy;
  std::map<std::pair<std::size_t, std::size_t>, std::vector<Edit>> edits;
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
    const std::size_t lit_points = code_points(lit);
    bool applied = false;
    for (std::size_t pi = 0; pi < paragraphs.size(); ++pi) {
      const Paragraph& p = paragraphs[pi];
      for (std::size_t at = p.text.find(lit); at != std::string::npos; at = p.text.find(lit, at + lit.size())) {
        const std::size_t ms = code_points(std::string_view(p.text).substr(0, at));
        const std::size_t me = ms + lit_points;
        std::vector<std::size_t> pieces;
        bool crosses = false;
        for (std::size_t fi = 0; fi < p.fragments.size(); ++fi) {
          const Fragment& f = p.fragments[fi];
          if (f.char_end > ms && f.char_start < me) {
            pieces.push_back(fi);
            crosses = crosses || f.kind != FragmentKind::text;
          }
        }
        if (crosses) {
          copy.warnings.push_back({t.redaction_id, "spans_tab_or_break",
                                   "redaction match crosses a `<w:tab/>` or `<w:br/>` \u2014 skipped (R2 limitation)"});
          continue;
        }
        if (pieces.empty()) {
          copy.warnings.push_back(
              {t.redaction_id, "not_found", "redaction match resolves to no fragments (paragraph empty?)"});
          continue;
        }
        for (std::size_t k = 0; k < pieces.size(); ++k) {
          const Fragment& f = p.fragments[pieces[k]];
          const std::size_t s = std::max(ms, f.char_start) - f.char_start;
          const std::size_t e = std::min(me, f.char_end) - f.char_start;
          std::string repl;
          if (labeled) {
            if (k == 0) repl = t.label.empty() ? std::string("[REDACTED]") : fmt::format("[REDACTED {}]", t.label);
          } else {
            for (std::size_t n = s; n < e; ++n) repl += "\u2588";
          }
          edits[{pi, pieces[k]}].push_back({s, e, std::move(repl)});
        }
        ++copy.applied_count;
        applied = true;
      }
    }
    if (!applied) {
      copy.warnings.push_back({t.redaction_id, "not_found",
                               fmt::format("literal {} not found in any paragraph of word/document.xml", quoted_literal(lit))});
    }
  }

  std::vector<Splice> splices;
  for (auto& [key, list] : edits) {
    const Fragment& f = paragraphs[key.first].fragments[key.second];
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
      text += f.text.substr(byte_of(f.text, from), byte_of(f.text, e.start) - byte_of(f.text, from));
      text += e.replacement;
      from = e.end;
    }
    text += f.text.substr(byte_of(f.text, from));
    splices.push_back({f.xml_start, f.xml_end, escape_xml_text(text)});
  }
  doc->data = apply_splices(xml, std::move(splices));

  const Scrubber scrubber(targets, labeled);
  for (Entry& e : pkg.entries) {
    if (!is_xml_part(e.name)) continue;
    const bool properties = lower_ascii(e.name).starts_with("docprops/");
    auto scrubbed = scrub_part(e.data, scrubber, properties);
    if (!scrubbed) return err(fmt::format("{}read entry {}: {}", kPrefix, e.name, scrubbed.error()));
    e.data = std::move(*scrubbed);
  }

  if (pkg.unscanned) {
    copy.warnings.push_back({0, "unscanned_parts",
                             "DOCX contains headers/footers/footnotes \u2014 those parts are NOT redacted in R2 (planned "
                             "follow-up)"});
  }
  copy.bytes = TRY(write_package(pkg.entries, source.size()));
  return copy;
}

}  // namespace talvora_offline_lib::redact_export
