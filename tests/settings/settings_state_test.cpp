// Boot load, first-start seeding, the setter pattern and atomic saving.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/fake/fake_system_probe.hpp"
#include "settings/setters.hpp"
#include "settings/settings_state.hpp"
#include "support/test_support.hpp"
#include "util/fs.hpp"

namespace settings = talvora_offline_lib::settings;
namespace fs = std::filesystem;
using settings::AppSettings;
using settings::LoadOutcome;
using settings::SettingsState;
using talvora_offline_lib::platform::FakeSystemProbe;
using talvora_test::read_file;
using talvora_test::TempDir;
using talvora_test::write_file;

namespace {

// The ull suffix makes the shifts and the products built from them 64 bits wide: 500 * kGiB is
// 536870912000, far past what 32 bits hold.
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;

// Sorted because directory_iterator gives entries in no set order. Every entry is listed, so
// comparing the result with just "settings.json" also proves that no temporary file was left
// behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Parses the file afresh on each call and never looks at a SettingsState, so comparing the result
// with state->read() shows that disk and memory agree.
AppSettings file_settings(const fs::path& dir) { return settings::read_app_settings(read_file(dir / "settings.json")).value(); }

// A probe on which a first start keeps both defaults.
FakeSystemProbe modest_machine() {
  // Both amounts lie below the points where seeding switches, 10 GiB of disk and 7168 MiB of
  // memory. Video is supported here, so it is the disk alone that keeps the format at audio. Tests
  // that use this probe can therefore count on AppSettings{} plus their own changes.
  FakeSystemProbe p;
  p.video_supported = true;
  p.free_disk = 5 * kGiB;
  p.total_memory = 4 * kGiB;
  return p;
}

// Loading has no failure path: it returns usable settings together with an outcome that says where
// they came from. Whatever is wrong with the file, the settings fall back to the defaults.
TEST(SettingsLoad, NeverFailsAndLeavesAnUnparsableFileAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    LoadOutcome outcome;
    // The default is true, so only the "valid" row expects false, which proves that its value
    // really came from the file.
    bool auto_embed;
  };
  // "wrong type" is well-formed JSON whose value does not fit the field, and it counts as
  // unparsable just like broken syntax. A folder in the file's place is unreadable, while an
  // absent parent folder is simply missing.
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, LoadOutcome::missing, true},
      {"valid", [](const fs::path& d) { write_file(d / "settings.json", R"({"auto_embed": false})"); }, LoadOutcome::loaded,
       false},
      {"invalid json", [](const fs::path& d) { write_file(d / "settings.json", R"({"auto_embed": fals)"); },
       LoadOutcome::unparsable, true},
      {"wrong type", [](const fs::path& d) { write_file(d / "settings.json", R"({"auto_embed": "no"})"); },
       LoadOutcome::unparsable, true},
      {"a folder", [](const fs::path& d) { fs::create_directory(d / "settings.json"); }, LoadOutcome::unreadable, true},
      {"no folder", [](const fs::path& d) { fs::remove(d); }, LoadOutcome::missing, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto folder = dir / "data";
    fs::create_directory(folder);
    c.setup(folder);
    // Stays empty when there is no regular file to read, and the comparison at the end of the loop
    // is then skipped.
    std::string before = fs::is_regular_file(folder / "settings.json") ? read_file(folder / "settings.json") : "";
    auto loaded = settings::load_settings_file(folder);
    EXPECT_EQ(loaded.outcome, c.outcome) << c.name;
    EXPECT_EQ(loaded.settings.auto_embed, c.auto_embed) << c.name;
    // The boot loader gives the settings without the outcome and must agree with the detailed
    // loader in each case.
    EXPECT_EQ(settings::load_boot_settings(folder), loaded.settings) << c.name;
    if (!before.empty()) {
      EXPECT_EQ(read_file(folder / "settings.json"), before) << c.name;
    }
  }
}

