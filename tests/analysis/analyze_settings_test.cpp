// The analysis settings commands: the default record, consent per provider, the switches, refusals.
#include <gtest/gtest.h>

#include <fstream>

#include "analysis/analysis_library.hpp"

namespace analysis_test {
namespace {

using Json = nlohmann::ordered_json;

class AnalyzeSettings : public AnalysisLibrary {};

TEST_F(AnalyzeSettings, DefaultsConsentAndSwitches) {
  // Compared as dumped text, so the order of the fields and the way the floors are printed are
  // fixed along with the values.
  EXPECT_EQ(ok("get_analyze_settings").dump(),
            R"({"auto_short_jobs":false,"auto_long_jobs":false,"vocab_extraction":true,"speaker_auto_labeling":true,)"
            R"("remote_consent":{},"min_vocab_confidence":0.5,"min_speaker_confidence":0.6,)"
            R"("auto_add_corrections_to_vocab":false})");

  // A refusal is stored as an explicit false, which differs from the empty record of a provider
  // that was never asked about. Granting later replaces the entry.
  EXPECT_EQ(ok("set_remote_consent", Json{{"request", {{"provider_id", "anthropic"}, {"granted", false}}}}), Json(nullptr));
  EXPECT_EQ(ok("get_analyze_settings")["remote_consent"], (Json{{"anthropic", false}}));
  ok("set_remote_consent", Json{{"request", {{"provider_id", "anthropic"}, {"granted", true}}}});
  EXPECT_EQ(ok("get_analyze_settings")["remote_consent"], (Json{{"anthropic", true}}));

  // Turns auto_add_corrections_to_vocab on first, so that leaving it out of the next request can
  // be seen to switch it off.
  ok("set_analyze_settings", Json{{"request",
                                    {{"auto_short_jobs", true},
                                     {"auto_long_jobs", false},
                                     {"vocab_extraction", true},
                                     {"speaker_auto_labeling", false},
                                     {"auto_add_corrections_to_vocab", true}}}});
  Json after = ok("set_analyze_settings", Json{{"request",
                                                {{"auto_short_jobs", true},
                                                 {"auto_long_jobs", true},
                                                 {"vocab_extraction", false},
                                                 {"speaker_auto_labeling", false}}}});
  EXPECT_EQ(after["auto_add_corrections_to_vocab"], false) << "absent means off, whatever was stored";
  // Consents and confidence floors are not part of this request and must survive it; losing a
  // consent here would block that provider's runs.
  EXPECT_EQ(after["remote_consent"], (Json{{"anthropic", true}}));
  EXPECT_EQ(after["min_speaker_confidence"], 0.6);
  EXPECT_EQ(ok("get_analyze_settings"), after);
}

TEST_F(AnalyzeSettings, RefusedRequestsStoreNothing) {
  const std::string missing = error("set_remote_consent", Json{{"request", {{"provider_id", "gemini"}}}});
  EXPECT_NE(missing.find("missing field `granted`"), std::string::npos) << missing;
  // The string "yes" is not converted to true: a consent must be given as a real boolean.
  const std::string mistyped =
      error("set_remote_consent", Json{{"request", {{"provider_id", "gemini"}, {"granted", "yes"}}}});
  EXPECT_NE(mistyped.find("invalid type"), std::string::npos) << mistyped;
  EXPECT_EQ(ok("get_analyze_settings")["remote_consent"], Json::object());
}

TEST_F(AnalyzeSettings, FloorsFromTheFileAreReturnedUnchanged) {
  // The application is shut down before the file is written, so the new content is what the
  // restart reads.
  app_.reset();
  {
    // The inner block closes the stream, which flushes it; without that, the restart could read an
    // empty or partial file.
    std::ofstream f(dir_.path() / "data" / "settings.json");
    f << R"({"analyze":{"min_vocab_confidence":1.5}})";
  }
  restart();
  // A floor of 1.5 lies above the 1.0 to which confidences are limited, yet it comes back as
  // written and not clamped.
  EXPECT_EQ(ok("get_analyze_settings")["min_vocab_confidence"], 1.5);
}

}  // namespace
}  // namespace analysis_test
