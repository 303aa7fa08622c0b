/*
 * Finds personal data in single transcript lines with an ONNX token classifier. ner_encode gives
 * each token its byte range in the line, ner_window_ids cuts the tokens into windows, and a runner
 * returns one row of label scores per token. Those rows become spans that are widened to whole
 * words, merged, cleaned and reconciled between windows before they turn into mentions. Decoding
 * sees the model only through the runner, so it works with any function that returns logits.
 * ner_session_builder loads model and tokenizer; ner_inference uses them under the slot's mutex.
 */
#include "pii_detect/ner_onnx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "jobs/resources.hpp"
#include "onnx/env.hpp"
#include "onnx/session.hpp"
#include "onnx/tensor.hpp"
#include "pii/registry.hpp"
#include "pii_detect/llm_common.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::pii_detect {
namespace {

using talvora_offline_lib::pii::PiiCategory;

// The order is part of the contract with the model: a type's index decides its score columns, so
// moving or inserting an entry would attach scores to the wrong types.
constexpr std::array<std::string_view, 35> kTypes = {
    "ACCOUNT_IDENTIFIER", "AUTH_SECRET",          "BANK_ACCOUNT_IDENTIFIER", "BIOMETRIC_DATA",
    "CONTACT_HANDLE",     "CRIMINAL_OFFENCE_DATA", "DATE_OF_BIRTH",          "DEVICE_IDENTIFIER",
    "DOCUMENT_IDENTIFIER", "DOCUMENT_REFERENCE",  "EMAIL_ADDRESS",           "ETHNIC_ORIGIN",
    "FINANCIAL_AMOUNT",   "GEO_LOCATION",         "HEALTH_DATA",             "IDENTIFYING_LINK",
    "IP_ADDRESS",         "LOCATION",             "ORGANIZATION_IDENTIFIER", "ORGANIZATION_NAME",
    "PAYMENT_CARD",       "PAYMENT_CARD_SECURITY", "PERSON_ALIAS",           "PERSON_ATTRIBUTE",
    "PERSON_IDENTIFIER",  "PERSON_NAME",          "PERSON_ROLE_OR_TITLE",    "PHONE_NUMBER",
    "POLITICAL_OPINION",  "POSTAL_ADDRESS",       "PROPER_NAME",             "RELIGION_OR_BELIEF",
    "SEXUAL_ORIENTATION", "TRADE_UNION_MEMBERSHIP", "VEHICLE_IDENTIFIER"};

// These two types have a begin column but no inside column, so the inside columns of the types
// after them move up.
bool has_inside_label(std::size_t type) { return kTypes[type] != "CONTACT_HANDLE" && kTypes[type] != "PERSON_ALIAS"; }

// Column -> (type index, is inside); column 0 is "O".
struct LabelInfo {
  std::size_t type = 0;
  bool inside = false;
};
// Begin labels fill columns 1 to 35 and inside labels the 33 columns from 36 on, 69 in all with
// "O". CRIMINAL_OFFENCE_DATA, index 5, has its begin label in column 6 and its inside label in
// column 40, because CONTACT_HANDLE is skipped. The table is built once, on first use.
const std::array<LabelInfo, kNerLabels>& label_table() {
  static const auto table = [] {
    std::array<LabelInfo, kNerLabels> t{};
    for (std::size_t i = 0; i < kTypes.size(); ++i) t[1 + i] = {i, false};
    std::size_t col = 1 + kTypes.size();
    for (std::size_t i = 0; i < kTypes.size(); ++i) {
      if (has_inside_label(i)) t[col++] = {i, true};
    }
    return t;
  }();
  return table;
}

// Types without a category still form spans while decoding and are dropped afterwards. Several
// types share a category, so a PERSON_NAME next to a PERSON_ALIAS can later merge into one person.
std::optional<PiiCategory> mapped_category(std::size_t type) {
  const std::string_view t = kTypes[type];
  if (t == "PERSON_NAME" || t == "PERSON_ALIAS") return PiiCategory::person;
  if (t == "ORGANIZATION_NAME") return PiiCategory::org;
  if (t == "GEO_LOCATION" || t == "LOCATION" || t == "POSTAL_ADDRESS") return PiiCategory::location;
  if (t == "DATE_OF_BIRTH") return PiiCategory::date;
  if (t == "PERSON_ROLE_OR_TITLE") return PiiCategory::role;
  return std::nullopt;
}

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// True for a UTF-8 byte of the form 10xxxxxx, which can never start a character.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// A run of tokens with one model type; scores holds one probability per token.
struct Span {
  std::size_t type = 0;
  std::size_t start = 0;  // bytes
  std::size_t end = 0;
  std::vector<float> scores;
};

// A span after its type has been mapped, so merging compares categories and no longer model types.
struct Kept {
  PiiCategory category{};
  std::size_t start = 0;  // bytes
  std::size_t end = 0;
  std::vector<float> scores;
};

// Byte offsets cut the surface out of the line; the UTF-16 offsets serve to compare and sort spans
// from different windows.
struct Found {
  PiiCategory category{};
  std::size_t start_b = 0, end_b = 0;
  std::int64_t start_u = 0, end_u = 0;  // UTF-16
};

// Expects lower-case input, which the caller gets from ascii_lower.
bool is_connector(std::string lower) {
  static constexpr std::array<std::string_view, 12> kWords = {"de", "du", "en", "et", "la", "le",
                                                              "of", "des", "van", "der", "den", "the"};
  return std::find(kWords.begin(), kWords.end(), lower) != kWords.end();
}

// Only A to Z change, so bytes of multi-byte characters and the length stay as they were.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool blank_between(std::string_view text, std::size_t from, std::size_t to) {
  // Touching or overlapping ranges count as blank; returning here also keeps the unsigned
  // subtraction below from wrapping.
  if (to <= from) return true;
  return util::text::trim(text.substr(from, to - from)).empty();
}