// The two choices are independent: the recording format follows video support and free disk, the
// speech engine follows memory alone.
TEST(SettingsSeeding, FirstStartChoosesFromTheMachine) {
  struct Case {
    bool video;
    std::uint64_t free_disk;
    std::uint64_t memory;
    const char* format;
    const char* engine;
  };
  // The limits are inclusive: exactly 10 GiB gives video and exactly 7168 MiB gives parakeet,
  // while one byte less gives audio or whisper. In the last row 500 GiB of disk cannot make up for
  // missing video support.
  const Case cases[] = {
      {true, 5 * kGiB, 4 * kGiB, "audio", "whisper"},
      {true, 10 * kGiB, 7168 * kMiB, "video", "parakeet"},
      {true, 10 * kGiB - 1, 7168 * kMiB, "audio", "parakeet"},
      {true, 10 * kGiB, 7168 * kMiB - 1, "video", "whisper"},  // 7167 MiB in whole MiB
      {false, 500 * kGiB, 64 * kGiB, "audio", "parakeet"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto folder = dir / "com.talvora.offline";  // created by the save
    FakeSystemProbe probe;
    probe.video_supported = c.video;
    probe.free_disk = c.free_disk;
    probe.total_memory = c.memory;
    auto state = SettingsState::boot(folder, probe);
    AppSettings s = state->read();
    EXPECT_EQ(s.meeting_recording_format, c.format) << c.free_disk << " " << c.memory;
    EXPECT_EQ(s.asr_engine, c.engine) << c.free_disk << " " << c.memory;
    // The choice is saved during boot itself, so the next start finds a file and does not choose
    // again.
    EXPECT_EQ(file_settings(folder), s);
    // Holds for the first row only, where the file must match the serialiser's output byte for
    // byte.
    if (s == AppSettings{}) {
      EXPECT_EQ(read_file(folder / "settings.json"), settings::write_app_settings(s).value());
    }
    // Folder and file belong to the owner alone, modes 0700 and 0600. Masking with perms::all
    // leaves the set-id and sticky bits out of the comparison.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder / "settings.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

// What rules out seeding is that a file is there, not that it is valid. Seeding on this machine
// would show as video and parakeet, so audio and whisper prove that it did not run.
TEST(SettingsSeeding, AnExistingRegularFileIsNotSeeded) {
  FakeSystemProbe big;  // would choose video and parakeet
  big.video_supported = true;
  big.free_disk = 100 * kGiB;
  big.total_memory = 32 * kGiB;
  // One file that sets another key, one that does not parse and one that sets nothing: each lacks
  // a format and an engine, and none of them may be filled in from the machine.
  for (const char* content : {R"({"auto_embed": false})", "not json", "{}"}) {
    // A symbolic link that leads to a regular file counts as an existing file too.
    for (bool via_link : {false, true}) {
      TempDir dir;
      auto target = via_link ? dir / "elsewhere.json" : dir / "settings.json";
      write_file(target, content);
      if (via_link) fs::create_symlink(target, dir / "settings.json");
      auto state = SettingsState::boot(dir.path(), big);
      EXPECT_EQ(state->read().meeting_recording_format, "audio") << content;
      EXPECT_EQ(state->read().asr_engine, "whisper") << content;
      // Reads through the link where there is one, so this also shows that the target kept its
      // content.
      EXPECT_EQ(read_file(dir / "settings.json"), content);
    }
  }
}

// Boot still returns a working state when its own save cannot succeed, with the seeded values held
// in memory only.
TEST(SettingsSave, SettingsFileBeingAFolder) {
  TempDir dir;
  fs::create_directory(dir / "settings.json");
  FakeSystemProbe probe;  // video-capable: the seeding changes the record in memory
  auto state = SettingsState::boot(dir.path(), probe);
  AppSettings seeded = state->read();
  EXPECT_EQ(seeded.meeting_recording_format, "video");

  auto r = settings::set_auto_embed(*state, false);
  ASSERT_FALSE(r.has_value());
  // The message names both paths because a save writes the temporary file first and then renames
  // it over settings.json. The rename is the step that fails on a folder.
  EXPECT_EQ(r.error(), "rename " + (dir / "settings.json.tmp").string() + " -> " + (dir / "settings.json").string() +
                           ": Is a directory");
  // The change holds in memory, with the save's message as its warning.
  AppSettings expected = seeded;
  expected.auto_embed = false;
  EXPECT_EQ(state->read(), expected);
  // A failed rename also cleans up the temporary file it was about to publish.
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
}

TEST(SettingsSave, AnInterruptedSaveKeepsTheFileAndTheChangeInMemory) {
  using talvora_offline_lib::util::fs_testing::WriteStep;
  TempDir dir;
  auto probe = modest_machine();
  auto state = SettingsState::boot(dir.path(), probe);
  // One good save first, so that the file holds a known change which the failing saves below must
  // not disturb.
  ASSERT_TRUE(settings::set_auto_embed(*state, false).has_value());
  std::string saved = read_file(dir / "settings.json");

  // Breaks the save at each of its three steps in turn. The outcome has to be the same whether the
  // temporary file was never written, not flushed or not renamed.
  for (auto step : {WriteStep::write, WriteStep::sync, WriteStep::rename}) {
    // Arms a single failure that the next save uses up, so it has to be set again on each pass,
    // and the save after the loop needs no reset.
    talvora_offline_lib::util::fs_testing::fail_next_write(step, ENOSPC);
    auto r = settings::set_meeting_detection(*state, false);
    ASSERT_FALSE(r.has_value());
    // Only the ending is compared here, since the start of the message depends on the step that
    // failed. The full text for the write step is checked after the loop.
    EXPECT_TRUE(r.error().ends_with(": No space left on device")) << r.error();
    EXPECT_EQ(read_file(dir / "settings.json"), saved);
    EXPECT_FALSE(state->read().meeting_detection) << "the change stays in memory";
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  }
  talvora_offline_lib::util::fs_testing::fail_next_write(WriteStep::write, ENOSPC);
  EXPECT_EQ(settings::set_meeting_detection(*state, false).error(),
            "write " + (dir / "settings.json.tmp").string() + ": No space left on device");

  // The next successful save writes the whole record, the change whose save failed included.
  ASSERT_TRUE(settings::set_auto_update_enabled(*state, true).has_value());
  // Three changes come together in one file: auto_embed from the save before the loop,
  // meeting_detection from the failed ones and auto_update_enabled from the last.
  AppSettings after = file_settings(dir.path());
  EXPECT_FALSE(after.meeting_detection);
  EXPECT_TRUE(after.auto_update_enabled);
  EXPECT_FALSE(after.auto_embed);
  EXPECT_EQ(after, state->read());
}

TEST(SettingsSave, ALeftoverTemporaryFileIsReused) {
  TempDir dir;
  auto probe = modest_machine();
  auto state = SettingsState::boot(dir.path(), probe);
  // Written after boot, because boot itself clears such a file away. If the save overwrote only
  // the start of these 50000 bytes, a tail of # would follow the JSON and file_settings could not
  // parse it.
  write_file(dir / "settings.json.tmp", std::string(50000, '#'));
  ASSERT_TRUE(settings::set_mic_device(*state, "USB Mic").has_value());
  EXPECT_EQ(file_settings(dir.path()).mic_device, "USB Mic");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

// The unfinished file is thrown away, not taken over: settings.json keeps its earlier bytes even
// though the leftover is newer.
TEST(SettingsSave, ALeftoverTemporaryFileIsRemovedAtStart) {
  TempDir dir;
  auto probe = modest_machine();
  { auto first = SettingsState::boot(dir.path(), probe); }
  const std::string saved = read_file(dir / "settings.json");
  write_file(dir / "settings.json.tmp", "{\"auto_embed\": fal");  // a save killed mid-write
  auto state = SettingsState::boot(dir.path(), probe);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(read_file(dir / "settings.json"), saved);
}

// A regular file stands where the parent folder should be, so no folder can be made below it.
TEST(SettingsSave, AFolderThatCannotBeCreated) {
  TempDir dir;
  write_file(dir / "plain", "x");
  auto folder = dir / "plain" / "data";
  // Built directly and not through boot, so nothing is loaded, seeded or saved before the setter
  // runs.
  SettingsState state(AppSettings{}, folder);
  auto r = settings::set_auto_embed(state, false);
  ASSERT_FALSE(r.has_value());
  // Compares only the part before the system's own error text.
  EXPECT_TRUE(r.error().starts_with("create settings dir " + folder.string() + ": ")) << r.error();
  EXPECT_FALSE(state.read().auto_embed) << "the change lives in memory only";
}

// Settings that were there but could not be parsed, or not read at all (a file the process may not
// read, an I/O error), are the user's: loading leaves them alone, and the first save moves them
// aside, unchanged, before it writes the defaults plus its change.
TEST(SettingsSave, AStoredFileThatWasNotReadIsKeptAsideBeforeTheFirstSave) {
  struct Case {
    const char* name;
    int read_error;  // 0: the file reads but does not parse
    LoadOutcome problem;
  };
  const Case cases[] = {{"unparsable", 0, LoadOutcome::unparsable}, {"unreadable", EIO, LoadOutcome::unreadable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The unreadable row holds valid settings, so getting defaults there can only come from the
    // failed read. The other row has a comment and a trailing comma, neither of which JSON allows.
    const std::string users = c.read_error ? R"({"auto_embed": false, "mic_device": "USB Mic"})"
                                           : "{\"auto_embed\": false, // my note\n}";
    write_file(dir / "settings.json", users);
    auto probe = modest_machine();
    // Armed right before boot so that boot's read of settings.json meets the error. The read_file
    // checks further down see the real content again.
    if (c.read_error) talvora_offline_lib::util::fs_testing::fail_next_read(c.read_error);
    auto state = SettingsState::boot(dir.path(), probe);
    EXPECT_EQ(state->load_problem(), c.problem);
    EXPECT_EQ(state->read(), AppSettings{});
    EXPECT_EQ(read_file(dir / "settings.json"), users);  // loading leaves it alone
    std::vector<fs::path> announced;
    // Registering after boot is early enough, because the file is moved by the first save and not
    // by the load.
    state->on_kept_aside([&](const fs::path& aside) { announced.push_back(aside); });

    ASSERT_TRUE(settings::set_asr_engine(*state, "parakeet").has_value());
    auto names = names_in(dir.path());
    // The list is sorted and "settings.json" is a prefix of the other name, so the live file comes
    // first and the one kept aside second.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "settings.json");
    ASSERT_TRUE(names[1].starts_with("settings.json.bad-")) << names[1];
    // "settings.json.bad-" is 18 characters long, so this leaves what follows the dash.
    const std::string stamp = names[1].substr(18);
    // The lambda takes unsigned char because isdigit is undefined for negative values, which a
    // plain char may hold.
    EXPECT_TRUE(!stamp.empty() && std::all_of(stamp.begin(), stamp.end(), [](unsigned char c) { return std::isdigit(c); }))
        << names[1];  // a count of milliseconds
    EXPECT_EQ(read_file(dir / names[1]), users);
    EXPECT_EQ(announced, std::vector<fs::path>{dir / names[1]});
    // Defaults plus the one change: nothing from the user's file, such as its mic_device, is
    // merged into the new one.
    AppSettings expected;
    expected.asr_engine = "parakeet";
    EXPECT_EQ(file_settings(dir.path()), expected);

    // Only once: later saves replace a file this program wrote.
    ASSERT_TRUE(settings::set_auto_embed(*state, false).has_value());
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
    EXPECT_EQ(announced.size(), 1u);
  }
}

// Setters with a fixed set of values refuse an unknown one, while the paragraph style is mapped to
// a known value instead.
TEST(SettingsSetters, RefuseOrNormaliseBeforeSaving) {
  TempDir dir;
  auto probe = modest_machine();
  auto state = SettingsState::boot(dir.path(), probe);
  const std::string initial = read_file(dir / "settings.json");

  struct Refusal {
    std::function<talvora_offline_lib::Status()> call;
    std::string error;
  };
  const Refusal refusals[] = {
      {[&] { return settings::set_asr_engine(*state, "parakeet-ultra"); }, "unknown speech engine parakeet-ultra"},
      {[&] { return settings::set_meeting_recording_format(*state, "mov"); }, "unknown meeting_recording_format: mov"},
      {[&] { return settings::set_redact_export_defaults(*state, "blur", "_x"); },
       "unknown marker_style blur (expected black_box or labeled_bracket)"},
  };
  for (const auto& r : refusals) EXPECT_EQ(r.call().error(), r.error);
  // Memory equals the file, and the next line shows the file unchanged, so together they prove
  // that a refusal alters neither.
  EXPECT_EQ(state->read(), file_settings(dir.path()));
  EXPECT_EQ(read_file(dir / "settings.json"), initial);

  // Matching is exact and case-sensitive: "Speaker" is not "speaker" and ends as balanced, as do
  // an unknown and an empty style.
  const std::pair<const char*, const char*> styles[] = {
      {"sentence", "sentence"}, {"speaker", "speaker"}, {"subtitle", "balanced"}, {"Speaker", "balanced"}, {"", "balanced"}};
  for (auto [given, stored] : styles) {
    ASSERT_TRUE(settings::set_default_paragraph_style(*state, given).has_value());
    EXPECT_EQ(file_settings(dir.path()).default_paragraph_style, stored) << given;
  }

  ASSERT_TRUE(settings::set_redact_export_defaults(*state, "labeled_bracket", " (copy)").has_value());
  ASSERT_TRUE(settings::set_meeting_recording_format(*state, "video").has_value());
  ASSERT_TRUE(settings::set_remote_consent(*state, "gemini", true).has_value());
  // Withdrawing consent overwrites the entry with false and does not erase it, as the map compared
  // below shows.
  ASSERT_TRUE(settings::set_remote_consent(*state, "gemini", false).has_value());
  ASSERT_TRUE(settings::set_analyze_settings(*state, {true, true, false, false, true}).has_value());
  // A single read after five saves shows that each save carried the earlier changes along.
  AppSettings s = file_settings(dir.path());
  EXPECT_EQ(s.redact_export_default_marker, "labeled_bracket");
  EXPECT_EQ(s.redact_export_default_suffix, " (copy)");
  EXPECT_EQ(s.meeting_recording_format, "video");
  EXPECT_EQ(s.analyze.remote_consent, (settings::RemoteConsent{{"gemini", false}}));
  EXPECT_TRUE(s.analyze.auto_short_jobs);
  EXPECT_FALSE(s.analyze.vocab_extraction);
  EXPECT_TRUE(s.analyze.auto_add_corrections_to_vocab);
  EXPECT_EQ(s.analyze.min_vocab_confidence, 0.5f);  // the switches leave the thresholds alone
  EXPECT_EQ(s, state->read());
}

// Free text is held to a length before it is stored; the file and the record stay as they were.
TEST(SettingsSetters, RefuseOverlongFreeText) {
  TempDir dir;
  auto probe = modest_machine();
  auto state = SettingsState::boot(dir.path(), probe);
  const std::string initial = read_file(dir / "settings.json");
  // 1 << 20 is 1048576 bytes, the length quoted in the messages below. The model path has the 8
  // bytes of "/models/" in front, which makes 1048584.
  const std::string huge(1 << 20, 'x');
  settings::LlmConfig gguf;
  gguf.value = settings::LlmConfig::LocalGguf{.path = "/models/" + huge};
  settings::LlmConfig remote;
  remote.value = settings::LlmConfig::OpenAiCompatible{.base_url = "http://127.0.0.1:8080", .model = huge};
  struct Refusal {
    std::function<talvora_offline_lib::Status()> call;
    std::string error;
  };
  const Refusal refusals[] = {
      {[&]() -> talvora_offline_lib::Status {
         // This setter answers with the new list and not a plain Status, so the lambda passes on
         // only its error to fit the table.
         auto listed = settings::set_meeting_snoozed_app(*state, huge, true);
         if (!listed) return talvora_offline_lib::err(listed.error());
         return {};
       },
       "app label is too long (1048576 bytes, at most 256)"},
      {[&] { return settings::set_llm_config(*state, gguf); }, "model path is too long (1048584 bytes, at most 4096)"},
      {[&] { return settings::set_llm_config(*state, remote); }, "model is too long (1048576 bytes, at most 256)"},
  };
  for (const auto& r : refusals) EXPECT_EQ(r.call().error(), r.error);
  EXPECT_EQ(read_file(dir / "settings.json"), initial);
  EXPECT_EQ(state->read(), file_settings(dir.path()));
}

// Labels are compared byte by byte: "Zoom" and "zoom" are two different apps, and capitals sort
// before small letters.
TEST(SettingsSetters, SnoozedAppsStayUniqueAndSortedByBytes) {
  struct Step {
    const char* label;
    bool snoozed;
    std::vector<std::string> after;
  };
  // Starts unsorted and with "zoom" twice, so the first step shows that a call also tidies a list
  // it did not build itself.
  std::vector<std::string> apps = {"zoom", "Zoom", "zoom"};
  // Each step works on the list the step before it left, so their order matters. Removing a label
  // that is not there changes nothing.
  const Step steps[] = {
      {"zoom", true, {"Zoom", "zoom"}},
      {"meet", true, {"Zoom", "meet", "zoom"}},
      {"Teams", true, {"Teams", "Zoom", "meet", "zoom"}},
      {"zoom", false, {"Teams", "Zoom", "meet"}},
      {"absent", false, {"Teams", "Zoom", "meet"}},
  };
  for (const auto& s : steps) {
    settings::apply_snoozed_app(apps, s.label, s.snoozed);
    EXPECT_EQ(apps, s.after) << s.label;
  }

  TempDir dir;
  auto probe = modest_machine();
  auto state = SettingsState::boot(dir.path(), probe);
  ASSERT_TRUE(settings::set_meeting_snoozed_app(*state, "zoom", true).has_value());
  auto list = settings::set_meeting_snoozed_app(*state, "Slack", true);
  ASSERT_TRUE(list.has_value());
  // The setter returns the list as it is after the change, already in order, although "Slack" was
  // added last.
  EXPECT_EQ(*list, (std::vector<std::string>{"Slack", "zoom"}));
  EXPECT_EQ(file_settings(dir.path()).meeting_snoozed_apps, *list);
}

// Each setter changes one part of the record but saves all of it. If reading, changing and saving
// could interleave between threads, one save would write back an old copy and lose the other
// thread's entry.
TEST(SettingsState, ConcurrentSettersOnDifferentKeysAllSurvive) {
  TempDir dir;
  auto probe = modest_machine();
  auto state = SettingsState::boot(dir.path(), probe);
  constexpr int kEach = 40;
  std::thread a([&] {
    // Gives 40 different labels, app00 to app39, so the size check at the end notices any lost
    // update. An ASSERT in here leaves only this thread's lambda.
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(settings::set_meeting_snoozed_app(*state, fmt::format("app{:02}", i), true).has_value());
  });
  std::thread b([&] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(settings::set_remote_consent(*state, fmt::format("p{}", i), i % 2 == 0).has_value());
  });
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      AppSettings copy = state->read();
      // A reader sees whole records: the snoozed list is always sorted.
      EXPECT_TRUE(std::is_sorted(copy.meeting_snoozed_apps.begin(), copy.meeting_snoozed_apps.end()));
    }
  });
  a.join();
  b.join();
  reader.join();
  AppSettings mem = state->read();
  EXPECT_EQ(mem.meeting_snoozed_apps.size(), static_cast<std::size_t>(kEach));
  EXPECT_EQ(mem.analyze.remote_consent.size(), static_cast<std::size_t>(kEach));
  // The order of saves must match the order of changes too, or an older record could land on disk
  // last and differ from memory.
  EXPECT_EQ(file_settings(dir.path()), mem);
}

TEST(SettingsState, ReadersGetIndependentCopies) {
  SettingsState state(AppSettings{}, "/nonexistent");
  AppSettings copy = state.read();
  // Changes a nested container as well as a top-level list, so a copy that shared either with the
  // state would be noticed.
  copy.pii.categories.clear();
  copy.meeting_snoozed_apps.push_back("x");
  EXPECT_EQ(state.read(), AppSettings{});
  // A change function that refuses aborts the update before anything is saved.
  auto r = state.update([](AppSettings& s) -> talvora_offline_lib::Status {
    // The change is made before the refusal on purpose: auto_embed must still be true afterwards,
    // so a refused edit never reaches the stored record.
    s.auto_embed = false;
    return talvora_offline_lib::err("refused");
  });
  EXPECT_EQ(r.error(), "refused");
  EXPECT_TRUE(state.read().auto_embed);
}

}  // namespace
