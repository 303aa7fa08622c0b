/*
 * Replaces the desktop session with objects whose answers and call records are public members, set
 * and read by the test. Where a fake has a mutex it is public too, so a test can hold it while
 * touching members that another thread uses. The write hook, shortcut handler and key sink are
 * copied under the lock and called after its release, so they may call back into the same fake. To
 * play a whole paste, let on_paste call FakeClipboard::request, which wakes wait_handed_out.
 */
#pragma once
// Dictation's desktop edge for tests and headless runs: remembers what was asked, answers what the
// test set, and lets the test press shortcuts and keys.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dictation_io.hpp"

namespace talvora_offline_lib::platform {

class FakeFocus final : public FocusTracker {
 public:
  std::optional<std::int32_t> frontmost_app_pid() override {
    std::lock_guard lock(mutex);
    return frontmost;
  }
  // Records the pid even when it answers false, and leaves `frontmost` alone: a test that wants
  // the focus to move sets it itself.
  bool activate_app_by_pid(std::int32_t pid) override {
    std::lock_guard lock(mutex);
    activated.push_back(pid);
    return std::ranges::find(running, pid) != running.end();
  }
  bool focused_client_owns(std::uint64_t requestor) override {
    std::lock_guard lock(mutex);
    return std::ranges::find(focused_windows, requestor) != focused_windows.end();
  }
  std::mutex mutex;
  std::vector<std::uint64_t> focused_windows{0x400001};  // the windows of the focused application
  std::optional<std::int32_t> frontmost;
  std::vector<std::int32_t> running;    // pids activate_app_by_pid answers true for
  std::vector<std::int32_t> activated;  // every activation asked for
};

class FakeClipboard final : public TextClipboard {
 public:
  std::optional<std::string> read_text() override {
    std::lock_guard lock(mutex);
    return text;
  }
  Status write_text(std::string_view t) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      // A refused write changes nothing: the old text, the requestors and `writes` all stay.
      if (!write_error.empty()) return err(write_error);
      text = std::string(t);
      writes.push_back(std::string(t));
      handed_out = false;
      requestors.clear();
      hook = on_write;
    }
    // The requestors are already cleared here, so a request made by the hook counts as taking the
    // new text until watch_handout clears the list again.
    if (hook) hook();
    return {};
  }
  void watch_handout() override {
    std::lock_guard lock(mutex);
    handed_out = false;
    requestors.clear();
    ++watches;
  }
  // Requests made since the last clearing count at once, even those from before this call.
  // `counts` runs with the mutex held, so it must not call into this clipboard; asking FakeFocus
  // is fine, as it has its own mutex. Call write_text and watch_handout beforehand, not during the
  // wait, since both empty the list being walked.
  bool wait_handed_out(std::chrono::milliseconds limit, const Counts& counts) override {
    std::unique_lock lock(mutex);
    waits.push_back(limit);
    // A fixed deadline, so requests that `counts` turns down do not extend the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Keeps the place in the list so that nobody is judged twice: after one refused requestor it
    // is 1, and the wait sleeps until a second arrives.
    std::size_t looked_at = 0;
    while (cv.wait_until(lock, deadline, [&] { return requestors.size() > looked_at; })) {
      for (; looked_at < requestors.size(); ++looked_at)
        if (counts(requestors[looked_at])) return true;
    }
    return false;
  }
  // What a program that pastes does: asks for the text (and so hands it out), from its window
  // `requestor`.
  std::optional<std::string> request(std::uint64_t requestor = kTargetWindow) {
    std::lock_guard lock(mutex);
    handed_out = true;
    requestors.push_back(requestor);
    cv.notify_all();
    return text;
  }
  // The window FakeFocus owns unless a test says otherwise.
  static constexpr std::uint64_t kTargetWindow = 0x400001;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> text;
  std::vector<std::string> writes;
  std::vector<std::chrono::milliseconds> waits;
  std::string write_error;
  bool handed_out = false;
  std::vector<std::uint64_t> requestors;  // since the last watch
  int watches = 0;
  std::function<void()> on_write;  // e.g. a clipboard manager taking every new text at once
};

