/*
 * Writes a chat question and its Markdown answer as a Word document. Converter walks the parsed
 * Markdown and flattens it into a list of paragraphs and tables, and the render overloads write
 * that list into the OOXML document in the same order. The export command first removes what the
 * job's redactions hide from the name, question and answer, then settles the folder, and only then
 * builds and writes the file. That order has to stay, since later steps use the texts as they find
 * them.
 */
#include "chat/docx_export.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "db/db_state.hpp"
#include "export/ooxml.hpp"
#include "export/redaction_step.hpp"
#include "export/writers.hpp"
#include "util/file_name.hpp"
#include "util/user_file.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::chat {
namespace {

namespace ooxml = export_::ooxml;
using Json = nlohmann::ordered_json;

// Indent of one nesting level; lists and quotes multiply it by their depth, so a list inside a
// list sits at 720.
constexpr int kIndent = 360;
// In half points, like the heading sizes: 20 is 10 pt.
constexpr int kCodeSize = 20;
constexpr std::string_view kCodeFont = "Menlo";
constexpr std::string_view kLabelColor = "6B7280";
constexpr std::string_view kRule = "\u2014\u2014\u2014\u2014\u2014\u2014\u2014\u2014\u2014\u2014\u2014";
// Half points by heading level, from 18 pt for level 1 down to 11 pt, which levels 5 and 6 share.
constexpr int kHeadingSizes[] = {36, 32, 28, 24, 22, 22};

// A stretch of text in one format or, with line_break set, a bare break: render then looks at none
// of the other fields. `color` is a view, so what it points at must outlive the run.
struct Run {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool code = false;
  int size = 0;
  std::string_view color;
  bool line_break = false;
};

// A paragraph of the document, and also the content of one table cell.
struct Para {
  int indent = 0;
  std::vector<Run> runs;
};

// Rows may differ in length; render sizes the table by the longest.
struct Table {
  std::vector<std::vector<Para>> rows;
};

using Block = std::variant<Para, Table>;

Run styled_run(bool bold, bool italic, bool code) {
  Run r{.bold = bold, .italic = italic, .code = code};
  if (code) r.size = kCodeSize;
  return r;
}

// Line feeds inside Markdown text are not line breaks of the document.
std::string without_line_ends(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Keeps the text between tags and drops the tags: "a<b>c</b>d" becomes "acd". Each round copies up
// to the next '<' and resumes after the following '>'.
std::string strip_tags(std::string_view html) {
  std::string out;
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    const std::size_t gt = html.find('>', lt);
    if (gt == std::string_view::npos) break;  // an unclosed tag drops the rest
    i = gt + 1;
  }
  return out;
}

// The walk over the Markdown, one rule per start, end or leaf.
class Converter {
 public:
  // Appends to the caller's vector, which must outlive the converter.
  explicit Converter(std::vector<Block>& blocks) : blocks_(blocks) {}

  // Parses the whole text and then walks the tree, with the rules in enter and exit. The
  // extensions must be attached before the text is fed, or tables would be parsed as ordinary
  // paragraphs. The iterator, the tree and the parser are freed in that order, the reverse of
  // their declaration, so the iterator never outlives its tree.
  void run(std::string_view markdown) {
    cmark_gfm_core_extensions_ensure_registered();
    std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(CMARK_OPT_DEFAULT),
                                                                       cmark_parser_free);
    for (const char* name : {"table", "strikethrough"}) {
      // An extension that is not found is skipped, and its syntax then stays in the text as
      // written.
      if (auto* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
    cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
    std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(cmark_parser_finish(parser.get()), cmark_node_free);
    std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(doc.get()), cmark_iter_free);
    // cmark reports a leaf, such as text, code or a break, with an enter event alone; only
    // containers get an exit as well.
    for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      if (ev == CMARK_EVENT_ENTER) {
        enter(node);
      } else if (ev == CMARK_EVENT_EXIT) {
        exit(node);
      }
    }
    // Catches content no exit has closed, such as an HTML block at the very end, whose text html()
    // adds without closing the paragraph.
    if (has_content_) blocks_.push_back(std::move(current_));
  }

