// The language-model vocabulary pass with a scripted provider: the exact request, the reading and
// checking of reply rows against the transcript, splitting of unusable chunks, provider errors, and
// what the pass refuses or skips (no model, a context too small) and keeps out of the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "pii_detect/llm_common.hpp"
#include "pii_detect/llm_detect.hpp"
#include "pii_detect/resolve.hpp"
#include "settings/pii_profile.hpp"
#include "support/forked.hpp"
#include "support/pii_fixture.hpp"
#include "support/scripted_llm.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace pp = talvora_offline_lib::pii_detect;
namespace llm = talvora_offline_lib::llm;
using tl::pii::PiiCategory;
using talvora_test::ScriptedLlm;

// Tests write the position first, as in the prompt; DetectionLine wants the text first, so the
// pair is swapped here.
std::vector<pp::DetectionLine> lines_of(std::vector<std::pair<std::uint64_t, std::string>> rows) {
  std::vector<pp::DetectionLine> out;
  for (auto& [p, t] : rows) out.push_back({t, p});
  return out;
}

// The default profile matters to the expected results: DATE is off in it, and e-mail is left to
// the patterns and so missing from the prompt's categories.
pp::VocabularyPassInput input_for(const std::vector<pp::DetectionLine>& lines, std::shared_ptr<llm::LlmProvider> p,
                                  const std::vector<std::string>& speakers = {}) {
  pp::VocabularyPassInput in;
  in.lines = lines;
  in.known_speakers = speakers;
  in.profile = tl::settings::default_pii_profile();
  in.provider = std::move(p);
  return in;
}

TEST(VocabularyPass, SendsTheRequestAndChecksEveryRowAgainstTheTranscript) {
  const auto lines = lines_of({{3, "  Hello, I'm Anna.\nNice."}, {4, "   "}, {7, "Zoë Ünal met Jan Berg at Acme."}});
  auto provider = std::make_shared<ScriptedLlm>();
  // The words around the object test that the reader finds the JSON inside chatter. Of the eight
  // rows four are accepted, two are rejected and counted, and two are dropped without being
  // counted.
  provider->reply(
      "Sure! {\"m\": ["
      "[3, \"Anna\", \"Anna Berg\", \"P\", 1],"   // accepted, canonical kept
      "[3, \"zoe unal\", \"\", \"P\", 0],"        // case and accents differ: found on line 7
      "[7, \"Jan Berg\", \"\", \"person\", 0],"   // a category name in any case
      "[7, \"jan berg\", \"\", \"P\", 0],"        // same norm and category: dropped, not counted
      "[7, \"Acme\", \"\", \"o\", 0],"            // lower-case letter: rejected
      "[7, \"Paris\", \"\", \"L\", 0],"           // on no line: rejected
      "[7, \"Berg\", \"\", \"D\", 0],"            // DATE is off: dropped, not counted
      "[7, \"\u201c Acme \u201d\", \"\", \"O\", 0]"  // quotes stripped
      "]} That is all.");
  const std::vector<std::string> speakers{"Anna", "Ben"};
  std::vector<double> progress;
  auto in = input_for(lines, provider, speakers);
  in.progress = [&](double p) { progress.push_back(p); };
  auto r = pp::run_llm_vocabulary_pass(in);
  ASSERT_TRUE(r) << r.error();

  // A single call also guards the index access that follows.
  ASSERT_EQ(provider->call_count(), 1u);
  const auto call = provider->calls()[0];
  ASSERT_EQ(call.messages.size(), 2u);
  EXPECT_EQ(call.messages[0].role, llm::LlmRole::System);
  EXPECT_EQ(call.messages[0].content, pp::vocabulary_system_prompt(in.profile));
  EXPECT_NE(call.messages[0].content.find("Category letters in scope:\n- P: Named individuals"), std::string::npos);
  EXPECT_EQ(call.messages[0].content.find("- E:"), std::string::npos);  // e-mail is found by patterns only
  // The whole message is compared because line numbers in the reply only make sense against these
  // bracketed indexes.
  EXPECT_EQ(call.messages[1].content,
            "Known speakers: Anna, Ben\n\nTranscript excerpt. Each line starts with its index in brackets.\n\n"
            "[3] Hello, I'm Anna. Nice.\n[7] Zo\u00eb \u00dcnal met Jan Berg at Acme.");
  // Temperature zero and a fixed seed keep the answers of a local model as repeatable as possible;
  // the grammar ties the reply to the expected JSON shape.
  EXPECT_EQ(call.options.temperature, 0.0F);
  EXPECT_EQ(call.options.seed, 7u);
  EXPECT_EQ(call.options.max_tokens, 1536u);
  EXPECT_EQ(call.options.grammar, pp::vocabulary_grammar());
  EXPECT_TRUE(call.options.grammar->starts_with("root ::= \"{\" ws \"\\\"m\\\"\""));

  std::vector<std::string> got;
  for (const auto& m : r->mentions) {
    got.push_back(fmt::format("{}|{}|{}|{}|{}", m.surface, m.canonical, m.line, m.speaks,
                              tl::pii::category_name(m.category)));
  }
  // An empty canonical is replaced by the surface as the model wrote it, not by the transcript's
  // spelling: zoe unal stays without accents. Its line becomes 7, where the text was found, though
  // the reply said 3.
  EXPECT_EQ(got, (std::vector<std::string>{"Anna|Anna Berg|3|true|PERSON", "zoe unal|zoe unal|7|false|PERSON",
                                           "Jan Berg|Jan Berg|7|false|PERSON", "Acme|Acme|7|false|ORG"}));
  EXPECT_EQ(r->chunks, 1u);
  EXPECT_EQ(r->failed_chunks, 0u);
  // These are the lower-case category letter and Paris, which is on no line.
  EXPECT_EQ(r->rejected_surfaces, 2u);
  // Only the excerpt is counted, without the speaker list and the instructions, and in bytes: the
  // two accented letters take two each.
  EXPECT_EQ(r->prompt_chars, std::string("[3] Hello, I'm Anna. Nice.\n[7] Zo\u00eb \u00dcnal met Jan Berg at Acme.").size());
  EXPECT_GT(r->reply_chars, 0u);
  EXPECT_FALSE(r->skipped_reason);
  // One chunk gives one report, and the pass ends at 80, not 100, because it is only a part of the
  // whole detection.
  EXPECT_EQ(progress, std::vector<double>{80.0});
}