// Steps of one window: BIO spans, then word boundaries.
std::vector<Kept> window_spans(std::string_view text, std::span<const NerToken> content, const NerLogits& logits) {
  const auto& labels = label_table();
  std::vector<Span> closed;
  std::optional<Span> open;
  // The reset is needed because an optional still holds a value after that value has been moved
  // out.
  auto close = [&] {
    if (open) closed.push_back(std::move(*open));
    open.reset();
  };
  for (std::size_t i = 0; i < content.size(); ++i) {
    const NerToken& tok = content[i];
    // A token that covers no text is passed over without closing the open span, so a lone
    // word-start mark does not cut a name in two.
    if (tok.start >= tok.end) continue;
    // Row 0 belongs to the special token that opens the window, so content token i has row i + 1.
    const float* row = logits.values.data() + (i + 1) * kNerLabels;
    // The comparison is strict, so a tie goes to the lower column and a tie with "O" counts as
    // "O".
    std::size_t best = 0;
    for (std::size_t k = 1; k < kNerLabels; ++k)
      if (row[k] > row[best]) best = k;
    // "O" closes the span whatever its score, so its probability is never needed.
    if (best == 0) {
      close();
      continue;
    }
    // This is the softmax probability of the best column. Subtracting the best score keeps every
    // exponent at or below zero, so nothing overflows, and the best column itself adds 1. If one
    // other column ties and the rest are far lower, the sum is about 2 and the score about 0.5.
    float sum = 0.0F;
    for (std::size_t k = 0; k < kNerLabels; ++k) sum += std::exp(row[k] - row[best]);
    const float score = 1.0F / sum;
    // An uncertain token acts like "O": it is left out and ends the span before it.
    if (score < kNerThreshold) {
      close();
      continue;
    }
    const LabelInfo info = labels[best];
    // Only an inside label of the same type extends the open span. An inside label with nothing to
    // continue falls through and starts a span of its own, and a begin label always starts a new
    // one.
    if (info.inside && open && open->type == info.type) {
      open->end = tok.end;
      open->scores.push_back(score);
      continue;
    }
    close();
    open = Span{info.type, tok.start, tok.end, {score}};
  }
  close();

  std::vector<Kept> out;
  for (auto& s : closed) {
    // Tokens can be parts of words, so both ends grow to the word's edge. The left side also
    // crosses full stops and apostrophes while the right side does not: "Marti" in "Martin."
    // becomes "Martin" without the stop, and "Martin" in "J.Martin" takes in the initial. Bytes
    // from 0x80 up are accepted so that accented letters do not end a word.
    std::size_t start = s.start;
    std::size_t end = std::min(s.end, text.size());
    while (start > 0) {
      const auto b = static_cast<unsigned char>(text[start - 1]);
      if (!(ascii_alnum(b) || b == '\'' || b == '-' || b == '.' || b == '@' || b >= 0x80)) break;
      --start;
    }
    while (end < text.size()) {
      const auto b = static_cast<unsigned char>(text[end]);
      if (!(ascii_alnum(b) || b == '@' || b == '-' || b >= 0x80)) break;
      ++end;
    }
    while (start < end && std::string_view(" \t\n\f\r").find(text[start]) != std::string_view::npos) ++start;
    while (end > start && std::string_view(" !),.:;?").find(text[end - 1]) != std::string_view::npos) --end;
    const auto category = mapped_category(s.type);
    if (start >= end || !category) continue;
    // A span with an end inside a multi-byte character is dropped, as cutting the text there would
    // give broken UTF-8.
    if ((start < text.size() && continuation(static_cast<unsigned char>(text[start]))) ||
        (end < text.size() && continuation(static_cast<unsigned char>(text[end]))))
      continue;
    out.push_back({*category, start, end, std::move(s.scores)});
  }
  return out;
}

