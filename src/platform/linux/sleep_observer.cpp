// logind's PrepareForSleep(true/false) on the system bus. A "sleep" delay inhibitor is held while
// the machine is awake; PrepareForSleep(true) runs the reaction and then closes it, which lets the
// sleep go ahead; after the wake a new one is taken.
#include "platform/sleep_observer.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pthread.h>
#include <unistd.h>

#include <thread>

#include "util/log.hpp"

namespace talvora_offline_lib::platform {
namespace {

// Lets the program react to system sleep and wake. The factory connects to the system bus and
// returns either a working observer or an inert one. The working one runs a private GLib main loop
// on its own thread, where signals arrive, the callback runs and the inhibitor descriptor is taken
// and dropped. That descriptor has no lock: the destructor touches it only after joining the
// thread.
constexpr std::string_view kLogTarget = "talvora_offline_lib::power";

class LogindSleepObserver final : public SleepObserver {
 public:
  LogindSleepObserver(GDBusConnection* bus, std::function<void(bool)> on_power)
      : bus_(bus), on_power_(std::move(on_power)) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "talvora-power");
      g_main_context_push_thread_default(ctx_);
      // Subscribed from this thread, so the signal is delivered on its context.
      subscription_ = g_dbus_connection_signal_subscribe(bus_, nullptr, "org.freedesktop.login1.Manager",
                                                         "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, &LogindSleepObserver::on_signal,
                                                         this, nullptr);
      // Taken after subscribing: a sleep announced during this blocking call is queued on the
      // context and handled once the loop runs.
      take_delay();
      g_main_loop_run(loop_);
      g_dbus_connection_signal_unsubscribe(bus_, subscription_);
      g_main_context_pop_thread_default(ctx_);
    });
  }

  ~LogindSleepObserver() override {
    g_main_context_invoke(ctx_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    // Only after the join, since the thread uses the descriptor, loop, context and bus until it
    // ends.
    release_delay();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    g_object_unref(bus_);
  }

 private:
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer self_ptr) {
    auto* self = static_cast<LogindSleepObserver*>(self_ptr);
    // A gboolean, not a bool: GLib writes a full int for "b".
    gboolean start = FALSE;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    g_variant_get(params, "(b)", &start);
    if (start) {
      TLOG_INFO(kLogTarget, "system will sleep");
      // Runs synchronously, so the inhibitor stays held until the callback returns.
      self->on_power_(true);
      self->release_delay();
    } else {
      TLOG_INFO(kLogTarget, "system woke");
      // Before the callback, so a new sleep that begins during the wake reaction is already
      // delayed.
      self->take_delay();
      self->on_power_(false);
    }
  }

  void take_delay() {
    // Two wakes in a row keep the first descriptor; overwriting it would leak it and leave that
    // inhibitor held.
    if (fd_ >= 0) return;
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep", "Talvora Morvane", "Finishing a recording before sleep", "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
    if (!reply) {
      TLOG_DEBUG(kLogTarget, "no sleep delay inhibitor", {"error", error && error->message ? error->message : "unknown"});
      if (error) g_error_free(error);
      return;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    if (fds) {
      // The reply carries an index into the list, not a descriptor. The getter duplicates the
      // entry, so fd_ outlives the list and must be closed here; on failure it yields -1, which
      // means none held.
      fd_ = g_unix_fd_list_get(fds, index, nullptr);
      g_object_unref(fds);
    }
  }

  void release_delay() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second release harmless: the old number may by then belong to another file.
    fd_ = -1;
  }

  GDBusConnection* bus_;
  std::function<void(bool)> on_power_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint subscription_ = 0;
  int fd_ = -1;
  std::thread thread_;
};

class NoSleepObserver final : public SleepObserver {};

}  // namespace

std::unique_ptr<SleepObserver> observe_sleep(std::function<void(bool)> on_power) {
  GError* error = nullptr;
  // Honours DBUS_SYSTEM_BUS_ADDRESS, so a private bus can stand in for the system bus.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    TLOG_WARN(kLogTarget, "sleep and wake are not observed: no system bus",
              {"error", error && error->message ? error->message : "unknown"});
    if (error) g_error_free(error);
    return std::make_unique<NoSleepObserver>();
  }
  // The observer takes over the bus reference and drops it in its destructor.
  return std::make_unique<LogindSleepObserver>(bus, std::move(on_power));
}

}  // namespace talvora_offline_lib::platform
