// The Markdown reader: one section per top-level block of the CommonMark tree (GFM tables and
// strikethrough on), cut from the source by the parser's positions and labelled with the latest
// heading.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <memory>
#include <mutex>

#include "pipeline/ingest/parsers/readers.hpp"

namespace talvora_offline_lib::pipeline::ingest {
namespace {

// Nodes of other kinds, such as list items and thematic breaks, pass through enter() and exit()
// without touching the stack.
enum class Block { Paragraph, Heading, Quote, Code, List, Table };

std::optional<Block> tracked(cmark_node* node) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH: return Block::Paragraph;
    case CMARK_NODE_HEADING: return Block::Heading;
    case CMARK_NODE_BLOCK_QUOTE: return Block::Quote;
    case CMARK_NODE_CODE_BLOCK: return Block::Code;
    case CMARK_NODE_LIST: return Block::List;
    default: break;
  }
  // The table type belongs to an extension and gets its number at run time, so it can't be a case
  // label and is recognised by its name.
  const char* type = cmark_node_get_type_string(node);
  if (type && std::string_view(type) == "table") return Block::Table;
  return std::nullopt;
}

// Byte offsets of the line starts: after "\n", "\r\n" or a lone "\r", as the parser counts lines.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      starts.push_back(i + 1);
    } else if (text[i] == '\r') {
      // Stepping over the "\n" makes "\r\n" one break: "a\r\nb" gives the starts 0 and 3.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      starts.push_back(i + 1);
    }
  }
  return starts;
}

struct Positions {
  std::string_view text;
  std::vector<std::size_t> starts;

  std::size_t at(int line, int column, int column_shift) const {
    if (line < 1) return 0;
    const auto l = static_cast<std::size_t>(line - 1);
    if (l >= starts.size()) return text.size();
    // Signed arithmetic lets column 0 with shift -1 on the first line go below zero and be
    // clamped, where an unsigned value would wrap.
    const long offset = static_cast<long>(starts[l]) + column + column_shift;
    if (offset < 0) return 0;
    return std::min(static_cast<std::size_t>(offset), text.size());
  }
  // The first byte of the node.
  std::size_t start_of(cmark_node* n) const {
    return at(cmark_node_get_start_line(n), cmark_node_get_start_column(n), -1);
  }
  // Past the last byte of the node (the parser's end column is inclusive).
  std::size_t end_of(cmark_node* n) const {
    return at(cmark_node_get_end_line(n), cmark_node_get_end_column(n), 0);
  }
};

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// Keeps a stack of the tracked blocks that are open and cuts a section when a pop leaves it empty,
// so a paragraph inside a list stays part of the list's section. Events must arrive in document
// order. The builder holds a view of the text, so the caller's buffer has to outlive it.
class SectionBuilder {
 public:
  explicit SectionBuilder(std::string_view text) : pos_{text, line_starts(text)} {}

  void enter(cmark_node* node) {
    const auto kind = tracked(node);
    if (!kind) return;
    stack_.push_back({*kind, pos_.start_of(node)});
    // Leaf blocks get no exit event.
    if (*kind == Block::Code) exit(node);
  }

  void exit(cmark_node* node) {
    const auto kind = tracked(node);
    if (!kind || stack_.empty()) return;
    const Open open = stack_.back();
    stack_.pop_back();
    // A nested heading returns here too, so a heading inside a quote doesn't become the label of
    // later sections.
    if (open.kind != *kind || !stack_.empty()) return;
    // The max keeps the unsigned length below from wrapping if the parser reports an end before
    // the start.
    const std::size_t end = std::max(open.start, pos_.end_of(node));
    std::string_view text = pos_.text.substr(open.start, end - open.start);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (trim_ws(text).empty()) return;
    DocumentChunk section{.text = std::string(text), .byte_start = open.start, .byte_end = end};
    if (*kind == Block::Heading) {
      std::string_view h = text;
      while (!h.empty() && h.front() == '#') h.remove_prefix(1);
      const std::string_view rest = trim_ws(h);
      // `rest` points into `h`, so the pointer difference is the number of leading white-space
      // bytes: "## Setup" leaves " Setup", then "Setup".
      h = rest.empty() ? rest : h.substr(static_cast<std::size_t>(rest.data() - h.data()));
      heading_ = std::string(h);
    }
    // Set after heading_ is updated, so a heading's section is labelled with itself; sections
    // before the first heading have no label.
    section.heading = heading_;
    sections_.push_back(std::move(section));
  }

  std::vector<DocumentChunk> take() { return std::move(sections_); }

 private:
  struct Open {
    Block kind;
    std::size_t start;
  };
  Positions pos_;
  std::vector<Open> stack_;
  std::optional<std::string> heading_;
  std::vector<DocumentChunk> sections_;
};

}  // namespace

std::vector<DocumentChunk> markdown_sections(std::string_view markdown) {
  static std::once_flag registered;
  // Concurrent callers wait here until the registration is complete, so the lookups by name below
  // can find the extensions.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  for (const char* name : {"table", "strikethrough"})
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser.get(), ext);
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) return {};

  SectionBuilder builder(markdown);
  // Declared after `doc`, so the iterator is freed before the tree it walks.
  std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(doc.get()));
  for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (ev == CMARK_EVENT_ENTER) {
      builder.enter(node);
    } else if (ev == CMARK_EVENT_EXIT) {
      builder.exit(node);
    }
  }
  return chunk_sections(builder.take());
}

}  // namespace talvora_offline_lib::pipeline::ingest
