// settings.json: the reading rules, the defaults and the byte-exact writer.
#include <gtest/gtest.h>

#include <functional>

#include "settings/app_settings.hpp"

namespace settings = talvora_offline_lib::settings;
using settings::AppSettings;
using settings::LlmConfig;

namespace {

// The file a first start writes from the defaults.
constexpr std::string_view kDefaultFile = R"({
  "llm": {
    "kind": "bundled_qwen"
  },
  "auto_embed": true,
  "analyze": {
    "auto_short_jobs": false,
    "auto_long_jobs": false,
    "vocab_extraction": true,
    "speaker_auto_labeling": true,
    "remote_consent": {},
    "min_vocab_confidence": 0.5,
    "min_speaker_confidence": 0.6,
    "auto_add_corrections_to_vocab": false
  },
  "redact_export_default_marker": "black_box",
  "redact_export_default_suffix": "_redacted",
  "pii": {
    "policy": "natural_persons",
    "categories": [
      {
        "category": "PERSON",
        "enabled": true,
        "prefix": "P"
      },
      {
        "category": "ORG",
        "enabled": true,
        "prefix": "ORG"
      },
      {
        "category": "LOCATION",
        "enabled": true,
        "prefix": "LOC"
      },
      {
        "category": "EMAIL",
        "enabled": true,
        "prefix": "E"
      },
      {
        "category": "PHONE",
        "enabled": true,
        "prefix": "T"
      },
      {
        "category": "ID",
        "enabled": true,
        "prefix": "ID"
      },
      {
        "category": "ACCOUNT",
        "enabled": true,
        "prefix": "ACC"
      },
      {
        "category": "DATE",
        "enabled": false,
        "prefix": "D"
      },
      {
        "category": "ROLE",
        "enabled": false,
        "prefix": "ROLE"
      },
      {
        "category": "AGE",
        "enabled": false,
        "prefix": "AGE"
      },
      {
        "category": "OTHER",
        "enabled": false,
        "prefix": "X"
      }
    ]
  },
  "pii_llm_enabled": true,
  "meeting_detection": true,
  "meeting_snoozed_apps": [],
  "meeting_recording_format": "audio",
  "mic_device": null,
  "meeting_recording_full_hd": false,
  "auto_update_enabled": false,
  "diarization_engine": "sortformer",
  "asr_engine": "whisper",
  "default_paragraph_style": "balanced",
  "tray_hint_shown": false,
  "assistant_access": {
    "enabled": false,
    "folder_ids": [],
    "all_folders": false,
    "unfiled": false,
    "edit_profile": "verbatim",
    "meeting_follow_up": false,
    "follow_up_command": ""
  }
})";

// Unwraps the writer's result with value(), which throws if writing failed, so it suits settings
// that can be written. The test of the path that is not UTF-8 calls write_app_settings itself to
// reach the error.
std::string written(const AppSettings& s) { return settings::write_app_settings(s).value(); }

// Pins key order, two-space indentation and number format. The raw literal starts right at the
// brace and ends at the last one, so an added line break at either end fails too. A changed
// default, or a new field that gets written, needs the same change in kDefaultFile.
TEST(AppSettingsFile, DefaultsAreWrittenByteForByte) {
  EXPECT_EQ(written(AppSettings{}), kDefaultFile);
  // An empty object, or one of unrecognised keys only, reads as the defaults.
  for (std::string_view doc : {"{}", R"({"future_key": {"a": [1, {"b": null}]}, "x": 1, "x": 2})", "{}\n\n  \n"}) {
    // The second document repeats "x" and is still accepted: the duplicate check covers known
    // keys, as the repeated auto_embed in ReadingRules shows. The third one shows that blank lines
    // after the object are not trailing characters.
    auto s = settings::read_app_settings(doc);
    // Must be an ASSERT, since the next step dereferences the result. The streamed s.error() is
    // evaluated when the assertion fails, so it is not asked of a result that holds a value.
    ASSERT_TRUE(s.has_value()) << doc << ": " << s.error();
    // Comparing the rewritten text also shows that unrecognised keys are dropped on the way
    // through: future_key is not carried into the output.
    EXPECT_EQ(written(*s), kDefaultFile) << doc;
  }
  // The opposite direction: the full default text must give a record equal to a
  // default-constructed one, so a field read into the wrong place shows up here.
  auto round = settings::read_app_settings(kDefaultFile);
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(*round, AppSettings{});
}