TEST(VocabularyPass, ReadsNothingWithoutTextAndSaysWhyWhenTheContextIsTooSmall) {
  // A context of 2560 is still too small to hold any transcript beside the prompt and the reply.
  auto provider = std::make_shared<ScriptedLlm>("local_llama", true, 2560);
  const auto blank = lines_of({{0, ""}, {1, " \n "}});
  // The same small context gives no skip reason here, so the check for text has to come before the
  // check for room.
  auto none = pp::run_llm_vocabulary_pass(input_for(blank, provider));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->chunks, 0u);
  EXPECT_FALSE(none->skipped_reason);  // nothing to read is not a skip

  const auto text = lines_of({{0, "Anna speaks."}});
  auto small = pp::run_llm_vocabulary_pass(input_for(text, provider));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->chunks, 0u);
  EXPECT_EQ(small->skipped_reason, std::string(pp::kSkippedContextTooSmall));
  EXPECT_EQ(provider->call_count(), 0u);
}

TEST(VocabularyPass, ANoModelProviderIsNoProviderAndARemoteOneIsRefused) {
  const auto text = lines_of({{0, "Anna speaks."}});
  auto remote = std::make_shared<ScriptedLlm>("openai_compatible", false);
  // The refused providers give a successful result with a reason, not an error, so a caller can go
  // on without a language model. A null pointer must be handled like the provider without a model.
  const std::vector<std::pair<std::shared_ptr<llm::LlmProvider>, std::string>> cases = {
      {std::make_shared<llm::NoopProvider>(), "no_provider"},
      {remote, "remote_provider:openai_compatible"},
      {nullptr, "no_provider"}};
  for (const auto& [provider, reason] : cases) {
    auto r = pp::run_llm_vocabulary_pass(input_for(text, provider));
    ASSERT_TRUE(r) << reason;
    EXPECT_EQ(r->skipped_reason, reason);
    EXPECT_EQ(r->chunks, 0u);
  }
  // The shared pointer was kept outside the list so that its calls can still be counted here.
  EXPECT_EQ(remote->call_count(), 0u);
  // The token that never cancels leaves the provider itself as the only thing that can cause a
  // refusal.
  const auto none = pp::provider_refusal(llm::NoopProvider(), tl::util::runtime::CancellationToken::never());
  ASSERT_TRUE(none);
  // The kind is for code to branch on; the reason is the text for the report, with the provider's
  // id added when it is remote.
  EXPECT_EQ(none->kind, pp::ProviderRefusal::Kind::no_provider);
  EXPECT_EQ(none->reason, "no_provider");
  const auto elsewhere = pp::provider_refusal(ScriptedLlm("gemini", false), tl::util::runtime::CancellationToken::never());
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->kind, pp::ProviderRefusal::Kind::remote_provider);
  EXPECT_EQ(elsewhere->reason, "remote_provider:gemini");
  EXPECT_FALSE(pp::provider_refusal(ScriptedLlm(), tl::util::runtime::CancellationToken::never()));
}