 private:
  // cmark gives null for a node without a literal, and a string_view must not be built from null.
  // The view points into the node, so it is valid only while the tree lives.
  static std::string_view literal(cmark_node* node) {
    const char* s = cmark_node_get_literal(node);
    return s ? std::string_view(s) : std::string_view();
  }
  static std::string_view type_name(cmark_node* node) {
    const char* s = cmark_node_get_type_string(node);
    return s ? std::string_view(s) : std::string_view();
  }
  // A paragraph of a tight list item is not a paragraph of its own.
  static bool tight_item_paragraph(cmark_node* node) {
    // Tightness belongs to the list, two levels above the paragraph. enter and exit both ask here,
    // so they agree: in a tight list the text joins the paragraph that already holds the item's
    // marker.
    cmark_node* item = cmark_node_parent(node);
    if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
    cmark_node* list = cmark_node_parent(item);
    return list && cmark_node_get_list_tight(list) != 0;
  }

  // Moves the open paragraph to the output, unless it has no content, and starts a fresh one
  // without indent. Inside a table it does nothing, as the text there belongs to cells.
  void close_paragraph() {
    if (in_table_) return;
    if (has_content_) blocks_.push_back(std::move(current_));
    current_ = Para{};
    has_content_ = false;
  }

  void append_run(Run run) {
    if (in_table_) {
      // Within a table but outside a cell there is nowhere to put a run, so it is dropped.
      if (cell_) cell_->runs.push_back(std::move(run));
      return;
    }
    current_.runs.push_back(std::move(run));
    has_content_ = true;
  }

  void text(std::string_view t) {
    Run r = styled_run(bold_, italic_, false);
    // The range check guards the array index; level 2, for example, reads entry 1 and gets 32.
    // Outside a heading the level is 0 and the size stays unset.
    if (heading_ >= 1 && heading_ <= 6) {
      r.size = kHeadingSizes[heading_ - 1];
      r.bold = true;
    }
    if (in_header_) r.bold = true;
    r.text = without_line_ends(t);
    append_run(std::move(r));
  }

  void html(std::string_view h) {
    std::string rest = without_line_ends(strip_tags(h));
    // HTML made only of tags leaves nothing, and adding an empty run would turn it into an empty
    // paragraph.
    if (rest.empty()) return;
    Run r = styled_run(bold_, italic_, false);
    r.text = std::move(rest);
    append_run(std::move(r));
  }