// One row of the table: a document and what reading it must give. The members are filled by
// position, so their order matters to the rows below.
struct ReadCase {
  std::string doc;
  std::string error;  // a prefix of the expected error; empty: accepted
  // Left empty in rows that expect an error. The loop tests it before the call, because calling an
  // empty std::function throws.
  std::function<void(const AppSettings&)> check = {};
};

TEST(AppSettingsFile, ReadingRules) {
  const ReadCase cases[] = {
      // documents that are not one object
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n", "EOF while parsing a value at line 2 column 0"},
      {"null", "invalid type: null, expected struct AppSettings"},
      {R"([1, "x", true])", "invalid type: integer `1`, expected"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"auto_embed": true)", "EOF while parsing an object at line 1 column 19"},
      // repeated keys
      {R"({"auto_embed": true, "auto_embed": false})", "duplicate field `auto_embed` at line 1 column 33"},
      {R"({"analyze": {"remote_consent": {"openai": true, "openai": false}}})", "",
       [](const AppSettings& s) { EXPECT_EQ(s.analyze.remote_consent.at("openai"), false); }},
      // types
      {R"({"auto_embed": "true"})", "invalid type: string \"true\", expected a boolean at line 1 column 21"},
      {R"({"asr_engine": null})", "invalid type: null, expected a string"},
      {R"({"meeting_snoozed_apps": null})", "invalid type: null, expected a sequence"},
      {R"({"meeting_snoozed_apps": ["Zoom", 3]})", "invalid type: integer `3`, expected a string"},
      {R"({"llm": null})", "invalid type: null, expected internally tagged enum LlmConfig"},
      {R"({"analyze": {"min_vocab_confidence": "high"}})", "invalid type: string \"high\", expected f32"},
      {R"({"analyze": {"remote_consent": {"p": 1}}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"mic_device": null})", "", [](const AppSettings& s) { EXPECT_FALSE(s.mic_device); }},
      {R"({"mic_device": "USB Mic"})", "", [](const AppSettings& s) { EXPECT_EQ(s.mic_device, "USB Mic"); }},
      // strings outside the value sets are kept as read
      {R"({"asr_engine": "whatever", "default_paragraph_style": "subtitle", "meeting_snoozed_apps": ["b", "a", "b"]})", "",
       [](const AppSettings& s) {
         // Reading does not judge engine names; the set_asr_engine command does, and refuses
         // unknown ones. A check added to the reader would make a file with such a name unreadable
         // as a whole.
         EXPECT_EQ(s.asr_engine, "whatever");
         EXPECT_EQ(s.default_paragraph_style, "subtitle");
         // The list keeps its order and its repeated "b"; it is neither sorted nor made unique.
         EXPECT_EQ(s.meeting_snoozed_apps, (std::vector<std::string>{"b", "a", "b"}));
       }},
      // sub-records: each missing field takes its own default
      {R"({"analyze": {"remote_consent": {"openai_compatible": true}}})", "",
       [](const AppSettings& s) {
         // These two default to true, so a sub-record filled with zeroed values instead of its own
         // defaults would fail here.
         EXPECT_TRUE(s.analyze.vocab_extraction);
         EXPECT_TRUE(s.analyze.speaker_auto_labeling);
         EXPECT_EQ(s.analyze.min_vocab_confidence, 0.5f);
         // The f suffix matters: the float nearest to 0.6 differs from the double 0.6, so
         // comparing with a plain 0.6 would fail. 0.5 is exact in both.
         EXPECT_EQ(s.analyze.min_speaker_confidence, 0.6f);
         // The consent map holds what the document named and gains no entries from the defaults.
         EXPECT_EQ(s.analyze.remote_consent.size(), 1u);
       }},
      {R"({"analyze": {"min_vocab_confidence": 1}})", "",
       [](const AppSettings& s) {
         // An integer is accepted where an f32 is expected. Size is still checked: 1e39 in the
         // next row is above the largest f32, about 3.4e38, and is refused rather than turned into
         // infinity.
         EXPECT_EQ(s.analyze.min_vocab_confidence, 1.0f);
         // A whole number is written back with its fraction, 1.0 and not 1, so the bytes do not
         // depend on how the value was typed.
         EXPECT_NE(written(s).find("\"min_vocab_confidence\": 1.0,"), std::string::npos);
       }},
      {R"({"analyze": {"min_speaker_confidence": 1e39}})", "invalid value: floating point `1e+39`, expected f32"},
      {R"({"pii": {}})", "",
       [](const AppSettings& s) {
         EXPECT_EQ(s.pii.policy, settings::PiiPolicy::natural_persons);
         // A pii object without categories gives an empty list, while a document without pii, as
         // in the next row, gets the 11 default ones. The full list belongs to the default of the
         // whole record, not to the missing field.
         EXPECT_TRUE(s.pii.categories.empty());
       }},
      {R"({"auto_embed": false})", "", [](const AppSettings& s) { EXPECT_EQ(s.pii.categories.size(), 11u); }},
      {R"({"pii": {"policy": "all_persons", "categories": [{"prefix": "N", "enabled": true, "category": "PERSON"}]}})", "",
       [](const AppSettings& s) {
         EXPECT_EQ(s.pii.policy, settings::PiiPolicy::all_persons);
         // A given list replaces the default one instead of being merged into it: one entry in,
         // one entry out. The ASSERT guards the index below.
         ASSERT_EQ(s.pii.categories.size(), 1u);
         EXPECT_EQ(s.pii.categories[0].prefix, "N");
       }},
      {R"({"pii": {"categories": [{"category": "person", "enabled": true, "prefix": "P"}]}})",
       "unknown variant `person`, expected one of `PERSON`, `ORG`, `LOCATION`, `EMAIL`, `PHONE`, `ID`, `ACCOUNT`, "
       "`DATE`, `ROLE`, `AGE`, `OTHER`"},
      {R"({"pii": {"categories": [{"category": "PERSON", "enabled": true}]}})", "missing field `prefix`"},
      {R"({"pii": {"policy": "everyone"}})",
       "unknown variant `everyone`, expected one of `participants`, `natural_persons`, `all_persons`"},
      {R"({"assistant_access": {"enabled": true, "edit_profile": "Clean"}})",
       "unknown variant `Clean`, expected `verbatim` or `clean`"},
      {R"({"assistant_access": {"enabled": true, "folder_ids": ["f1"]}})", "",
       [](const AppSettings& s) {
         EXPECT_TRUE(s.assistant_access.enabled);
         EXPECT_EQ(s.assistant_access.folder_ids, std::vector<std::string>{"f1"});
         // A missing edit_profile falls back to verbatim, but a present one must match exactly:
         // "Clean" in the row above is an error, unlike the free strings such as asr_engine.
         EXPECT_EQ(s.assistant_access.edit_profile, settings::EditProfile::verbatim);
       }},
      // the language-model entry
      {R"({"llm": {"model": "m", "kind": "gemini"}})", "missing field `api_key_ref`"},
      {R"({"llm": {"kind": "gemini", "model": "m"}})", "missing field `api_key_ref`"},
      {R"({"llm": {"kind": "gemini", "api_key_ref": null, "model": "m"}})", "invalid type: null, expected a string"},
      {R"({"llm": {"model": "m"}})", "missing field `kind`"},
      {R"({"llm": {"kind": "disabled", "kind": "disabled"}})", "duplicate field `kind`"},
      {R"({"llm": {"kind": "anthropic", "model": "a", "model": "b", "api_key_ref": "k"}})", "duplicate field `model`"},
      {R"({"llm": {"kind": "Gemini"}})",
       "unknown variant `Gemini`, expected one of `disabled`, `bundled_qwen`, `local_gguf`, `openai_compatible`, "
       "`anthropic`, `gemini`"},
      {R"({"llm": {"kind": 1}})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"llm": {"kind": "local_gguf", "path": "/m.gguf", "template": "Qwen3"}})",
       "unknown variant `Qwen3`, expected one of `qwen3`, `llama3`, `mistral`, `gemma`"},
      {R"({"llm": {"kind": "local_gguf", "template": "qwen3"}})", "missing field `path`"},
      {R"({"llm": {"kind": "disabled", "model": "m", "model": "n"}})", "",
       [](const AppSettings& s) { EXPECT_EQ(s.llm.kind(), settings::LlmKind::disabled); }},
      {R"({"llm": {"kind": "openai_compatible", "base_url": "http://127.0.0.1:8080/v1", "model": "m"}})", "",
       [](const AppSettings& s) {
         // Which keys count depends on the kind. In the row above, disabled has no model field, so
         // a repeated model is ignored, while for anthropic the same repeat is an error. get_if
         // gives null when another kind was read, hence the ASSERT before c is used.
         auto* c = std::get_if<LlmConfig::OpenAiCompatible>(&s.llm.value);
         ASSERT_NE(c, nullptr);
         // The key reference is optional for this kind; for gemini its absence is refused.
         EXPECT_FALSE(c->api_key_ref);
         // An absent reference is written as an explicit null, not left out.
         EXPECT_NE(written(s).find("    \"model\": \"m\",\n    \"api_key_ref\": null\n  },"), std::string::npos);
       }},
      {R"({"llm": ["anthropic", "claude", "talvora:llm:anthropic"]})", "",
       [](const AppSettings& s) {
         // The entry may also be an array read by position: the kind comes first and the third
         // element lands in the key reference. Reordering the fields of a kind would change what
         // such a file means.
         auto* c = std::get_if<LlmConfig::Anthropic>(&s.llm.value);
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(c->api_key_ref.account, "talvora:llm:anthropic");
       }},
  };
  for (const auto& c : cases) {
    auto r = settings::read_app_settings(c.doc);
    // An empty error string is the switch between the two outcomes, so a row that expects a
    // refusal must give at least the start of its message.
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.doc << ": " << r.error();
      // An ASSERT inside a check leaves that lambda and not the test, so the loop goes on to the
      // next row. The ASSERTs in the loop itself end the whole test.
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r.has_value()) << c.doc;
      // Matching the start lets a row leave out the line and column where they are not the point.
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.doc << "\n  got: " << r.error() << "\n want: " << c.error;
    }
  }
}