TEST(VocabularyPass, UnusableRepliesSplitTheChunkThreeTimesThenGiveUp) {
  std::vector<std::pair<std::uint64_t, std::string>> rows;
  for (std::uint64_t i = 0; i < 9; ++i) rows.emplace_back(i, "line " + std::to_string(i));
  const auto lines = lines_of(rows);
  auto provider = std::make_shared<ScriptedLlm>();
  // Every call gets the same useless answer, so splitting goes on until the depth limit stops it.
  provider->reply_rest("I cannot answer in JSON.");
  auto r = pp::run_llm_vocabulary_pass(input_for(lines, provider));
  ASSERT_TRUE(r) << r.error();
  // 9 lines: 4+5, then 2+2 and 2+3, then 1+1 1+1 1+1 1+2; at depth 3 each of the 8 pieces fails,
  // single lines earlier than that fail at once.
  const auto calls = provider->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_TRUE(calls[1].messages[1].content.ends_with("[0] line 0\n[1] line 1\n[2] line 2\n[3] line 3"));
  EXPECT_EQ(r->chunks, 1u + 2u + 4u + 8u);
  // Only pieces that cannot be split further count as failed; the seven requests above them count
  // as chunks but not as failures.
  EXPECT_EQ(r->failed_chunks, 8u);
  EXPECT_TRUE(r->mentions.empty());
}

TEST(VocabularyPass, AProviderErrorFailsThePassAndDropsEarlierMentions) {
  std::vector<std::pair<std::uint64_t, std::string>> rows;
  // Three chunks of at most 12000 bytes.
  for (std::uint64_t i = 0; i < 3; ++i) rows.emplace_back(i, "Anna " + std::string(11000, 'x'));
  const auto lines = lines_of(rows);
  auto provider = std::make_shared<ScriptedLlm>();
  provider->reply("{\"m\":[[0,\"Anna\",\"\",\"P\",0]]}");
  provider->reply("{\"m\":[]}");
  // An error from the provider is not treated like an unusable reply: the chunk is not split and
  // asked again, and the pass ends with this error. The Anna from the first chunk is lost with it,
  // so a caller never gets a partial list.
  provider->fail(llm::LlmError::backend("decode failed"));
  auto r = pp::run_llm_vocabulary_pass(input_for(lines, provider));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), llm::LlmError::backend("decode failed").display());
  EXPECT_EQ(provider->call_count(), 3u);
}

TEST(VocabularyPass, ReplyReadingEdges) {
  const auto profile = tl::settings::default_pii_profile();
  // The indexes have a gap and the name is only on the second line, so a wrong index in a reply
  // can be told from a right one.
  const std::string chunk = "[12] nothing here\n[15] Greta Lind was there";
  struct Case {
    std::string reply;
    std::string want;  // "error:<text>" or the accepted "surface@line" joined by ","
  };
  // The json: cases are well delimited objects of the wrong shape: m given twice, m missing, a row
  // one element short, and a last element of 300, which does not fit in a byte. An empty list is a
  // valid answer and not an error.
  const std::vector<Case> cases = {
      {"no object", "error:no JSON object in reply"},
      {"{ \"m\": [", "error:unterminated JSON object"},
      {"} then {", "error:malformed JSON"},
      {"{\"m\":[],\"m\":[]}", "error:json:"},
      {"{\"x\":[]}", "error:json:"},
      {"{\"m\":[[12,\"Greta\",\"\",\"P\"]]}", "error:json:"},
      {"{\"m\":[[12,\"Greta\",\"\",\"P\",300]]}", "error:json:"},
      {"{\"m\":[]}", ""},
      {"[[12,\"Greta\",\"\",\"P\",0]]", "error:no JSON object in reply"},  // a bare list has no object
      {"{\"m\":[[12,\"Greta\",\"\",\"P\",0]]}", "Greta@15"},  // line 12 does not hold it
  };
  for (const auto& c : cases) {
    auto r = pp::read_vocabulary_reply(c.reply, chunk, profile);
    if (c.want.starts_with("error:")) {
      // Only the start is compared, because after json: comes the JSON reader's own wording.
      ASSERT_FALSE(r) << c.reply;
      EXPECT_TRUE(r.error().starts_with(c.want.substr(6))) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << c.reply << ": " << r.error();
    std::string got;
    for (const auto& m : r->mentions) got += (got.empty() ? "" : ",") + m.surface + "@" + std::to_string(m.line);
    EXPECT_EQ(got, c.want) << c.reply;
  }
  // Only the first 400 rows are read.
  std::string many = "{\"m\":[";
  // With 400 rows ahead of it the valid Greta is row 401. It is neither accepted nor rejected, so
  // the reader stops at the limit without failing the reply.
  for (int i = 0; i < 400; ++i) many += "[15,\"nobody\",\"\",\"P\",0],";
  many += "[15,\"Greta\",\"\",\"P\",0]]}";
  auto r = pp::read_vocabulary_reply(many, chunk, profile);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->mentions.empty());
  EXPECT_EQ(r->rejected, 400u);
}