// Has no mutex, so set its members before another thread sends keys.
class FakeKeys final : public KeySender {
 public:
  Result<bool> trusted() override { return is_trusted; }
  Status paste_keystroke() override {
    // A failed keystroke neither counts in `pastes` nor runs on_paste.
    if (!error.empty()) return err(error);
    ++pastes;
    if (on_paste) on_paste();
    return {};
  }
  std::optional<std::string> paste_unreachable() override { return unreachable; }
  bool is_trusted = true;
  std::string error;
  std::optional<std::string> unreachable;
  int pastes = 0;
  std::function<void()> on_paste;  // e.g. the target asking for the clipboard
};

class FakeShortcuts final : public GlobalShortcuts {
 public:
  void set_handler(Handler h) override {
    std::lock_guard lock(mutex);
    handler = std::move(h);
  }
  Status register_shortcut(const Shortcut& s) override {
    std::lock_guard lock(mutex);
    calls.push_back("register " + s.key);
    // Looked up by key name alone: an entry for "Space" refuses it with any modifiers. The attempt
    // is in `calls` either way.
    if (auto e = refuse.find(s.key); e != refuse.end()) return err(e->second);
    // A repeated registration succeeds without a second entry.
    if (std::ranges::find(registered, s) == registered.end()) registered.push_back(s);
    return {};
  }
  Status unregister_shortcut(const Shortcut& s) override {
    std::lock_guard lock(mutex);
    calls.push_back("unregister " + s.key);
    std::erase(registered, s);
    return {};
  }
  bool is_registered(const Shortcut& s) override {
    std::lock_guard lock(mutex);
    return std::ranges::find(registered, s) != registered.end();
  }
  bool holds(const std::string& key) {
    std::lock_guard lock(mutex);
    return std::ranges::any_of(registered, [&](const Shortcut& s) { return s.key == key; });
  }
  // Delivers a press or release as the service would (only for registered shortcuts).
  bool fire(const Shortcut& s, bool pressed) {
    Handler h;
    {
      std::lock_guard lock(mutex);
      if (std::ranges::find(registered, s) == registered.end()) return false;
      h = handler;
    }
    if (h) h(s, pressed);
    // True means the shortcut was registered, even if no handler was set to hear it.
    return true;
  }
  std::mutex mutex;
  Handler handler;
  std::vector<Shortcut> registered;
  std::map<std::string, std::string> refuse;  // key name -> registration error
  std::vector<std::string> calls;
};

class FakeRawKeys final : public RawKeyWatch {
 public:
  bool permitted() override { return allowed; }
  bool start(Sink s) override {
    std::lock_guard lock(mutex);
    if (!allowed) return false;
    ++starts;
    // The first sink stays; later starts are counted and answer true, but their sink is not used.
    if (!sink) sink = std::move(s);
    return true;
  }
  bool running() override {
    std::lock_guard lock(mutex);
    return static_cast<bool>(sink);
  }
  void send(RawKey kind, int code = 0) {
    Sink s;
    {
      std::lock_guard lock(mutex);
      s = sink;
    }
    if (s) s(RawKeyEvent{kind, code});
  }
  std::mutex mutex;
  bool allowed = true;
  int starts = 0;
  Sink sink;
};

struct FakeDictationIo {
  std::shared_ptr<FakeFocus> focus = std::make_shared<FakeFocus>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  std::shared_ptr<FakeShortcuts> shortcuts = std::make_shared<FakeShortcuts>();
  std::shared_ptr<FakeRawKeys> raw_keys = std::make_shared<FakeRawKeys>();
  // The result shares these same fakes, so the test goes on driving them through this struct;
  // `shutdown` is left at its default.
  DictationIo io() const { return DictationIo{focus, clipboard, keys, shortcuts, raw_keys}; }
};

}  // namespace talvora_offline_lib::platform
