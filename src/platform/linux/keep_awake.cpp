// Keep-awake on Linux: a logind inhibitor lock ("idle", mode "block") taken over the system bus.
// Only idle sleep is held off: a suspend the user asks for, or a closed lid, still happens, and
// interrupted work is picked up after wake. logind hands back a file descriptor; the lock holds while that descriptor is open, so an
// activity is the descriptor and ending it is closing it (a crash ends it too).
#include "platform/keep_awake.hpp"

#include <gio/gio.h>

#include <mutex>
#include <string>

#include "util/log.hpp"
#include "util/process.hpp"

namespace talvora_offline_lib::platform {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::platform";
constexpr const char* kWho = "Talvora Morvane";
constexpr const char* kWhat = "idle";
constexpr int kCallTimeoutMs = 5000;

class NoActivity final : public KeepAwakeActivity {};

class InhibitorLock final : public KeepAwakeActivity {
 public:
  explicit InhibitorLock(int fd) : fd_(fd) {}

 private:
  util::UniqueFd fd_;
};

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

class LogindKeepAwake final : public KeepAwake {
 public:
  ~LogindKeepAwake() override {
    if (bus_) g_object_unref(bus_);
  }

  std::unique_ptr<KeepAwakeActivity> begin(std::string_view reason) override {
    std::lock_guard lock(mutex_);
    if (!connect_locked()) return std::make_unique<NoActivity>();

    gchar* why = g_utf8_make_valid(reason.data(), static_cast<gssize>(reason.size()));
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", kWhat, kWho, why, "block"), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    g_free(why);
    if (!reply) return refused(take_message(error));

    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    const int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;  // a duplicate we own
    if (fds) g_object_unref(fds);
    if (fd < 0) return refused(error ? take_message(error) : std::string("no descriptor in the reply"));
    TLOG_DEBUG(kLogTarget, "keep-awake inhibitor taken", {"reason", reason});
    return std::make_unique<InhibitorLock>(fd);
  }

 private:
  bool connect_locked() {
    if (bus_) return true;
    if (no_bus_) return false;
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus_) return true;
    no_bus_ = true;
    TLOG_WARN(kLogTarget, "keep-awake unavailable: no system bus", {"error", take_message(error)});
    return false;
  }

  // The work runs all the same; only the first refusal is worth a warning.
  std::unique_ptr<KeepAwakeActivity> refused(const std::string& why) {
    if (!refusal_logged_) {
      refusal_logged_ = true;
      TLOG_WARN(kLogTarget, "keep-awake inhibitor refused", {"error", why});
    } else {
      TLOG_DEBUG(kLogTarget, "keep-awake inhibitor refused", {"error", why});
    }
    return std::make_unique<NoActivity>();
  }

  std::mutex mutex_;
  GDBusConnection* bus_ = nullptr;
  bool no_bus_ = false;
  bool refusal_logged_ = false;
};

}  // namespace

std::shared_ptr<KeepAwake> make_keep_awake() { return std::make_shared<LogindKeepAwake>(); }

}  // namespace talvora_offline_lib::platform