TEST(LlmCommon, StripQuotes) {
  // Quotes go only as a pair around some content, and the two ends may be of different styles.
  // Nested pairs are peeled with the spaces between them. An empty pair, a lone quote or a quote
  // on one side stays as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\u201eAnna\u201c", "Anna"},     {"\u201cAnna\u201d", "Anna"}, {"'Anna\u2019", "Anna"},
      {"\u201c \u2018Anna\u2019 \u201d", "Anna"}, {"\"\"", "\"\""},   {"\"", "\""},
      {"Anna\"", "Anna\""},             {"\"Anna", "\"Anna"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pp::strip_quotes(in), want) << in;
}

// The log is installed once per process, so each capture runs in a child.
std::vector<std::string> debug_log_of(const std::function<void()>& body) {
  // The folder belongs to the parent, so it is still there when the child has ended and its log is
  // read.
  talvora_test::TempDir tmp;
  const auto child = talvora_test::run_forked([&] {
    // Debug level is needed because the tests look for the reply-size lines. Nothing goes to
    // standard output, so the files hold all that was logged.
    tl::log::init_logging({.dir = tmp.path(), .directives = "debug", .stdout_fd = -1, .capture_panics = false});
    body();
    // The child ends right after this, and lines still waiting to be written would be missing from
    // the files.
    tl::log::flush();
  });
  EXPECT_EQ(child.exit_code(), 0) << child.err;
  std::vector<std::string> lines;
  // Files are visited in no fixed order, so callers may search the lines but not rely on their
  // sequence.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    std::istringstream in(talvora_test::read_file(e.path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

TEST(VocabularyPass, LogsReplySizesButNeverTheirText) {
  const auto lines = debug_log_of([] {
    const auto text = lines_of({{0, "Hello Zoltan Kertesz"}, {1, "and more"}});
    auto provider = std::make_shared<ScriptedLlm>();
    // Unusable: the JSON reader quotes the misplaced name; the chunk is split and asked again.
    provider->reply("{\"m\":[[\"Zoltan Kertesz\",\"\",\"\",\"P\",0]]}");
    provider->reply("{\"m\":[[0,\"Zoltan Kertesz\",\"\",\"P\",0]]}");
    provider->reply("{\"m\":[]}");
    auto in = input_for(text, provider);
    (void)pp::run_llm_vocabulary_pass(in);
  });
  bool sized = false;
  for (const auto& l : lines) {
    // The surname stands in the transcript as well as in the replies, so this covers a leak from
    // either side.
    EXPECT_EQ(l.find("Kertesz"), std::string::npos) << l;
    if (l.find("pii vocabulary reply") != std::string::npos && l.find("reply_bytes") != std::string::npos) sized = true;
  }
  // Without this check an empty log would pass the test too.
  EXPECT_TRUE(sized);
}

TEST(AmbiguityResolution, LogsReplySizesButNeverTheirText) {
  const auto lines = debug_log_of([] {
    // The surname appears neither in the item nor in its context, so finding it in the log could
    // only mean that reply text was written there.
    const std::vector<pp::ResidueItem> items = {{"Zoltan", "Zoltan came", PiiCategory::person}};
    auto provider = std::make_shared<ScriptedLlm>();
    provider->reply("{\"d\":[[\"Zoltan\",\"Zoltan Kertesz\",0,\"P\"]]}");
    provider->reply("{\"d\":[[\"Zoltan Kertesz\",0,0,\"P\"]]}");  // unusable: the reader quotes the row
    pp::ResolutionInput in;
    in.items = items;
    in.profile = tl::settings::default_pii_profile();
    in.provider = provider;
    tl::pii::PiiRegistry registry;
    (void)pp::resolve_residue(in, registry);
    (void)pp::resolve_residue(in, registry);
  });
  std::size_t sized = 0;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("Kertesz"), std::string::npos) << l;
    if (l.find("pii residue reply") != std::string::npos && l.find("reply_bytes") != std::string::npos) ++sized;
  }
  // Both replies are logged by size, the unusable one included, and it does not lead to a further
  // request.
  EXPECT_EQ(sized, 2u);
}

}  // namespace