// Merging neighbours, then the clean-up of each span.
std::vector<Kept> merge_and_clean(std::string_view text, std::vector<Kept> spans) {
  // Relies on the spans coming in text order, since each one is compared only with the last span
  // kept.
  std::vector<Kept> merged;
  for (auto& s : spans) {
    if (merged.empty()) {
      merged.push_back(std::move(s));
      continue;
    }
    Kept& last = merged.back();
    // Where two categories overlap, the earlier span stays and the later one is discarded whole.
    if (s.category != last.category) {
      if (s.start >= last.end) merged.push_back(std::move(s));
      continue;
    }
    // "Anna" and "Martin" with only white space between them become "Anna Martin", while a comma
    // keeps them apart. All token scores are carried along, so the mean below weighs every token
    // equally.
    if (s.start < last.end || blank_between(text, last.end, s.start)) {
      last.end = std::max(last.end, s.end);
      last.scores.insert(last.scores.end(), s.scores.begin(), s.scores.end());
      continue;
    }
    merged.push_back(std::move(s));
  }
  std::vector<Kept> out;
  for (auto& s : merged) {
    std::string_view span = text.substr(s.start, s.end - s.start);
    // Removes one elided article or preposition that widening may have pulled in: "l'Europe"
    // becomes "Europe". The straight apostrophe form takes 2 bytes, the typographic one 4, because
    // U+2019 is three bytes in UTF-8.
    if (span.size() >= 2 && std::string_view("lLdD").find(span[0]) != std::string_view::npos) {
      if (span[1] == '\'') {
        s.start += 2;
      } else if (span.substr(1).starts_with("\u2019")) {
        s.start += 1 + std::string_view("\u2019").size();
      }
    }
    // Repeats until the last word is no connector: "Banque de la" loses "la", then "de". A span of
    // one word has no space and is left alone.
    for (;;) {
      span = text.substr(s.start, s.end - s.start);
      const std::size_t sp = span.rfind(' ');
      if (sp == std::string_view::npos || !is_connector(ascii_lower(span.substr(sp + 1)))) break;
      s.end = s.start + sp;
    }
    float sum = 0.0F;
    for (float f : s.scores) sum += f;
    const float mean = sum / static_cast<float>(std::max<std::size_t>(s.scores.size(), 1));
    // The first test drops a span that the cuts above left empty, such as a lone "l'".
    if (s.end <= s.start || mean < kNerThreshold) continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// The reverse of label_table: "B-ACCOUNT_IDENTIFIER" gives 1 and "I-ACCOUNT_IDENTIFIER" gives 36.
// "O", unknown types and inside labels that have no column, such as "I-PERSON_ALIAS", give
// nothing.
std::optional<std::size_t> ner_label_column(std::string_view label) {
  const bool inside = label.starts_with("I-");
  if (!inside && !label.starts_with("B-")) return std::nullopt;
  const std::string_view type = label.substr(2);
  const auto& t = label_table();
  for (std::size_t col = 1; col < kNerLabels; ++col) {
    if (t[col].inside == inside && kTypes[t[col].type] == type) return col;
  }
  return std::nullopt;
}

// Recovers byte ranges by walking the text alongside the pieces. The cursor only moves forward, so
// ranges never overlap: for "Anna Bo" the pieces for the two words get 0 to 4 and 5 to 7.
Result<std::vector<NerToken>> ner_encode(const onnx::tokenizer::Tokenizer& tok, std::string_view text) {
  const std::vector<std::uint32_t> ids = TRY(tok.encode(text, true));
  std::vector<NerToken> out;
  out.reserve(ids.size());
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    NerToken t{ids[i], cursor, cursor};
    // The first and last ids are taken as the tokenizer's special tokens and cover no text. The
    // window code relies on them being there.
    if (i == 0 || i + 1 == ids.size()) {
      out.push_back(t);
      continue;
    }
    std::string piece = tok.id_to_token(ids[i]).value_or("");
    // The pieces carry the word-start mark where the text has white space.
    static const std::string kMark = "\u2581";
    while (piece.starts_with(kMark)) piece.erase(0, kMark.size());
    std::string_view rest = text.substr(cursor);
    const std::string_view skipped = util::text::trim_front(rest, util::text::kAsciiSpace);
    cursor += rest.size() - skipped.size();
    rest = text.substr(cursor);
    while (!rest.empty() && piece.empty() == false) {
      const auto d = util::text::first_code_point(rest);
      if (!util::text::is_white_space(d.cp)) break;
      cursor += d.len;
      rest.remove_prefix(d.len);
    }
    // A piece that was only a word-start mark, or an id without a token, gets an empty range,
    // which window_spans skips.
    if (piece.empty()) {
      out.push_back({ids[i], cursor, cursor});
      continue;
    }
    std::size_t len = 0;
    if (rest.starts_with(piece)) {
      len = piece.size();
    } else {
      // The normalizer changed the characters (or the piece is the unknown token): as many
      // characters of the text as the piece has, never past the next white space.
      std::size_t n = std::max<std::size_t>(scalar_count(piece), 1);
      // The unknown token stands for text it does not spell, so the length of its name says
      // nothing; it is given one character.
      if (tok.token_to_id("<unk>") == ids[i]) n = 1;
      while (n > 0 && len < rest.size()) {
        const auto d = util::text::first_code_point(rest.substr(len));
        if (util::text::is_white_space(d.cp)) break;
        len += d.len;
        --n;
      }
    }
    out.push_back({ids[i], cursor, cursor + len});
    cursor += len;
  }
  return out;
}

// Every window repeats the first and last special token around its share of the content. For
// instance, a window of 4 and a stride of 3 over 6 content tokens would give tokens 0 to 3 and 3
// to 5.
std::vector<std::vector<std::int64_t>> ner_window_ids(std::span<const NerToken> tokens) {
  std::vector<std::vector<std::int64_t>> out;
  // With fewer than two tokens the subtraction below would wrap around.
  if (tokens.size() < 2) return out;
  const std::size_t c = tokens.size() - 2;
  for (std::size_t s = 0;; s += kNerStride) {
    const std::size_t e = std::min(c, s + kNerWindow);
    std::vector<std::int64_t> ids;
    ids.reserve(e - s + 2);
    ids.push_back(tokens.front().id);
    for (std::size_t i = s; i < e; ++i) ids.push_back(tokens[1 + i].id);
    ids.push_back(tokens.back().id);
    out.push_back(std::move(ids));
    // Stops at the first window that reaches the end, so no further window repeats only tokens
    // already covered. Without content tokens there is still one window, holding just the two
    // special tokens.
    if (s + kNerWindow >= c) break;
  }
  return out;
}

Result<std::vector<PiiMention>> ner_line_mentions(std::string_view text, std::uint64_t position,
                                                  std::span<const NerToken> tokens, const NerWindowRunner& run,
                                                  const std::vector<settings::CategoryConfig>& categories) {
  std::vector<PiiMention> out;
  if (tokens.size() < 2) return out;
  const std::size_t c = tokens.size() - 2;
  std::span<const NerToken> content = tokens.subspan(1, c);
  const auto windows = ner_window_ids(tokens);
  std::vector<Found> found;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    // These bounds must follow the same formula as ner_window_ids, or the logits would be matched
    // with the wrong tokens.
    const std::size_t s = w * kNerStride;
    const std::size_t e = std::min(c, s + kNerWindow);
    const std::int64_t L = static_cast<std::int64_t>(windows[w].size());
    const NerLogits logits = TRY(run(windows[w]));
    // window_spans reads rows through a raw pointer, so both the shape and the number of values
    // have to be checked before it runs.
    if (logits.shape.size() != 3 || logits.shape[1] != L || logits.shape[2] != static_cast<std::int64_t>(kNerLabels) ||
        logits.values.size() < static_cast<std::size_t>(L) * kNerLabels) {
      return err(
          fmt::format("unexpected logits shape {}, want [1, {}, {}]", onnx::shape_text(logits.shape), L, kNerLabels));
    }
    for (const Kept& k : merge_and_clean(text, window_spans(text, content.subspan(s, e - s), logits))) {
      Found f{k.category, k.start, k.end, util::utf16_length(text.substr(0, k.start)),
              util::utf16_length(text.substr(0, k.end))};
      // Overlapping windows can report the same entity twice, cut short in one of them. Of two
      // overlapping spans in one category the longer stays, so 0 to 11 replaces 0 to 4; equal
      // lengths keep the first. Ends are exclusive, so touching spans do not overlap, and spans of
      // different categories both remain.
      auto same = std::find_if(found.begin(), found.end(), [&](const Found& m) {
        return m.category == f.category && m.start_u < f.end_u && f.start_u < m.end_u;
      });
      if (same == found.end()) {
        found.push_back(f);
      } else if (f.end_u - f.start_u > same->end_u - same->start_u) {
        *same = f;
      }
    }
  }
  // Replacement and window order can leave the spans out of text order; equal starts keep the
  // order in which they were found.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.start_u < b.start_u; });
  for (const Found& f : found) {
    // Settings are applied last, so a span of a disabled category has already taken part in
    // merging and can have displaced one that overlapped it.
    if (!category_enabled(categories, f.category)) continue;
    std::string surface(text.substr(f.start_b, f.end_b - f.start_b));
    // The model gives neither a fuller name nor a speaker, so the canonical name repeats the
    // surface and speaks is false.
    out.push_back(PiiMention{surface, surface, position, false, f.category});
  }
  return out;
}

