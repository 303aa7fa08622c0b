// The one check before transcript content goes to a language model: providers on this machine
// always pass; a remote one passes only with the user's recorded consent for its id.
#include <gtest/gtest.h>

#include "llm/consent.hpp"
#include "llm/fake_provider.hpp"
#include "llm/provider.hpp"

namespace {

namespace llm = talvora_offline_lib::llm;
using talvora_offline_lib::settings::AnalyzeSettings;
using talvora_test::FakeProvider;

TEST(TranscriptConsent, RemoteProvidersNeedConsentForTheirOwnId) {
  const std::string refusal = "sending transcripts to anthropic needs your consent: allow it in the analysis settings";
  struct Case {
    std::map<std::string, bool, std::less<>> consent;
    bool allowed;
  };
  const Case cases[] = {
      {{}, false},                                       // never asked
      {{{"anthropic", false}}, false},                   // refused
      {{{"gemini", true}, {"Anthropic", true}}, false},  // another provider, or another spelling
      {{{"anthropic", true}}, true},
  };
  const FakeProvider remote("anthropic", /*offline=*/false);
  for (const auto& c : cases) {
    AnalyzeSettings analyze;
    analyze.remote_consent = c.consent;
    const auto st = llm::require_transcript_consent(remote, analyze);
    EXPECT_EQ(st.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(st ? std::string("<allowed>") : st.error(), refusal);
    }
  }
}

// A consent given for one request names the provider it was given for; it counts for that provider
// alone, and a stored refusal does not undo it.
TEST(TranscriptConsent, AOneTimeConsentCountsForItsOwnProviderOnly) {
  const FakeProvider remote("anthropic", /*offline=*/false);
  AnalyzeSettings refused;
  refused.remote_consent = {{"anthropic", false}};
  EXPECT_TRUE(llm::require_transcript_consent(remote, refused, "anthropic").has_value());
  EXPECT_FALSE(llm::require_transcript_consent(remote, refused, "gemini").has_value());
  EXPECT_FALSE(llm::require_transcript_consent(remote, refused, "").has_value());
  EXPECT_FALSE(llm::require_transcript_consent(remote, refused, std::nullopt).has_value());
}

TEST(TranscriptConsent, ProvidersOnThisMachineNeedNone) {
  AnalyzeSettings refused;
  refused.remote_consent = {{"local_llama", false}, {"disabled", false}};
  EXPECT_TRUE(llm::require_transcript_consent(FakeProvider("local_llama", true), refused).has_value());
  EXPECT_TRUE(llm::require_transcript_consent(llm::NoopProvider(), refused).has_value());
}

}  // namespace
