// The host's rules for pages: host calls from foreign pages, and where navigations go.
#include <gtest/gtest.h>

#include <string>

#include "desktop/page_rules.hpp"

namespace {

using namespace talvora_offline_lib::desktop;

TEST(PageRules, HostCallsOnlyFromOurPages) {
  struct Case {
    const char* page;
    const char* command;
    const char* window;
    bool allowed;
  };
  const Case cases[] = {
      {"talvora://app/index.html", "plugin:dialog|open", "main", true},
      {"talvora://app/?view=dictation-widget", "plugin:window|start_dragging", "dictation-widget", true},
      // Not on the access list, or not one of our windows: refused even from our page.
      {"talvora://app/index.html", "plugin:shell|open", "main", false},
      {"talvora://app/index.html", "plugin:dialog|open", "other", false},
      // Foreign pages make no host call, however allowed it would be from ours.
      {"about:blank", "plugin:dialog|open", "main", false},
      {"https://example.org/", "plugin:opener|open_url", "main", false},
      {"talvora://app", "plugin:dialog|open", "main", false},
      {"talvora://application/index.html", "plugin:dialog|open", "main", false},
      {"talvora://app.example.org/", "plugin:dialog|open", "main", false},
      {"", "plugin:dialog|open", "main", false},
      // The application's commands are not host calls.
      {"about:blank", "list_jobs", "main", true},
  };
  for (const Case& c : cases) {
    const auto result = check_page_call(c.page, c.command, c.window);
    EXPECT_EQ(result.has_value(), c.allowed) << c.page << " " << c.command << " " << c.window;
    if (!result) {
      EXPECT_EQ(result.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(PageRules, ExternalAddressesOpenOnlyOnAUserGesture) {
  struct Case {
    const char* uri;
    bool new_window;
    bool user_gesture;
    NavigationAction expected;
  };
  const Case cases[] = {
      {"talvora://app/index.html", false, false, NavigationAction::allow},
      {"talvora://app", false, false, NavigationAction::allow},
      {"about:blank", false, false, NavigationAction::allow},
      // A new window is never opened, not even for our own page.
      {"talvora://app/index.html", true, true, NavigationAction::refuse},
      {"https://example.org/help", false, true, NavigationAction::open_externally},
      {"https://example.org/help", true, true, NavigationAction::open_externally},
      {"mailto:support@example.org", false, true, NavigationAction::open_externally},
      {"tel:+4912345", true, true, NavigationAction::open_externally},
      // The page's own initiative (a script, a redirect) opens nothing.
      {"https://example.org/help", false, false, NavigationAction::refuse},
      {"http://example.org/", true, false, NavigationAction::refuse},
      {"mailto:support@example.org", false, false, NavigationAction::refuse},
      // Other schemes go nowhere, gesture or not.
      {"file:///etc/passwd", false, true, NavigationAction::refuse},
      {"javascript:alert(1)", false, true, NavigationAction::refuse},
      {"talvora-media://localhost/tmp/a.wav", false, true, NavigationAction::refuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_navigation(c.uri, c.new_window, c.user_gesture), c.expected)
        << c.uri << " new_window=" << c.new_window << " gesture=" << c.user_gesture;
  }
}

}  // namespace