// Runs one window as a batch of one. The tensors use the memory of input and mask without copying
// it, so both vectors must outlive the call to Run. The mask is all ones because a window is never
// padded.
Result<NerLogits> ner_run_window(Ort::Session& session, std::span<const std::int64_t> ids) {
  std::vector<std::int64_t> input(ids.begin(), ids.end());
  std::vector<std::int64_t> mask(ids.size(), 1);
  const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(ids.size())};
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> inputs;
  try {
    inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, input.data(), input.size(), shape.data(), 2));
  } catch (const Ort::Exception& e) {
    return err(fmt::format("tensor input_ids: {}", e.what()));
  }
  try {
    inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), shape.data(), 2));
  } catch (const Ort::Exception& e) {
    return err(fmt::format("tensor attention_mask: {}", e.what()));
  }
  const std::array<const char*, 2> names{"input_ids", "attention_mask"};
  const char* output = "logits";
  std::vector<Ort::Value> outputs;
  try {
    outputs = session.Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(), inputs.size(), &output, 1);
  } catch (const Ort::Exception& e) {
    return err(fmt::format("ner session.run: {}", e.what()));
  }
  const onnx::F32View view = TRY_CTX(onnx::ort_extract_f32_tensor(outputs.at(0)), "extract logits");
  // The values are copied because the output tensor is released when this function returns.
  return NerLogits{view.shape, std::vector<float>(view.values.begin(), view.values.end())};
}