  // Makes one indented paragraph per line of code. "a\n\nb\n" loses its final line feed and gives
  // three: "a", an empty one and "b". An empty block still gives one empty paragraph.
  void code_block(std::string_view code) {
    // The code goes straight to the output, so the text before it must be written first to keep
    // the order.
    close_paragraph();
    while (!code.empty() && code.back() == '\n') code.remove_suffix(1);
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = code.find('\n', start);
      Run r = styled_run(false, false, true);
      r.text = std::string(code.substr(start, end == std::string_view::npos ? code.npos : end - start));
      blocks_.push_back(Para{.indent = kIndent, .runs = {std::move(r)}});
      // The last line has no line feed after it; it was added just above, so the loop may end.
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  void enter(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        if (tight_item_paragraph(node)) return;
        close_paragraph();
        // Set after close_paragraph, which resets the indent. A quote within a quote has depth 2
        // and gets 720.
        if (quote_depth_ > 0 && !in_table_) current_ = Para{.indent = kIndent * quote_depth_};
        return;
      case CMARK_NODE_HEADING:
        close_paragraph();
        heading_ = cmark_node_get_heading_level(node);
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        ++quote_depth_;
        italic_ = true;
        return;
      case CMARK_NODE_CODE_BLOCK:
        code_block(literal(node));
        return;
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_HTML_INLINE:
        html(literal(node));
        return;
      case CMARK_NODE_LIST:
        // An ordered list keeps the number its next item will take, a bullet list -1. Nested lists
        // stack up, so an inner list does not disturb the outer count.
        lists_.push_back(cmark_node_get_list_type(node) == CMARK_ORDERED_LIST ? cmark_node_get_list_start(node) : -1);
        return;
      case CMARK_NODE_ITEM: {
        // For a nested item this writes out the parent item's text, which is still open, before
        // the new marker replaces it.
        close_paragraph();
        std::string marker = "\u2022 ";
        // Tested with >= 0 because an ordered list may start at 0. The increment comes after the
        // use: a list starting at 3 gives "3. " and then "4. ".
        if (!lists_.empty() && lists_.back() >= 0) marker = fmt::format("{}. ", lists_.back()++);
        const int depth = std::max<int>(1, static_cast<int>(lists_.size()));
        Run r;
        r.text = std::move(marker);
        current_ = Para{.indent = kIndent * depth, .runs = {std::move(r)}};
        // The marker counts as content, so an item without text still shows up.
        has_content_ = true;
        return;
      }
      case CMARK_NODE_THEMATIC_BREAK: {
        close_paragraph();
        Run r;
        r.text = std::string(kRule);
        blocks_.push_back(Para{.runs = {std::move(r)}});
        return;
      }
      case CMARK_NODE_TEXT:
        text(literal(node));
        return;
      case CMARK_NODE_CODE: {
        // Code keeps its own size even within a heading, as heading_ is not looked at here.
        Run r = styled_run(bold_, italic_, true);
        if (in_header_) r.bold = true;
        r.text = without_line_ends(literal(node));
        append_run(std::move(r));
        return;
      }
      // A plain line end in the Markdown is shown as a line break too, not folded into a space.
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        append_run(Run{.line_break = true});
        return;
      case CMARK_NODE_EMPH:
        italic_ = true;
        return;
      case CMARK_NODE_STRONG:
        bold_ = true;
        return;
      default:
        break;
    }
    // Table nodes come from an extension, whose type values are set when it is registered and so
    // cannot be case labels; they are told apart by name.
    const std::string_view type = type_name(node);
    if (type == "table") {
      // Must run before in_table_ is set: afterwards close_paragraph does nothing, and the text
      // before the table would come out after it.
      close_paragraph();
      table_ = Table{};
      in_table_ = true;
    } else if (type == "table_row" || type == "table_header") {
      row_.clear();
      in_header_ = type == "table_header" || cmark_gfm_extensions_get_table_row_is_header(node) != 0;
    } else if (type == "table_cell") {
      cell_ = Para{};
      if (in_header_) bold_ = true;
    }
  }

  // Undoes what enter set up for containers and hands over finished paragraphs, cells, rows and
  // tables.
  void exit(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        if (!tight_item_paragraph(node)) close_paragraph();
        return;
      case CMARK_NODE_ITEM:
        close_paragraph();
        return;
      case CMARK_NODE_HEADING:
        // The heading's text already has its size and weight, given run by run, so the level can
        // be cleared.
        close_paragraph();
        heading_ = 0;
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        quote_depth_ = std::max(0, quote_depth_ - 1);
        // Leaving an inner quote keeps the italics while an outer one is still open.
        if (quote_depth_ == 0) italic_ = false;
        return;
      case CMARK_NODE_LIST:
        if (!lists_.empty()) lists_.pop_back();
        return;
      case CMARK_NODE_EMPH:
        italic_ = false;
        return;
      case CMARK_NODE_STRONG:
        bold_ = false;
        return;
      default:
        break;
    }
    const std::string_view type = type_name(node);
    if (type == "table_cell") {
      if (in_header_) bold_ = false;
      row_.push_back(cell_ ? std::move(*cell_) : Para{});
      // Moving the content out leaves the optional engaged, so it is reset by hand; runs between
      // two cells then have no cell to land in.
      cell_.reset();
    } else if (type == "table_row" || type == "table_header") {
      if (!row_.empty()) table_.rows.push_back(std::move(row_));
      row_.clear();
      in_header_ = false;
    } else if (type == "table") {
      if (!table_.rows.empty()) {
        blocks_.push_back(std::move(table_));
        // An empty paragraph follows the table, so that a second table right after it stays
        // separate.
        blocks_.push_back(Para{});
      }
      table_ = Table{};
      in_table_ = false;
    }
  }

  std::vector<Block>& blocks_;
  Para current_;
  // Whether current_ is worth writing; kept apart from its indent, which may be set before any
  // text arrives.
  bool has_content_ = false;
  bool in_table_ = false;
  // Engaged only from the start of a cell to its end.
  std::optional<Para> cell_;
  std::vector<Para> row_;
  Table table_;
  bool in_header_ = false;
  bool bold_ = false;
  bool italic_ = false;
  int heading_ = 0;
  int quote_depth_ = 0;
  std::vector<int> lists_;  // per open list: its next number, or -1 when unordered
};

