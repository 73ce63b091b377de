#pragma once
// Serving files from a directory tree: a prefix stripper to mount the tree
// under a URL prefix, the file server itself, and serving one named file.
//
// Files are streamed from an open descriptor while the reply is sent, never
// read whole. Conditional requests (If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since, If-Range) and byte ranges are honoured;
// every method is served like GET, and HEAD gets the headers only.
//
// Failures are replies: a missing file (or a path through a file) 404
// "404 page not found", one the process may not open 403 "403 Forbidden",
// any other open failure 500 "500 Internal Server Error", an unreadable
// directory 500 "Error reading directory", a range that fits nothing 416.
// Thread-safety: the handlers keep no state beyond their root and may run
// on any number of threads at once. Lifetimes: a reply holds the open file
// (not its bytes) until it has been sent; a file that shrinks meanwhile
// ends the connection instead of sending short.
#include <string>

#include "http/handler.h"
#include "util/env.h"

namespace http {

// Passes a request whose decoded path starts with prefix on to next with
// the prefix removed from the path (and from the path as sent, when that
// differs from the plain escaping of the path); anything else is answered
// 404 "404 page not found". The request is as before once next returns.
Handler stripPrefix(std::string prefix, Handler next);

// Serves the tree below root: the request path gets a leading "/", is
// cleaned lexically (so it never climbs above root) and looked up inside
// root, following symbolic links. Directories are answered with their
// "index.html" or a listing; ".../index.html" and paths whose trailing "/"
// does not fit the kind of file are redirected relative to the request.
// Files are opened and read, and the boundaries of multi-range replies
// drawn, through env, which must outlive the handler.
Handler fileServer(std::string root, util::Env& env = util::Env::Default());

// Serves the file at fileName (a file-system path) whatever the request
// path is; the path matters only for the redirect of ".../index.html".
void serveFile(ResponseWriter& w, const Request& r, const std::string& fileName,
               util::Env& env = util::Env::Default());

}  // namespace http
