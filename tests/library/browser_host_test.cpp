// The browser extension's host manifests and launchers, in a temporary HOME.
#include <gtest/gtest.h>
#include "test_paths.h"

#include <cstdlib>

#include "library/browser_host.hpp"
#include "library_test_util.hpp"
#include "support/dispatched_answers.hpp"
#include "support/forked.hpp"
#include "support/stopped_mount.hpp"

namespace library_test {
namespace {

namespace fs = std::filesystem;
namespace library = talvora_offline_lib::library;

// Drives the extension-host commands against a temporary home, then compares the files they leave,
// their answers and their error texts. The fixture turns the three commands into short helpers;
// the tests install or plant files and then look both through the query command and straight at
// the disk. HOME is read when a command runs, so a test can change or unset it after the
// application has started. The last test leaves the command layer out: it installs through the
// library function and runs the launcher as a child process.
const std::string kChromeId = "abcdefghijklmnopabcdefghijklmnop";
const std::string kFirefoxId = "meeting-detect@talvora.example";

class BrowserHost : public LibraryApp {
 protected:
  // Gives the manifest's path as the command answers it. An answer that is not a string becomes an
  // empty string, so a caller comparing paths or testing for empty still notices.
  std::string install(const std::string& browser, const std::string& id) {
    const Json r = ok("install_browser_extension_host", {{"browser", browser}, {"extensionId", id}});
    return r.is_string() ? r.get<std::string>() : std::string();
  }
  // Compares with a real JSON true, so null, a number or a string counts as not installed.
  bool installed(const std::string& browser) {
    return ok("browser_extension_host_installed", {{"browser", browser}}) == Json(true);
  }
  // Success answers null. A failed call becomes the string "failed", which keeps the two apart
  // when a test compares with null.
  Json uninstall(const std::string& browser) {
    return call("uninstall_browser_extension_host", {{"browser", browser}}).value_or("failed");
  }
};

// The order of the keys is part of the result: callers compare with a list that is not
// alphabetical, so it matches only while Json keeps the order of the text it read.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// The mask drops the file type but keeps the set-id and sticky bits, so a comparison with 0644
// also fails if one of those is set.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

TEST_F(BrowserHost, InstallWritesManifestAndLauncherWhereEachBrowserLooks) {
  // The folders are relative to the home folder. Four browsers share one id form; Firefox has its
  // own folder layout and its own id form.
  const struct {
    std::string browser;
    std::string dir;
    std::string id;
  } cases[] = {
      {"chrome", ".config/google-chrome/NativeMessagingHosts", kChromeId},
      {"chromium", ".config/chromium/NativeMessagingHosts", kChromeId},
      {"edge", ".config/microsoft-edge/NativeMessagingHosts", kChromeId},
      {"brave", ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts", kChromeId},
      {"firefox", ".mozilla/native-messaging-hosts", kFirefoxId},
  };
  // The commands run inside this test process, so the launcher has to name the test binary itself.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.browser);
    // Each browser has its own folder, so the installs of earlier rounds must not show up here:
    // chromium is still absent after chrome was installed.
    EXPECT_FALSE(installed(c.browser));
    const fs::path dir = home() / c.dir;
    const fs::path manifest = dir / "com.talvora.morvane.json";
    const fs::path launcher = dir / "com.talvora.morvane.sh";
    EXPECT_EQ(install(c.browser, c.id), manifest.string());
    EXPECT_TRUE(installed(c.browser));

    const Json m = Json::parse(talvora_test::read_file(manifest));
    // The Chrome family names its callers by origin, Firefox by the bare extension id, and each
    // must find only its own key.
    const std::string list = c.browser == "firefox" ? "allowed_extensions" : "allowed_origins";
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"name", "description", "path", "type", list}));
    EXPECT_EQ(m["name"], "com.talvora.morvane");
    EXPECT_EQ(m["description"], "Talvora Morvane meeting-detect native host");
    EXPECT_EQ(m["path"], launcher.string());
    EXPECT_EQ(m["type"], "stdio");
    EXPECT_EQ(m[list], Json::array({c.browser == "firefox" ? c.id : "chrome-extension://" + c.id + "/"}));
    EXPECT_EQ(mode_of(manifest), fs::perms(0644));

