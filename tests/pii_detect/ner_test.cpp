// The NER pass: span decoding, word boundaries, merging, clean-up and windowing with scripted
// model scores (one token per word), then the generated random-weight model end to end through
// ONNX Runtime, with the loader's and the pass's error paths.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "pii/types.hpp"
#include "pii_detect/ner_onnx.hpp"
#include "settings/pii_profile.hpp"
#include "support/test_models.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace pp = talvora_offline_lib::pii_detect;
using tl::pii::PiiCategory;

// The two marker ids lie far above the word ids used here, which stay below 2000, so a label keyed
// by word index can't land on a begin or end token.
constexpr std::uint32_t kBegin = 900000;
constexpr std::uint32_t kEnd = 900001;

// One token per space-separated word; token i has id i.
std::vector<pp::NerToken> word_tokens(std::string_view text) {
  // The begin marker covers an empty range at offset 0, so word i of the text sits at index i + 1
  // of the result.
  std::vector<pp::NerToken> out{{kBegin, 0, 0}};
  std::size_t pos = 0;
  std::uint32_t id = 0;
  while (pos < text.size()) {
    // Runs of spaces are skipped one by one, so a double space yields no empty token and takes no
    // id.
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    out.push_back({id++, pos, end});
    pos = end;
  }
  out.push_back({kEnd, text.size(), text.size()});
  return out;
}

// Scores that make `label` win with softmax probability `p` (every other column at 0).
void set_row(float* row, std::size_t column, double p) {
  std::fill(row, row + pp::kNerLabels, 0.0F);
  // Solves the softmax for the one raised column: with the 68 others at 0, exp(x) / (exp(x) + 68)
  // = p gives x = log(p * 68 / (1 - p)). For p = 0.9, exp(x) is 612 and 612 / 680 = 0.9. p must
  // lie strictly between 0 and 1, or the logarithm or the division breaks down.
  row[column] = static_cast<float>(std::log(p * (pp::kNerLabels - 1) / (1.0 - p)));
}

struct Label {
  std::string name;  // "O", "B-PERSON_NAME" ...
  // High enough for a label to count without further thought; a case about weak tokens sets its
  // own value, such as 0.49.
  double p = 0.9;
};

// A runner that labels token id i with labels[i] (default "O"); `per_window` may override by the
// window's first content id.
pp::NerWindowRunner scripted(std::map<std::uint32_t, Label> labels, std::vector<std::size_t>* lengths = nullptr) {
  // The runner owns its label map, so it can outlive the caller's copy. `lengths` is a plain
  // pointer, and the vector behind it must live as long as the runner is called.
  return [labels = std::move(labels), lengths](std::span<const std::int64_t> ids) -> tl::Result<pp::NerLogits> {
    // The recorded size includes the begin and end tokens, so a window of 500 words shows up as
    // 502.
    if (lengths) lengths->push_back(ids.size());
    pp::NerLogits out{{1, static_cast<std::int64_t>(ids.size()), static_cast<std::int64_t>(pp::kNerLabels)},
                      std::vector<float>(ids.size() * pp::kNerLabels, 0.0F)};
    for (std::size_t i = 0; i < ids.size(); ++i) {
      float* row = out.values.data() + i * pp::kNerLabels;
      // The lookup goes by token id, not by position in the window, so a token shared by two
      // windows gets the same label in both.
      const auto it = labels.find(static_cast<std::uint32_t>(ids[i]));
      const Label l = it == labels.end() ? Label{"O", 0.99} : it->second;
      // "O" is column 0 and skips the name lookup. Other names are dereferenced unchecked, so a
      // label in a test must be one that ner_label_column knows.
      set_row(row, l.name == "O" ? 0 : *pp::ner_label_column(l.name), l.p);
    }
    return out;
  };
}

// Runs one line through the decoder and flattens each mention to "surface|CATEGORY", which lets a
// case state its result as plain strings. The line number 3 is arbitrary but not zero, so a
// mention that kept a default line of 0 would be noticed.
std::vector<std::string> mentions_of(std::string_view text, std::map<std::uint32_t, Label> labels,
                                     const std::vector<tl::settings::CategoryConfig>& categories = {}) {
  const auto tokens = word_tokens(text);
  auto r = pp::ner_line_mentions(text, 3, tokens, scripted(std::move(labels)), categories);
  EXPECT_TRUE(r) << r.error();
  std::vector<std::string> out;
  // EXPECT_TRUE does not stop the function, so a failed result has to leave here before it is
  // dereferenced.
  if (!r) return out;
  for (const auto& m : *r) {
    EXPECT_EQ(m.canonical, m.surface);
    EXPECT_EQ(m.line, 3u);
    EXPECT_FALSE(m.speaks);
    out.push_back(m.surface + "|" + std::string(tl::pii::category_name(m.category)));
  }
  return out;
}

