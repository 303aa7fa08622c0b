// Driving the main window from a WebDriver client (WebKitWebDriver), for end-to-end tests of the
// real window. Off unless TALVORA_AUTOMATION=1 is in the environment at start: the web context then
// accepts an automation session, and the session's browsing context is the main window's view
// (created as controlled by automation) rather than a new one.
#include <cstdlib>
#include <cstring>

#include "desktop/host_internal.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::desktop {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::desktop";

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  auto main = host->windows ? host->windows->host_window(kMainWindow.label) : nullptr;
  if (!main || !main->alive()) {
    TLOG_WARN(kLogTarget, "automation asked for a view before the main window exists");
    return nullptr;
  }
  (void)main->show();
  return main->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  TLOG_INFO(kLogTarget, "automation session started", {"id", webkit_automation_session_get_id(session)});
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "talvora-offline");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

bool automation_requested() {
  const char* value = std::getenv("TALVORA_AUTOMATION");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

void allow_automation(Host& host) {
  webkit_web_context_set_automation_allowed(host.web_context, TRUE);
  g_signal_connect(host.web_context, "automation-started", G_CALLBACK(on_automation_started), &host);
  TLOG_WARN(kLogTarget, "automation allowed: a WebDriver client may drive the main window");
}

}  // namespace talvora_offline_lib::desktop