    // The browser starts the path in the manifest directly, so the script needs its execute bits;
    // the manifest is only read.
    EXPECT_EQ(mode_of(launcher), fs::perms(0755));
    const std::string script = talvora_test::read_file(launcher);
    EXPECT_TRUE(script.starts_with("#!/bin/sh\n"));
    // With exec the program takes the shell's place and holds the browser's pipes itself. "$@"
    // hands on the browser's own arguments unsplit, after the two fixed ones.
    EXPECT_NE(script.find("exec '" + self.string() + "' --native-messaging-host " + c.browser + " \"$@\"\n"),
              std::string::npos)
        << script;
  }
}

TEST_F(BrowserHost, ManifestTextIsTwoSpacePrettyJson) {
  const std::string manifest = install("edge", kChromeId);
  const std::string launcher = (home() / ".config/microsoft-edge/NativeMessagingHosts/com.talvora.morvane.sh").string();
  // Compares the whole file, so key order, indentation and the missing final newline are all fixed
  // here.
  EXPECT_EQ(talvora_test::read_file(manifest),
            "{\n"
            "  \"name\": \"com.talvora.morvane\",\n"
            "  \"description\": \"Talvora Morvane meeting-detect native host\",\n"
            "  \"path\": \"" + launcher + "\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://" + kChromeId + "/\"\n"
            "  ]\n"
            "}");
}

TEST_F(BrowserHost, ReinstallReplacesAndUninstallRemovesBoth) {
  // The letter p is the last one allowed, so 32 of them make a valid id at the edge of the range,
  // different from the first one.
  const std::string other = std::string(32, 'p');
  install("chrome", kChromeId);
  const fs::path manifest = install("chrome", other);
  const std::string text = talvora_test::read_file(manifest);
  EXPECT_EQ(text.find(kChromeId), std::string::npos);
  EXPECT_NE(text.find(other), std::string::npos);
  // Written through temporary files: nothing else is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(manifest.parent_path()), fs::directory_iterator()), 2);

  EXPECT_EQ(uninstall("chrome"), Json(nullptr));
  EXPECT_FALSE(installed("chrome"));
  EXPECT_FALSE(fs::exists(manifest.parent_path() / "com.talvora.morvane.sh"));
  // The folder stays because other native hosts register in the same place.
  EXPECT_TRUE(fs::is_directory(manifest.parent_path()));
  EXPECT_EQ(uninstall("chrome"), Json(nullptr));  // nothing there: still fine
}

TEST_F(BrowserHost, CheckLooksOnlyAtTheManifestFile) {
  const fs::path dir = home() / ".mozilla/native-messaging-hosts";
  fs::create_directories(dir);
  talvora_test::write_file(dir / "com.talvora.morvane.json", "not json at all");
  EXPECT_TRUE(installed("firefox"));
  // No launcher was ever written here, so removal must also cope with finding just one of the two
  // files.
  EXPECT_EQ(uninstall("firefox"), Json(nullptr));
  EXPECT_FALSE(fs::exists(dir / "com.talvora.morvane.json"));

  // A folder in the manifest's place counts as installed and cannot be removed.
  fs::create_directories(dir / "com.talvora.morvane.json");
  EXPECT_TRUE(installed("firefox"));
  // The message is built from the step, the full path and the system's own text for unlinking a
  // folder.
  EXPECT_EQ(error("uninstall_browser_extension_host", {{"browser", "firefox"}}),
            "remove " + (dir / "com.talvora.morvane.json").string() + ": Is a directory");
}