// Label keys are word indexes: in "met Anna Berg today" the ids 1 and 2 are "Anna" and "Berg". In
// the weak-token case 0.49 is still by far the largest probability of its row, since the other 68
// columns share 0.51, so it is the minimum score and not the choice of column that ends the span.
TEST(NerDecode, SpansWordsAndCleanUp) {
  struct Case {
    std::string what, text;
    std::map<std::uint32_t, Label> labels;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"two B- spans one space apart merge", "met Anna Berg today",
       {{1, {"B-PERSON_NAME"}}, {2, {"B-PERSON_NAME"}}}, {"Anna Berg|PERSON"}},
      {"a trailing particle is cut", "Jan van", {{0, {"B-PERSON_NAME"}}, {1, {"I-PERSON_NAME"}}}, {"Jan|PERSON"}},
      {"an elided article is removed", "chez l\u2019Atelier,", {{1, {"B-ORGANIZATION_NAME"}}}, {"Atelier|ORG"}},
      {"a weak token ends the span", "Anna Berg", {{0, {"B-PERSON_NAME"}}, {1, {"I-PERSON_NAME", 0.49}}},
       {"Anna|PERSON"}},
      {"I- of another type starts a new span", "Acme Anna",
       {{0, {"B-ORGANIZATION_NAME"}}, {1, {"I-PERSON_NAME"}}}, {"Acme|ORG", "Anna|PERSON"}},
      {"a span is widened to the whole word and loses trailing punctuation", "to Ber-lin.",
       {{1, {"B-LOCATION"}}}, {"Ber-lin|LOCATION"}},
      {"a span of another category after the previous one is kept", "Anna -Lisa",
       {{0, {"B-PERSON_NAME"}}, {1, {"B-LOCATION"}}}, {"Anna|PERSON", "-Lisa|LOCATION"}},
      {"types outside the label map are dropped", "call 555-1234", {{1, {"B-PHONE_NUMBER"}}}, {}},
      {"dates of birth are off by default", "born 1990-01-02", {{1, {"B-DATE_OF_BIRTH"}}}, {}},
      {"aliases have no I- label", "Bobo Lind", {{0, {"B-PERSON_ALIAS"}}, {1, {"B-PERSON_NAME"}}},
       {"Bobo Lind|PERSON"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mentions_of(c.text, c.labels), c.want) << c.what;

  // Two tokens of one word: the location span widens back over the person's word and is dropped.
  const std::string joined = "Anna-Lisa";
  // Built by hand because word_tokens splits at spaces and can't put two tokens in one word. The
  // ranges 0-4 and 4-9 are "Anna" and "-Lisa"; both widen to 0-9, and the earlier person span
  // keeps the word.
  const std::vector<pp::NerToken> halves = {{kBegin, 0, 0}, {0, 0, 4}, {1, 4, 9}, {kEnd, 9, 9}};
  auto overlap = pp::ner_line_mentions(joined, 0, halves,
                                       scripted({{0, {"B-PERSON_NAME"}}, {1, {"B-LOCATION"}}}), {});
  ASSERT_TRUE(overlap);
  ASSERT_EQ(overlap->size(), 1u);
  EXPECT_EQ((*overlap)[0].surface, "Anna-Lisa");
  EXPECT_EQ((*overlap)[0].category, PiiCategory::person);

  // The same text and label gave nothing with an empty category list above, so the enabled date
  // entry is what lets the mention through.
  auto categories = tl::settings::default_pii_profile().categories;
  for (auto& entry : categories)
    if (entry.category == tl::settings::Category::date) entry.enabled = true;
  EXPECT_EQ(mentions_of("born 1990-01-02", {{1, {"B-DATE_OF_BIRTH"}}}, categories),
            std::vector<std::string>{"1990-01-02|DATE"});
  EXPECT_FALSE(pp::ner_label_column("I-CONTACT_HANDLE"));
  EXPECT_EQ(pp::ner_label_column("B-ACCOUNT_IDENTIFIER"), 1u);
  EXPECT_EQ(pp::ner_label_column("I-ACCOUNT_IDENTIFIER"), 36u);
  // Column 68 is the last one of a 69-column row, so this pins the end of the label table as well
  // as its order.
  EXPECT_EQ(pp::ner_label_column("I-VEHICLE_IDENTIFIER"), 68u);
}

// The expected numbers follow from windows of up to 500 content tokens that start 400 apart, which
// leaves 100 tokens shared by neighbours. Each window carries its own begin and end token on top
// of that.
TEST(NerDecode, LongLinesAreReadInOverlappingWindows) {
  auto text_of = [](std::size_t words) {
    std::string t;
    for (std::size_t i = 0; i < words; ++i) t += (i ? " w" : "w") + std::to_string(i);
    return t;
  };
  std::vector<std::size_t> lengths;
  const std::string t500 = text_of(500);
  auto tok500 = word_tokens(t500);
  ASSERT_TRUE(pp::ner_line_mentions(t500, 0, tok500, scripted({}, &lengths), {}));
  // 500 words fill one window exactly, 500 + 2 = 502, and must not open a second one.
  EXPECT_EQ(lengths, std::vector<std::size_t>{502});

  lengths.clear();
  const std::string t501 = text_of(501);
  auto tok501 = word_tokens(t501);
  ASSERT_TRUE(pp::ner_line_mentions(t501, 0, tok501, scripted({}, &lengths), {}));
  // One word more opens a second window at token 400: it holds tokens 400 to 500, which is 101 + 2
  // = 103 ids.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{502, 103}));
  // Index 0 of a window is its begin token, so index 1 is the first word it reads.
  EXPECT_EQ(pp::ner_window_ids(tok501)[1][1], 400);

  const std::string t2000 = text_of(2000);
  // The starts are 0, 400, 800, 1200 and 1600; the last window could reach 2100 and so covers the
  // end of the text.
  EXPECT_EQ(pp::ner_window_ids(word_tokens(t2000)).size(), 5u);

  // A name in the shared tokens is found in both windows and returned once; when the second window
  // sees it longer, the longer form wins.
  const std::string t700 = text_of(700);
  auto tok700 = word_tokens(t700);
  // With 700 words the windows cover 0-499 and 400-699, so token 450 is seen twice.
  auto once = pp::ner_line_mentions(t700, 0, tok700, scripted({{450, {"B-PERSON_NAME"}}}), {});
  ASSERT_TRUE(once);
  ASSERT_EQ(once->size(), 1u);
  EXPECT_EQ((*once)[0].surface, "w450");

  int calls = 0;
  pp::NerWindowRunner growing = [&](std::span<const std::int64_t> ids) {
    ++calls;
    std::map<std::uint32_t, Label> labels{{450, {"B-PERSON_NAME"}}};
    // The first content id tells the windows apart. Just the second one, starting at 400, also
    // labels "w451", so the two windows report 450-450 and 450-451 for the same name.
    if (ids[1] == 400) labels[451] = {"I-PERSON_NAME"};
    return scripted(labels)(ids);
  };
  auto longer = pp::ner_line_mentions(t700, 0, tok700, growing, {});
  ASSERT_TRUE(longer);
  ASSERT_EQ(longer->size(), 1u);
  EXPECT_EQ((*longer)[0].surface, "w450 w451");
  EXPECT_EQ(calls, 2);
}

TEST(NerDecode, AWrongLogitsShapeFailsThePass) {
  const std::string text = "one two three four five six seven eight nine ten";
  const auto tokens = word_tokens(text);
  pp::NerWindowRunner wide = [](std::span<const std::int64_t> ids) -> tl::Result<pp::NerLogits> {
    // The value buffer matches the 70 columns it claims, so the column count is the one thing
    // wrong with this reply. Ten words and two markers give the 12 in the message.
    return pp::NerLogits{{1, static_cast<std::int64_t>(ids.size()), 70}, std::vector<float>(ids.size() * 70)};
  };
  auto r = pp::ner_line_mentions(text, 0, tokens, wide, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unexpected logits shape [1, 12, 70], want [1, 12, 69]");
}

std::filesystem::path ner_dir(const std::string& variant = "") {
  return talvora_test::test_models_dir() / (variant.empty() ? "pii-ner" : "pii-ner-" + variant);
}

TEST(NerModel, GeneratedModelEndToEndAndItsErrors) {
  pp::NerSlot slot;
  const std::vector<pp::DetectionLine> lines = {{"Anna Berg met Jan in Lisbon.", 0}, {"   ", 1}};
  // The slot holds no model yet, and the pass has to report that as an error instead of running.
  auto vanished = pp::ner_inference(slot, lines, {});
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error(), "ner session vanished");

  auto model = pp::ner_session_builder(ner_dir() / pp::kNerModelFile, ner_dir() / pp::kNerTokenizerFile);
  ASSERT_TRUE(model) << model.error();

  // Every token of a real encoding is placed on the text it stands for.
  const std::string text = "Anna Berg met  Jan \u00e9t\u00e9 \uff21cme.";
  auto tokens = pp::ner_encode(model->tokenizer, text);
  ASSERT_TRUE(tokens) << tokens.error();
  ASSERT_GE(tokens->size(), 3u);
  std::string covered;
  std::size_t last_end = 0;
  // The first and last tokens are the markers and stand for no text. Writing the bound as i + 1 <
  // size avoids an unsigned subtraction.
  for (std::size_t i = 1; i + 1 < tokens->size(); ++i) {
    const auto& t = (*tokens)[i];
    ASSERT_LE(t.start, t.end);
    ASSERT_LE(t.end, text.size());
    // Starts may not go back behind the previous end, so no byte of the text is claimed twice.
    EXPECT_GE(t.start, last_end);
    last_end = t.end;
    covered += text.substr(t.start, t.end - t.start);
  }
  // The pieces joined give the text without its spaces, including the double one. The full-width
  // letter must come back as its own three bytes, which shows that offsets point into the text as
  // given and not into a normalized copy.
  EXPECT_EQ(covered, "AnnaBergmetJan\u00e9t\u00e9\uff21cme.");

  // Leaves `model` moved from, so the direct use of its tokenizer has to come before this line.
  slot.model = std::move(*model);
  std::string long_line;
  for (int i = 0; i < 400; ++i) long_line += "Anna Berg ";  // well over one window
  const std::vector<pp::DetectionLine> more = {{"Anna Berg met Jan in Lisbon.", 0}, {long_line, 1}};
  auto mentions = pp::ner_inference(slot, more, tl::settings::default_pii_profile().categories);
  ASSERT_TRUE(mentions) << mentions.error();
  // With random weights the mentions can't be predicted; what can be checked is that each carries
  // the number of an input line.
  for (const auto& m : *mentions) EXPECT_TRUE(m.line == 0 || m.line == 1);

  // A missing input is reported when the session is built, before any text is run.
  auto no_mask = pp::ner_session_builder(ner_dir("no-mask") / pp::kNerModelFile,
                                         ner_dir("no-mask") / pp::kNerTokenizerFile);
  ASSERT_FALSE(no_mask);
  EXPECT_EQ(no_mask.error(), "ner model missing 'attention_mask' input (got [\"input_ids\"])");
  auto no_tokenizer = pp::ner_session_builder(ner_dir() / pp::kNerModelFile, ner_dir() / "missing.json");
  ASSERT_FALSE(no_tokenizer);
  EXPECT_TRUE(no_tokenizer.error().starts_with("load ner tokenizer ")) << no_tokenizer.error();

  // The extra label column does not stop this model from loading; it shows up when the first
  // logits are checked.
  auto wide = pp::ner_session_builder(ner_dir("wide") / pp::kNerModelFile, ner_dir("wide") / pp::kNerTokenizerFile);
  ASSERT_TRUE(wide) << wide.error();
  pp::NerSlot wide_slot;
  wide_slot.model = std::move(*wide);
  auto failed = pp::ner_inference(wide_slot, lines, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("unexpected logits shape [1, ")) << failed.error();
  // The token count depends on the tokenizer, so it is read out of the message itself: the prefix
  // checked above is 28 characters long, and the digits run from there to the next comma. Both
  // shapes must name the same count.
  EXPECT_TRUE(failed.error().ends_with(", 70], want [1, " + failed.error().substr(28, failed.error().find(',', 28) - 28) +
                                       ", 69]"))
      << failed.error();
}

}  // namespace
