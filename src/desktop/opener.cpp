/*
 * Hands addresses and files to the desktop through GIO. Paths are first turned into file URIs, and
 * both kinds then go through the same launch call. Revealing items asks the file manager over
 * D-Bus and falls back to opening a folder.
 */
#include "desktop/opener.hpp"

#include "app/file_opener.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

namespace talvora_offline_lib::desktop {
namespace {

Status launch(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = error ? error->message : "no application";
  g_clear_error(&error);
  return err(text);
}

// An empty result means failure; a relative path, for one, has no file URI.
std::string file_uri(const std::filesystem::path& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

Status open_url_with_system(std::string_view url) { return launch(std::string(url)); }

Status open_path_with_system(const std::filesystem::path& path) {
  const std::string uri = file_uri(path);
  if (uri.empty()) return err(fmt::format("not a local path: {}", path.string()));
  return launch(uri);
}

Status reveal_items(std::span<const std::string> paths) {
  if (paths.empty()) return {};
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& p : paths) {
    // Items without a URI are skipped, so one bad path does not stop the others from being shown.
    if (auto uri = file_uri(p); !uri.empty()) g_variant_builder_add(&uris, "s", uri.c_str());
  }
  // The file managers' shared interface selects the items; without it the folder opens instead.
  GError* error = nullptr;
  // g_variant_new consumes the builder, so it is cleared by hand only when there is no bus and the
  // call is never built. The call waits at most 3000 ms for its reply.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", "ShowItems",
                                                  g_variant_new("(ass)", &uris, ""), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  } else {
    g_variant_builder_clear(&uris);
  }
  // The D-Bus error is dropped here; the caller sees only the outcome of opening the first item's
  // folder.
  g_clear_error(&error);
  return open_path_with_system(std::filesystem::path(paths.front()).parent_path());
}

namespace {
class SystemFileOpener final : public app::FileOpener {
 public:
  Status open(const std::filesystem::path& path) override { return open_path_with_system(path); }
};
}  // namespace

std::shared_ptr<app::FileOpener> system_file_opener() { return std::make_shared<SystemFileOpener>(); }

}  // namespace talvora_offline_lib::desktop