// A home folder on a mount that stopped answering: each command ends with what stopped it, and its
// body with it, so that none still waits on the mount.
TEST_F(BrowserHost, AHomeThatDoesNotAnswerEndsEachCommandAndItsBody) {
  talvora_test::StoppedMount mount(dir_.path() / "mount");
  ASSERT_TRUE(mount.mounted());
  // HOME moves onto the mount while it still answers and before a command is started, so no
  // command body reads the environment during the change.
  env_.set("HOME", mount.file().parent_path().string());
  mount.stop();
  talvora_test::DispatchedAnswers answers;
  const std::vector<std::pair<std::string, Json>> calls = {
      {"install_browser_extension_host", {{"browser", "chrome"}, {"extensionId", kChromeId}}},
      {"browser_extension_host_installed", {{"browser", "firefox"}}},
      {"uninstall_browser_extension_host", {{"browser", "chromium"}}},
  };
  // All three are started before the first wait, so they hang on the mount at the same time. The
  // command name doubles as the key of its answer, which works because each is called once.
  for (const auto& [name, payload] : calls) answers.invoke(state(), name, name, payload);
  for (const auto& [name, payload] : calls) {
    SCOPED_TRACE(name);
    const auto answer = answers.wait(name);
    ASSERT_TRUE(answer.has_value());
    // Two layers: the optional tells whether an answer came at all, the value inside it whether
    // that answer is an error.
    ASSERT_FALSE(answer->has_value());
    EXPECT_NE(talvora_test::error_text(answer->error()).find(": no answer within 5 s"), std::string::npos)
        << talvora_test::error_text(answer->error());
  }
  // Must be checked before the mount resumes. Afterwards a body still stuck would finish by itself
  // and the count would drop to zero anyway.
  EXPECT_TRUE(talvora_test::eventually([&] { return state().commands->in_flight() == 0; }))
      << state().commands->in_flight() << " bodies still wait on the mount";
  mount.resume();
}

TEST_F(BrowserHost, BrowsersWithoutAFolderHereAndUnknownNames) {
  // These two are known names without a folder on this system: asking and removing give the
  // ordinary answers for "not there", and only installing is an error.
  for (const std::string browser : {"arc", "safari"}) {
    const std::string display = browser == "arc" ? "Arc" : "Safari";
    EXPECT_FALSE(installed(browser));
    EXPECT_EQ(uninstall(browser), Json(nullptr));
    EXPECT_EQ(error("install_browser_extension_host", {{"browser", browser}, {"extensionId", kChromeId}}),
              "native messaging not supported for " + display + " on this OS");
  }
  // Wrong case, an unknown name and a wrong type all fail while the argument is decoded, so the
  // error names the argument for every command.
  for (const Json& browser : {Json("Chrome"), Json("opera"), Json(3)}) {
    for (const char* command :
         {"install_browser_extension_host", "browser_extension_host_installed", "uninstall_browser_extension_host"}) {
      EXPECT_NE(error(command, {{"browser", browser}, {"extensionId", kChromeId}}).find("`browser`"), std::string::npos)
          << command << " " << browser.dump();
    }
  }
  EXPECT_NE(error("install_browser_extension_host", {{"browser", "chrome"}}).find("extensionId"), std::string::npos);
  // None of the refused installs may have created a folder on its way to the error.
  EXPECT_FALSE(fs::exists(home() / ".config"));
}

TEST_F(BrowserHost, RefusesIdsThatAreNotTheBrowsersOwnForm) {
  // Each row is wrong in its own way. The id with the quote is still 32 characters long, so only
  // the quote can be the reason; the braced one has 11 digits in its last group where a UUID has
  // 12.
  const struct {
    std::string browser;
    std::string id;
  } refused[] = {
      {"chrome", ""},
      {"chrome", "abcdefghijklmnop"},
      {"chrome", "abcdefghijklmnopabcdefghijklmnoq"},  // q is outside a-p
      {"brave", "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"},
      {"edge", " abcdefghijklmnopabcdefghijklmnop"},
      {"chromium", "abcdefghijklmnop\"bcdefghijklmnop"},
      {"firefox", "no-at-sign"},
      {"firefox", "name@"},
      {"firefox", "a\"b@example.com"},
      {"firefox", " name@example.com"},
      {"firefox", "{12345678-1234-1234-1234-12345678901}"},
      {"firefox", "$(touch x)@example.com"},
  };
  for (const auto& c : refused) {
    const std::string e = error("install_browser_extension_host", {{"browser", c.browser}, {"extensionId", c.id}});
    EXPECT_TRUE(e.starts_with("invalid extension id for ")) << c.browser << " " << c.id << ": " << e;
  }
  // The table covers both browser families, so both of their top folders have to be absent.
  EXPECT_FALSE(fs::exists(home() / ".config"));
  EXPECT_FALSE(fs::exists(home() / ".mozilla"));

  // Accepted Firefox forms: a braced UUID in mixed case, a name with nothing before the @, and one
  // with dots, digits and an underscore.
  for (const std::string id : {"{0B3C9F0E-5d1a-4c2b-9a7e-3f2d1c0b9a8e}", "@short-name", "first.last_1@sub.example.org"})
    EXPECT_FALSE(install("firefox", id).empty()) << id;
}

