// The embedded files, served under the program's own URI scheme.
#include "webshell/app_private.h"

namespace brumeau::webshell {

// Checks the table in order and takes the first ending that matches. The test is case-sensitive,
// so "/logo.PNG" gets application/octet-stream, as does any path whose ending is not listed.
std::string mime_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> TYPES[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},      {".json", "application/json"}, {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".wasm", "application/wasm"}, {".txt", "text/plain"},
      {".ico", "image/x-icon"},  {".woff2", "font/woff2"}};
  for (const auto& [ext, type] : TYPES) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext)
      return std::string(type);
  }
  return "application/octet-stream";
}

void App::serve_asset(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null or empty path counts as the root. Only the exact root then maps to /index.html, so
  // "/docs/" is looked up as it stands.
  std::string key = (path && *path) ? path : "/";
  if (key == "/") key = "/index.html";
  auto found = config_.assets.find(key);
  // A key with no embedded file finishes the request with a not-found error rather than an empty
  // response.
  if (found == config_.assets.end()) {
    ErrorPtr error(
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded file %s", key.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const std::string& body = found->second;
  // The body is copied into the bytes. The memory stream keeps its own reference, so this one can
  // be dropped right away.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  std::string mime = mime_type_for(key);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  // The type also as a header, which is what the page's fetch() sees.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace brumeau::webshell