Result<PiiNerModel> ner_session_builder(const std::filesystem::path& model_path,
                                        const std::filesystem::path& tokenizer_path) {
  // The thread count is kept between 1 and 16, so a probe that reports 0 cores still gives one
  // thread.
  const std::uint32_t threads =
      std::clamp<std::uint32_t>(jobs::preferred_core_count(jobs::default_resource_probe().hardware()), 1, 16);
  Ort::SessionOptions options = TRY(onnx::layout_session_options("ort builder", static_cast<int>(threads)));
  try {
    // The pass tokenizes and decodes between runs on its own thread: intra-op threads that spin
    // waiting for the next run only take the processor from it.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  } catch (const Ort::Exception& e) {
    return err(fmt::format("ort builder: {}", e.what()));
  }
  Ort::Session session{nullptr};
  try {
    session = Ort::Session(onnx::ort_env(), model_path.c_str(), options);
  } catch (const Ort::Exception& e) {
    return err(fmt::format("commit ner model {}: {}", model_path.string(), e.what()));
  }
  const std::vector<std::string> inputs = onnx::session_io_names(session, true);
  // Input and output names are checked while loading, so an unsuitable model fails here with the
  // names it does have and not at the first window.
  for (std::string_view name : {"input_ids", "attention_mask"}) {
    if (std::find(inputs.begin(), inputs.end(), name) != inputs.end()) continue;
    std::string got;
    for (const auto& n : inputs) got += fmt::format("{}\"{}\"", got.empty() ? "" : ", ", n);
    return err(fmt::format("ner model missing '{}' input (got [{}])", name, got));
  }
  const std::vector<std::string> outputs = onnx::session_io_names(session, false);
  if (std::find(outputs.begin(), outputs.end(), "logits") == outputs.end()) {
    return err("ner model missing 'logits' output");
  }
  auto tok =
      TRY_CTX(onnx::tokenizer::Tokenizer::from_file(tokenizer_path), "load ner tokenizer {}", tokenizer_path.string());
  TLOG_INFO(kNerLogTarget, "pii ner session ready", {"model", model_path});
  return PiiNerModel{std::move(session), std::move(tok)};
}