TEST_F(BrowserHost, WithoutHomeThereIsNoFolder) {
  env_.unset("HOME");
  // Without a home the query and the removal act as if nothing were installed; only installing
  // reports it.
  EXPECT_FALSE(installed("chrome"));
  EXPECT_EQ(uninstall("chrome"), Json(nullptr));
  EXPECT_EQ(error("install_browser_extension_host", {{"browser", "chrome"}, {"extensionId", kChromeId}}),
            "native messaging not supported for Chrome on this OS");
  env_.set("HOME", "relative/home");  // would write below the current folder
  EXPECT_EQ(error("install_browser_extension_host", {{"browser", "firefox"}, {"extensionId", kFirefoxId}}),
            "native messaging not supported for Firefox on this OS");
}

TEST_F(BrowserHost, FolderThatCannotBeCreated) {
  talvora_test::write_file(home() / ".config", "a file where a folder belongs");
  // The error names the whole folder that was wanted, not the part of the path that was in the
  // way.
  EXPECT_EQ(error("install_browser_extension_host", {{"browser", "chromium"}, {"extensionId", kChromeId}}),
            "create " + (home() / ".config/chromium/NativeMessagingHosts").string() + ": Not a directory");
}

// The launcher started the way a browser starts a host reaches the program's host mode: with no
// message at all it writes the browser's status file without a label and ends well.
TEST(BrowserHostLauncher, StartsTheHostModeWithTheBrowsersArguments) {
  talvora_test::TempDir dir;
  // A program path that needs quoting in a shell script.
  const fs::path odd = dir / "it's a $HOME `exe`";
  // A link gives the real program this awkward name. Inside single quotes the $ and the backticks
  // are harmless, but the apostrophe would end the quoting unless the launcher escapes it.
  fs::create_symlink(TALVORA_EXE, odd);
  // Chrome passes the caller's origin, Firefox the manifest's path and the extension id. MANIFEST
  // is a placeholder, since that path is known only after the install.
  const struct {
    talvora_offline_lib::app::Browser browser;
    std::string id;
    std::vector<std::string> browser_args;
  } cases[] = {
      {talvora_offline_lib::app::Browser::chrome, kChromeId, {"chrome-extension://" + kChromeId + "/"}},
      {talvora_offline_lib::app::Browser::firefox, kFirefoxId, {"MANIFEST", kFirefoxId}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(library::browser_display_name(c.browser)));
    auto manifest = library::install_browser_host(c.browser, c.id, {.home = dir.path(), .executable = odd});
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    // Takes the launcher from the manifest, as a browser does, so a wrong path there fails here
    // too.
    const std::string launcher = Json::parse(talvora_test::read_file(*manifest))["path"];
    std::vector<std::string> argv{launcher};
    for (const auto& a : c.browser_args) argv.push_back(a == "MANIFEST" ? manifest->string() : a);

    const auto data = dir / "data";
    // The data folder is redirected, so the child writes its status file inside the temporary
    // folder and not in the user's own.
    const auto child = talvora_test::run_program(launcher, argv, {{"XDG_DATA_HOME", data.string()}});
    EXPECT_EQ(child.exit_code(), 0) << child.out << child.err;
    // Standard output carries the messages to the browser, where a stray byte would be read as
    // part of a message's length.
    EXPECT_TRUE(child.out.empty()) << child.out;
    const auto status = data / "com.talvora.offline" /
                        ("meeting-extension-" + std::string(talvora_offline_lib::app::browser_word(c.browser)) + ".json");
    EXPECT_EQ(Json::parse(talvora_test::read_file(status))["label"], nullptr);
  }
}

}  // namespace
}  // namespace library_test
