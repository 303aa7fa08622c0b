#include "dictation/inject.hpp"

#include <fmt/format.h>

#include <thread>

#include "platform/dictation_io.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::dictation {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::dictation::inject";
constexpr auto kSettle = std::chrono::milliseconds(30);

std::unexpected<InjectError> fail(InjectError::Kind kind, std::string detail = {}) {
  return std::unexpected(InjectError{kind, std::move(detail)});
}

}  // namespace

std::string InjectError::text() const {
  switch (kind) {
    case Kind::EmptyText:
      return "refusing to inject empty text";
    case Kind::AccessibilityDenied:
      return "Accessibility permission not granted \u2014 open System Settings \u2192 Privacy & Security \u2192 "
             "Accessibility and enable Talvora";
    case Kind::ClipboardFailed:
      return "clipboard error: " + detail;
    case Kind::KeystrokeFailed:
      return "keystroke simulation failed: " + detail;
  }
  return {};
}

std::string without_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\n' && c != '\t') continue;
    if (c == 0x7F) continue;
    // C1 controls U+0080..U+009F are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

Expected<Delivery, InjectError> inject_text(platform::DictationIo& io, const PasteRequest& request) {
  if (request.text.empty()) return fail(InjectError::Kind::EmptyText);
  if (!io.clipboard) return fail(InjectError::Kind::ClipboardFailed, "no clipboard in this session");
  platform::TextClipboard& clipboard = *io.clipboard;

  if (!request.auto_paste) {
    if (auto written = clipboard.write_text(request.text); !written)
      return fail(InjectError::Kind::ClipboardFailed, written.error());
    return Delivery::clipboard;
  }

  if (!io.keys) return fail(InjectError::Kind::AccessibilityDenied);
  if (auto trusted = io.keys->trusted(); !trusted) return fail(InjectError::Kind::KeystrokeFailed, trusted.error());
  else if (!*trusted) return fail(InjectError::Kind::AccessibilityDenied);
  if (auto unreachable = io.keys->paste_unreachable()) {
    // The keystroke would reach no window here: the text waits on the clipboard instead.
    if (auto written = clipboard.write_text(request.text); !written)
      return fail(InjectError::Kind::ClipboardFailed, written.error());
    TLOG_INFO(kLogTarget, "dictation: typed paste cannot reach other programs; text left on the clipboard",
              {"reason", *unreachable});
    return Delivery::left_on_clipboard;
  }
  const std::optional<std::string> saved = clipboard.read_text();
  if (auto written = clipboard.write_text(request.text); !written)
    return fail(InjectError::Kind::ClipboardFailed, written.error());
  std::this_thread::sleep_for(kSettle);

  if (request.target_app && *request.target_app != platform::own_process_id() && io.focus) {
    if (io.focus->activate_app_by_pid(*request.target_app)) {
      std::this_thread::sleep_for(kSettle);
    } else {
      TLOG_WARN(kLogTarget, "dictation: re-activate target app failed (pid not running?)",
                {"pid", *request.target_app});
    }
  }

  // Only a request after the keystroke can be the target's: a clipboard manager has read the
  // text the moment it was written.
  clipboard.watch_handout();
  if (auto typed = io.keys->paste_keystroke(); !typed) return fail(InjectError::Kind::KeystrokeFailed, typed.error());

  // The target asks for the selection whenever it gets to it: the old text goes back only once the
  // focused application itself has been handed ours. A clipboard manager that polls asks too, and
  // its request says nothing about the paste. Without the target's request the paste cannot be
  // confirmed, and the dictated text stays where the user can paste it.
  const auto by_target = [&io](std::uint64_t requestor) {
    return io.focus && io.focus->focused_client_owns(requestor);
  };
  if (!clipboard.wait_handed_out(kRestoreLimit, by_target)) {
    TLOG_INFO(kLogTarget, "dictation: the focused application did not ask for the text; it stays on the clipboard");
    return Delivery::left_on_clipboard;
  }
  if (saved) {
    if (auto restored = clipboard.write_text(*saved); !restored)
      TLOG_WARN(kLogTarget, fmt::format("dictation: clipboard restore failed: {}", restored.error()));
  }
  return Delivery::auto_pasted;
}

Result<std::string> paste_dictation_text(DictationManager& manager, std::string_view text) {
  PasteRequest request;
  std::uint64_t generation = 0;
  {
    auto guard = manager.lock();
    DictationInner& g = manager.inner();
    if (!text.empty()) {
      if (!g.deliverable_text || *g.deliverable_text != text)
        return err("Only the text of the last dictation can be pasted, and only once.");
      // Taken while it goes out, so a second call cannot paste it twice.
      g.deliverable_text.reset();
    }
    generation = g.generation;
    if (g.session_ctx) request.target_app = g.session_ctx->target_app;
    request.auto_paste = g.config.paste_mode == PasteMode::auto_paste;
  }
  request.text = without_control_characters(text);
  // A delivery that failed gives the text back for Retry, unless a new dictation has begun.
  const auto give_back = [&] {
    if (text.empty()) return;
    auto guard = manager.lock();
    DictationInner& g = manager.inner();
    if (g.generation == generation && !g.deliverable_text) g.deliverable_text = std::string(text);
  };
  platform::DictationIo* io = manager.services()->io.get();
  if (!io) {
    give_back();
    return err("paste main-thread dispatch failed: no desktop session");
  }
  auto done = inject_text(*io, request);
  if (!done) {
    give_back();
    return err(done.error().text());
  }
  // Not known to be pasted: the text waits on the clipboard, and Retry may still type it.
  if (*done == Delivery::left_on_clipboard) give_back();
  switch (*done) {
    case Delivery::auto_pasted: return std::string("auto_pasted");
    case Delivery::clipboard: return std::string("clipboard");
    case Delivery::left_on_clipboard: return std::string("left_on_clipboard");
  }
  return std::string("clipboard");
}

}  // namespace talvora_offline_lib::dictation
