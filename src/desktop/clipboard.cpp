#include "desktop/clipboard.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "desktop/gui_thread.hpp"

// Last: Xlib's `Status` macro would rename our result type.
#include <gdk/gdkx.h>
#undef Status

namespace talvora_offline_lib::desktop {
namespace {

// Which of our writes another program has been handed.
struct ServeState {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t written = 0;  // generation of the last write
  std::uint64_t served = 0;   // generation last handed out
  std::vector<std::uint64_t> requestors;  // who was handed the last write since the watch began
};

// The window that asked for the selection GTK is serving now (GTK thread only; 0 between requests).
// GTK hands the serving callback the data only, so the request is looked at on its way in.
std::uint64_t g_requestor = 0;

void note_requestor(GdkEvent* event, gpointer) {
  if (event->type == GDK_SELECTION_REQUEST && event->selection.requestor &&
      GDK_IS_X11_WINDOW(event->selection.requestor))
    g_requestor = gdk_x11_window_get_xid(event->selection.requestor);
  gtk_main_do_event(event);
  g_requestor = 0;
}

// GTK thread.
void watch_requestors() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  gdk_event_handler_set(note_requestor, nullptr, nullptr);
}

// What one write leaves with GTK until the selection is taken by someone else.
struct Offer {
  std::string text;
  std::shared_ptr<ServeState> state;
  std::uint64_t generation = 0;
};

void serve_offer(GtkClipboard*, GtkSelectionData* data, guint, gpointer user_data) {
  auto* offer = static_cast<Offer*>(user_data);
  gtk_selection_data_set_text(data, offer->text.c_str(), static_cast<gint>(offer->text.size()));
  std::lock_guard lock(offer->state->mutex);
  offer->state->served = std::max(offer->state->served, offer->generation);
  if (offer->generation == offer->state->written) offer->state->requestors.push_back(g_requestor);
  offer->state->cv.notify_all();
}

void drop_offer(GtkClipboard*, gpointer user_data) { delete static_cast<Offer*>(user_data); }

constexpr auto kWriteLimit = std::chrono::seconds(5);

// One write on its way to the GTK thread, and how far it got.
struct Write {
  std::mutex mutex;
  std::condition_variable cv;
  Offer* offer = nullptr;  // GTK's once the selection is owned
  bool started = false;
  bool finished = false;
  bool given_up = false;  // the caller stopped waiting
  Status result;
};

// On the GTK thread.
void take_selection(const std::shared_ptr<Write>& write) {
  {
    std::lock_guard lock(write->mutex);
    if (write->given_up) {
      delete write->offer;
      return;
    }
    write->started = true;
  }
  Offer* offer = write->offer;
  watch_requestors();
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  Status result;
  bool owned = false;
  if (!clipboard) {
    delete offer;
    result = err("The selected clipboard is not supported with the current system configuration.");
  } else {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    owned = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), serve_offer, drop_offer, offer);
    gtk_target_table_free(targets, count);
    gtk_target_list_unref(list);
    if (!owned) {
      delete offer;
      result = err("Unknown error while interacting with the clipboard: the selection could not be owned");
    }
  }
  bool given_up = false;
  {
    std::lock_guard lock(write->mutex);
    write->finished = true;
    write->result = result;
    given_up = write->given_up;
    write->cv.notify_all();
  }
  // Nothing was served yet: requests for the selection are handled by this loop, after this.
  if (given_up && owned) gtk_clipboard_clear(clipboard);
}

class GtkTextClipboard final : public platform::TextClipboard {
 public:
  std::optional<std::string> read_text() override {
    auto text = gui::call<std::optional<std::string>>([]() -> Result<std::optional<std::string>> {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gchar* got = gtk_clipboard_wait_for_text(clipboard);
      if (!got) return std::optional<std::string>();
      std::string out(got);
      g_free(got);
      return std::optional<std::string>(std::move(out));
    });
    return text ? *text : std::nullopt;
  }

  Status write_text(std::string_view text) override {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(state_->mutex);
      generation = ++state_->written;
      state_->requestors.clear();
    }
    auto write = std::make_shared<Write>();
    write->offer = new Offer{std::string(text), state_, generation};
    if (gui::on_main_thread()) {
      take_selection(write);
      return write->result;
    }
    if (auto posted = gui::post([write] { take_selection(write); }); !posted) {
      delete write->offer;
      return posted;
    }
    std::unique_lock lock(write->mutex);
    if (write->cv.wait_for(lock, kWriteLimit, [&] { return write->finished; })) return write->result;
    // Given up: a write still queued never happens, and one that GTK is carrying out (waiting for
    // the display) gives the selection up again the moment it has it, so the text never turns up
    // on the clipboard later.
    write->given_up = true;
    if (!write->started)
      return err("the event loop did not answer in time; the text was withdrawn and the clipboard is unchanged");
    return err(
        "the event loop did not answer in time; the text is withdrawn once the display answers, which leaves the "
        "clipboard empty");
  }

  void watch_handout() override {
    std::lock_guard lock(state_->mutex);
    state_->requestors.clear();
  }

  bool wait_handed_out(std::chrono::milliseconds limit, const Counts& counts) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t looked_at = 0;
    std::unique_lock lock(state_->mutex);
    while (true) {
      if (!state_->cv.wait_until(lock, deadline, [&] {
            return state_->served >= state_->written && state_->requestors.size() > looked_at;
          }))
        return false;
      const std::vector<std::uint64_t> fresh(state_->requestors.begin() + static_cast<std::ptrdiff_t>(looked_at),
                                             state_->requestors.end());
      looked_at = state_->requestors.size();
      // Asking who a requestor is waits for the display: not with the lock the serving side takes.
      lock.unlock();
      for (const std::uint64_t requestor : fresh)
        if (counts(requestor)) return true;
      lock.lock();
    }
  }

 private:
  std::shared_ptr<ServeState> state_ = std::make_shared<ServeState>();
};

}  // namespace

std::shared_ptr<platform::TextClipboard> make_gtk_clipboard() { return std::make_shared<GtkTextClipboard>(); }

Result<std::unique_ptr<ClipboardLoop>> ClipboardLoop::start() {
  std::unique_ptr<ClipboardLoop> loop(new ClipboardLoop());
  std::promise<bool> started;
  auto ready = started.get_future();
  loop->thread_ = std::thread([&started] {
    g_setenv("NO_AT_BRIDGE", "1", FALSE);  // as the desktop host starts GTK
    if (!gtk_init_check(nullptr, nullptr)) {
      started.set_value(false);
      return;
    }
    gui::mark_main_thread();
    gui::set_loop_running(true);
    started.set_value(true);
    gtk_main();
    gui::set_loop_running(false);
    gui::drain();
  });
  if (!ready.get()) {
    loop->thread_.join();
    const char* display = std::getenv("DISPLAY");
    return err(fmt::format("no X display for the clipboard: {}", display ? display : "DISPLAY is not set"));
  }
  return loop;
}

ClipboardLoop::~ClipboardLoop() {
  if (!thread_.joinable()) return;
  (void)gui::post([] { gtk_main_quit(); });
  thread_.join();
}

}  // namespace talvora_offline_lib::desktop
