// The two URI schemes of the web views: the app scheme serves the front end's files, the media
// scheme serves local media the back end has handed to the page, in ranges (the media elements
// play from the loopback media server, see media_server.hpp).
#include <fmt/format.h>

#include "desktop/assets.hpp"
#include "desktop/host_internal.hpp"
#include "desktop/media.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::desktop {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::desktop";

// "text/html; charset=utf-8" becomes "text/html"; without a ";", find gives npos and substr keeps
// the whole string. WebKit's own content type field takes this bare form, while the Content-Type
// header keeps the parameters.
std::string mime_only(std::string_view type) { return std::string(type.substr(0, type.find(';'))); }

// Headers given to the response replace the ones WebKit would derive, the content type included:
// without it, "nosniff" would refuse style sheets and scripts.
void set_headers(WebKitURISchemeResponse* response, std::string_view content_type,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  // The response takes ownership of these headers in the last call below, so they are not freed
  // here.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", std::string(content_type).c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);
}

// Answers a request from memory. The body moves into a heap string that the GBytes points into
// without copying it; the free function deletes that string once the last reference is gone, which
// may be long after this call returns.
void finish(WebKitURISchemeRequest* request, guint status, std::string_view content_type, std::string body,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  // Taken before the move, after which the size of body is unspecified.
  const gsize size = body.size();
  auto* moved = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(moved->data(), moved->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, moved);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime_only(content_type).c_str());
  set_headers(response, content_type, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_status(WebKitURISchemeRequest* request, guint status, std::string_view text) {
  finish(request, status, "text/plain", std::string(text), {{"X-Content-Type-Options", "nosniff"}});
}

// Runs for each request on the app scheme. The data pointer is the media origin string that
// make_web_context allocates; it belongs to the registration and must not be freed here.
void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& media_origin = *static_cast<const std::string*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const std::string origin = std::string(kAppOrigin);
  // The origin must end the address or be followed by "/" or "?". A bare prefix test would also
  // accept an address whose host merely begins with the origin's host.
  if (!(uri == origin || uri.starts_with(origin + "/") || uri.starts_with(origin + "?"))) {
    finish_status(request, 404, "not found");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = serve_asset(default_asset_source(), path ? path : "");
  if (!asset) {
    finish_status(request, 404, "not found");
    return;
  }
  // The body is moved out while content_type is passed as a view into the same asset, so asset has
  // to outlive this call.
  finish(request, 200, asset->content_type, std::move(asset->body),
         {{"Content-Security-Policy", content_security_policy(media_origin)},
          // Module scripts and preloaded style sheets are fetched in CORS mode.
          {"Access-Control-Allow-Origin", std::string(kAppOrigin)},
          {"X-Content-Type-Options", "nosniff"},
          {"Cache-Control", "no-store"}});
}

// Turns address and Range header into plain values, lets answer_media_request decide, then sends
// either the body it built or the file it named. Refusals take the same route, so their status and
// headers come from there too.
void on_media_request(WebKitURISchemeRequest* request, gpointer) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = fmt::format("{}://localhost/", kMediaScheme);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // An address outside the prefix, or one without a path, becomes nullopt and is still passed on
  // instead of being answered here.
  auto path = uri.starts_with(prefix) && raw_path ? media_path_from_url_path(raw_path) : std::nullopt;
  std::optional<std::string_view> range_header;
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range = request_headers ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
  // Stays nullopt when the header is absent, which differs from a header that is present but
  // empty. The view points into the request's headers, so it must not be kept beyond this request.
  if (range) range_header = range;

  MediaResponse answer = answer_media_request(path, range_header, *media_grants());
  if (answer.status == 403) TLOG_DEBUG(kLogTarget, "media request refused");
  if (!answer.whole_file) {
    finish(request, answer.status, answer.content_type, std::move(answer.body), answer.headers);
    return;
  }
  // The whole file streams from disk. The pages play from the media server; this answers a page
  // that reads a file through the scheme itself.
  GFile* file = g_file_new_for_path(answer.whole_file->c_str());
  GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
  g_object_unref(file);
  // The file may have vanished or become unreadable since the answer was made. The CORS header is
  // set here as well because answer.headers is not used on this path, and without it a page of the
  // app origin could not see the 404.
  if (!stream) {
    finish(request, 404, "text/plain", "not found",
           {{"Access-Control-Allow-Origin", std::string(kAppOrigin)}, {"X-Content-Type-Options", "nosniff"}});
    return;
  }
  // The length announced is the one in the answer; the file is not measured again after opening.
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), static_cast<gint64>(answer.size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  set_headers(response, answer.content_type, answer.headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

// Builds the context the web views run in, with both schemes registered. The caller owns the
// returned reference. Views must be created from this context, since the handlers are known only
// to it.
WebKitWebContext* make_web_context(const std::filesystem::path& data_dir, std::string media_origin) {
  const auto data = (data_dir / "webview").string();
  const auto cache = (data_dir / "webview-cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager.
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string app_scheme(kAppScheme);
  const std::string media_scheme(kMediaScheme);
  // The origin is copied to the heap because the handler needs it long after this function
  // returns; WebKit calls the deleter when it drops the handler.
  webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), on_app_request,
                                         new std::string(std::move(media_origin)),
                                         [](gpointer p) { delete static_cast<std::string*>(p); });
  webkit_web_context_register_uri_scheme(context, media_scheme.c_str(), on_media_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Registered as secure, the schemes do not count as mixed content beside other secure content.
  // Registered as CORS enabled, they can be the target of cross-origin requests, as when an app
  // page fetches from the media scheme.
  for (const auto& scheme : {app_scheme, media_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  return context;
}

}  // namespace talvora_offline_lib::desktop
