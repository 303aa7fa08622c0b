// The page's file and message dialogs. They are shown without blocking the event loop; the answer
// goes back when the user closes them.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "desktop/host_internal.hpp"

namespace talvora_offline_lib::desktop {
namespace {

using Json = nlohmann::ordered_json;

// What a dialog must remember until the user answers. Each is allocated with new when its dialog
// is opened and handed to the "response" handler as its data; the handler replies once and then
// deletes it.
struct DialogCall {
  IpcReply reply;
  bool multiple = false;
  bool save = false;
};

// GTK matches patterns case-sensitively; "wav" also has to find "WAV".
std::string any_case_pattern(const std::string& ext) {
  std::string out = "*.";
  // Bytes outside ASCII are not letters to g_ascii_isalpha, so UTF-8 sequences pass through
  // unchanged. "mp3" becomes "*.[mM][pP]3".
  for (unsigned char c : ext) {
    if (g_ascii_isalpha(c)) {
      out += '[';
      out += static_cast<char>(g_ascii_tolower(c));
      out += static_cast<char>(g_ascii_toupper(c));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // A glob character in the extension would act as pattern syntax, so it becomes "?", which
      // matches that character but also any other single one.
      out += '?';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void add_filters(GtkFileChooser* chooser, const Json& options) {
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    if (f.contains("name") && f["name"].is_string()) gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& ext : f["extensions"]) {
        if (!ext.is_string()) continue;
        const auto text = ext.get<std::string>();
        // "*" alone means every file and must skip the conversion, which would turn it into "*.?"
        // and match only names ending in a dot and one character.
        gtk_file_filter_add_pattern(filter, text == "*" ? "*" : any_case_pattern(text).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// An existing folder is simply opened. Otherwise the parent is opened if it exists, and the last
// part is used as a file name: when saving "/data/out.wav", the dialog starts in /data and
// suggests "out.wav", whether or not that file exists. When opening, the file is preselected only
// if it exists. The error_code overloads turn a failed lookup into false instead of an exception.
void apply_default_path(GtkFileChooser* chooser, const Json& options, bool save, bool directory) {
  auto it = options.find("defaultPath");
  if (it == options.end() || !it->is_string()) return;
  const std::filesystem::path path = it->get<std::string>();
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
  }
  if (save) {
    gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  } else if (!directory && std::filesystem::exists(path, ec)) {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
}

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  // Stays null unless the dialog was accepted, so the page receives a successful null answer when
  // the user cancels.
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json list = Json::array();
    for (GSList* f = files; f; f = f->next) {
      // push_back copies the name into a JSON string, so GLib's copy can be freed straight after;
      // g_slist_free below releases only the list's cells.
      list.push_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    // With multiple selection the page gets an array even for one file; otherwise it gets a plain
    // string.
    if (call->multiple) {
      answer = std::move(list);
    } else if (!list.empty()) {
      answer = list.front();
    }
  }
  call->reply(json_answer(true, answer));
  delete call;
  // A native chooser is not a widget: the caller holds the reference from its creation, and this
  // gives it up.
  g_object_unref(dialog);
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  // The answer is true only for OK or Yes; closing the window by other means gives false.
  call->reply(json_answer(true, response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
  delete call;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A missing key and a value that is not a string both give the fallback.
std::string string_or(const Json& j, std::string_view key, std::string fallback) {
  auto it = j.find(std::string(key));
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

}  // namespace

void open_file_dialog(GtkWindow* parent, const Json& options, bool save, IpcReply reply) {
  // options has to be a JSON object here, since value() throws on any other type.
  const bool directory = options.value("directory", false);
  // Saving takes precedence: multiple is dropped, and the action below is a save even if directory
  // is set.
  const bool multiple = !save && options.value("multiple", false);
  const auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                           : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  const std::string title = string_or(options, "title", save ? "Save" : (directory ? "Choose a folder" : "Open"));
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent, action, save ? "_Save" : "_Open", "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options);
  apply_default_path(chooser, options, save, directory);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* call = new DialogCall{std::move(reply), multiple, save};
  // Connected before the dialog is shown, so the handler that replies and frees call is in place
  // for any response.
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void message_dialog(GtkWindow* parent, const Json& args, IpcReply reply) {
  const std::string kind = string_or(args, "kind", "info");
  const auto type = kind == "error" ? GTK_MESSAGE_ERROR : (kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO);
  const std::string message = string_or(args, "message", "");
  // The message goes in as an argument to "%s", so a percent sign in it is shown as text rather
  // than read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_OK, "%s", message.c_str());
  if (auto title = string_or(args, "title", ""); !title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* call = new DialogCall{std::move(reply), false, false};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), call);
  gtk_widget_show(dialog);
}

}  // namespace talvora_offline_lib::desktop