TEST(AppSettingsFile, EveryRecordWrittenReadsBackTheSame) {
  AppSettings s;
  // The bytes c3 a9 are one UTF-8 letter. The writer must pass them through unescaped, which the
  // text search further down checks.
  s.llm.value = LlmConfig::LocalGguf{"/models/\xc3\xa9t\xc3\xa9.gguf", settings::ChatTemplate::mistral};
  s.analyze.remote_consent = {{"openai_compatible", true}, {"gemini", false}};
  // Needs enough digits to come back as the same float: cut to 0.123457 it would be a different
  // one, and the equality below would fail.
  s.analyze.min_speaker_confidence = 0.123456789f;
  // With OTHER gone, 10 categories remain. A reader that topped the list up from the defaults
  // would break the equality.
  s.pii.categories.pop_back();
  s.meeting_snoozed_apps = {"Teams", "zoom"};
  s.mic_device = "Mic \"2\"";
  s.assistant_access.edit_profile = settings::EditProfile::clean;
  s.assistant_access.follow_up_command = "notify-send 'done'\t\x01";
  s.tray_hint_shown = true;
  std::string text = written(s);
  auto back = settings::read_app_settings(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
  // Equality after reading cannot see layout, so the text is searched too: kind comes before the
  // fields of its variant, indented by four spaces.
  EXPECT_NE(text.find("\"kind\": \"local_gguf\",\n    \"path\": \"/models/\xc3\xa9t\xc3\xa9.gguf\",\n    \"template\": \"mistral\""),
            std::string::npos);
  EXPECT_NE(text.find(R"("follow_up_command": "notify-send 'done'\t\u0001")"), std::string::npos);
  EXPECT_NE(text.find(R"("mic_device": "Mic \"2\"")"), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  const std::vector<LlmConfig> llms = {
      {LlmConfig::Disabled{}},
      {LlmConfig::OpenAiCompatible{"http://h/v1", "m", settings::KeyringRef{"acct"}}},
      {LlmConfig::Gemini{"g", settings::KeyringRef{"k"}}},
  };
  for (const auto& llm : llms) {
    AppSettings t;
    // Replaces the default bundled_qwen entry and leaves the rest at its defaults, so a mismatch
    // points at the language-model entry.
    t.llm = llm;
    EXPECT_EQ(settings::read_app_settings(written(t)).value(), t) << llm.kind_name();
  }
}

TEST(AppSettingsFile, ALocalModelPathThatIsNotUtf8CannotBeWritten) {
  AppSettings s;
  // The byte ff cannot occur in valid UTF-8, so the path has no JSON string form. Writing reports
  // that as an error instead of replacing the byte and storing a path to some other file.
  s.llm.value = LlmConfig::LocalGguf{"/models/\xff.gguf", settings::ChatTemplate::qwen3};
  EXPECT_EQ(settings::write_app_settings(s).error(), "path contains invalid UTF-8 characters");
}

}  // namespace