Result<std::vector<PiiMention>> ner_inference(NerSlot& slot, std::span<const DetectionLine> lines,
                                              const std::vector<settings::CategoryConfig>& categories) {
  // The lock is held for the whole call: calls on one slot run one after another, and the model
  // cannot be removed meanwhile by code that takes the same mutex.
  std::lock_guard lock(slot.mutex);
  // Must be tested under the lock, as the slot may have been emptied while this call was waiting.
  if (!slot.model) return err("ner session vanished");
  PiiNerModel& model = *slot.model;
  const NerWindowRunner run = [&](std::span<const std::int64_t> ids) { return ner_run_window(model.session, ids); };
  std::vector<PiiMention> out;
  for (const auto& line : lines) {
    if (util::text::trim(line.text).empty()) continue;
    // Encoding and decoding get the same untrimmed text, because the token ranges are byte offsets
    // into exactly that string. An error on one line ends the call and drops the mentions of
    // earlier lines.
    auto tokens = ner_encode(model.tokenizer, line.text);
    if (!tokens) return err("ner tokenize: " + tokens.error());
    for (auto& m : TRY(ner_line_mentions(line.text, line.position, *tokens, run, categories)))
      out.push_back(std::move(m));
  }
  return out;
}

}  // namespace talvora_offline_lib::pii_detect