void render(ooxml::Document& doc, const Para& p) {
  doc.begin_paragraph(p.indent);
  for (const Run& r : p.runs) {
    if (r.line_break) {
      doc.break_run();
      continue;
    }
    doc.text_run(r.text, {.bold = r.bold,
                          .italic = r.italic,
                          .size_half_points = r.size,
                          .color = r.color,
                          .highlight = {},
                          .font = r.code ? kCodeFont : std::string_view()});
  }
  doc.end_paragraph();
}

// Writes the table with as many columns as its longest row: rows of 2 and 3 cells give 3.
// Converter hands over only tables with at least one row.
void render(ooxml::Document& doc, const Table& t) {
  std::size_t columns = 0;
  for (const auto& row : t.rows) columns = std::max(columns, row.size());
  doc.begin_table(columns);
  for (const auto& row : t.rows) {
    doc.begin_row();
    for (const Para& cell : row) {
      doc.begin_cell();
      render(doc, cell);
      doc.end_cell();
    }
    doc.end_row();
  }
  doc.end_table();
}

// The export request; without dest_dir the file goes to the application's data folder.
struct ExportChatToDocxRequest {
  std::string job_id;
  std::string job_name;
  std::string question;
  std::string answer_markdown;
  std::optional<std::string> dest_dir;
};
constexpr auto kExportFields = util::json::fields<ExportChatToDocxRequest>(
    "struct ExportChatToDocxRequest", util::json::required("job_id", &ExportChatToDocxRequest::job_id),
    util::json::required("job_name", &ExportChatToDocxRequest::job_name),
    util::json::required("question", &ExportChatToDocxRequest::question),
    util::json::required("answer_markdown", &ExportChatToDocxRequest::answer_markdown),
    util::json::optional("dest_dir", &ExportChatToDocxRequest::dest_dir));
[[maybe_unused]] Status decode_json(const util::json::Value& v, ExportChatToDocxRequest& out) {
  return util::json::decode_fields(v, out, kExportFields);
}

// Local time to the second, in 15 characters. Two exports within one second get the same stamp,
// which is why the writer asks for the next free name.
std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(buf, n);
}

