#pragma once
// The reply forms every route and operation uses.
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// Plain-text error: drops Content-Length, sets "text/plain; charset=utf-8"
// and "X-Content-Type-Options: nosniff", sends status, body message + "\n".
void writeError(ResponseWriter& w, std::string_view message, int status);

// JSON reply: "Content-Type: application/json", status, the encoded value + "\n".
void writeJSON(ResponseWriter& w, int status, std::string_view encodedValue);
void writeJSON(ResponseWriter& w, int status, const char* encodedValue);
// The same, taking over the caller's text instead of copying it.
void writeJSON(ResponseWriter& w, int status, std::string&& encodedValue);

// The start of a JSON reply written in pieces: "Content-Type:
// application/json" and the status; the caller then writes the encoded
// value and its line feed.
void startJSON(ResponseWriter& w, int status);

// Empty success: status 200, "Content-Length: 0", no body and no Content-Type.
void writeEmptyOK(ResponseWriter& w);

// Redirect to url (an absolute path with its query, or an absolute URL),
// sent as given in "Location" (bytes above 0x7f percent-escaped). Unless a
// Content-Type is already set, GET and HEAD get "text/html; charset=utf-8"
// and GET a body `<a href="URL">Status Text</a>.` plus two line feeds.
void writeRedirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

}  // namespace http