Result<Json> export_chat_to_docx(const app::CommandArgs& args, app::AppState& state) {
  auto request = TRY(args.get<ExportChatToDocxRequest>("request"));
  // The answer may quote the transcript: what the job's confirmed redactions hide stays hidden in
  // the document as in every other output of the job, its name included.
  const auto hidden = TRY(util::runtime::run_blocking("chat docx redactions", [&] {
    return state.db->with([&](db::Conn& c) {
      return export_::confirmed_hidden_texts(c, request.job_id, request.job_name);
    });
  }));
  // The hidden texts were looked up with the job's real name, so the name may be replaced only
  // now. Everything below, the file name included, uses the redacted values.
  request.job_name = export_::hide_texts(request.job_name, hidden, true);
  request.question = export_::hide_texts(request.question, hidden);
  request.answer_markdown = export_::hide_texts(request.answer_markdown, hidden);
  std::filesystem::path dir;
  if (request.dest_dir) {
    dir = *request.dest_dir;
  } else {
    if (state.data_dir.empty()) return err("app_data_dir: no application data folder");
    // The job id becomes a folder name, hence the cleaning.
    dir = state.data_dir / "exports" / util::sanitize_file_name(request.job_id);
  }
  // The folder may lie on a mount that stopped answering: the look at it and the write run on
  // threads of their own, bounded by the command's token and deadline.
  TRY(util::outside::run_result(
      "look at the export folder",
      [dir, checked = request.dest_dir.has_value()]() -> Status {
        // Only a folder from the request is checked. The default one may not exist yet and is
        // simply created below.
        if (checked) TRY(util::check_target_folder("export folder", dir));
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return err(fmt::format("create export dir {}: {}", dir.string(), ec.message()));
        return {};
      },
      args.cancel(), args.deadline()));
  // A job named "Standup" gives "Standup-chat-", the time stamp and ".docx".
  const auto wanted = dir / fmt::format("{}-chat-{}.docx", util::sanitize_file_name(request.job_name), local_stamp());
  // The closure owns copies of the path and texts, because its thread may still be running when
  // the command has given up waiting.
  const auto path = TRY(util::outside::run_result(
      "write the export",
      [wanted, name = request.job_name, question = request.question, answer = request.answer_markdown] {
        return chat_docx_writer(wanted, name, question, answer);
      },
      args.cancel(), args.deadline(), util::outside::kWriteWait));
  // The path the writer reports, which can differ from `wanted` when that name was taken.
  return Json{{"path", path.string()}};
}

}  // namespace

// Builds the document in memory and gives its bytes. Nothing is written here; `path` only names
// the document in the error.
Result<std::string> chat_docx_bytes(const std::filesystem::path& path, std::string_view job_name,
                                    std::string_view question, std::string_view answer_markdown) {
  ooxml::Document doc;
  const auto paragraph = [&](std::string_view text, const ooxml::RunFormat& f) {
    doc.begin_paragraph();
    doc.text_run(text, f);
    doc.end_paragraph();
  };
  paragraph(fmt::format("Chat \u2014 {}", job_name), {.bold = true, .size_half_points = 36});
  paragraph("Question", {.bold = true, .size_half_points = 24, .color = kLabelColor});
  // The question keeps its line breaks: the run turns each line feed into a break.
  paragraph(util::text::trim(question), {});
  // An empty paragraph as space between the question and the answer.
  doc.begin_paragraph();
  doc.end_paragraph();
  paragraph("Answer", {.bold = true, .size_half_points = 24, .color = kLabelColor});

  std::vector<Block> blocks;
  Converter(blocks).run(answer_markdown);
  // Picks the paragraph or table overload of render for each block, in the order of the answer.
  for (const Block& b : blocks) std::visit([&](const auto& x) { render(doc, x); }, b);
  return TRY_CTX(doc.pack(), "pack chat docx {}", path.string());
}

Result<std::filesystem::path> chat_docx_writer(const std::filesystem::path& path, std::string_view job_name,
                                               std::string_view question, std::string_view answer_markdown) {
  // The document is complete in memory before the disk is touched, so a failure to build it leaves
  // no file behind.
  const std::string bytes = TRY(chat_docx_bytes(path, job_name, question, answer_markdown));
  return export_::write_export_file(path, bytes, util::TakenName::next_free);
}

// Runs as a task of its own with the deadline for user folders, which export_chat_to_docx passes
// on to its folder and write steps.
void register_chat_export_commands(app::CommandTable& table) {
  table.add("export_chat_to_docx", app::OwnTask{app::deadlines::user_folder}, {"request"}, export_chat_to_docx);
}

}  // namespace talvora_offline_lib::chat
