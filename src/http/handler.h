#pragma once
#include <functional>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// Handlers, route functions, the router and middleware all share this shape.
using Handler = std::function<void(ResponseWriter&, Request&)>;

// How the server runs one request's handler, decided from the request head
// before any body byte is read.
struct RequestPlan {
    // The handler answers from memory and never blocks: it runs on the
    // connection's own I/O thread, with no thread switch. Otherwise it runs on
    // the worker pool, where it may wait on locks and on the disk.
    bool onIoThread = false;
    // The handler reads the body. The server then receives it whole before
    // the handler runs (in memory, or in a temporary file past a budget), so
    // no handler ever waits on a client. Otherwise the handler gets no body,
    // and the server skips what the client sends once the handler is done.
    bool readsBody = true;
    // The handler, run on the I/O thread, reads state that is checked
    // afresh for each request (the data file). The request then first lets
    // the thread's other connections that became readable with it take in
    // theirs, so one check begun after all of them arrived serves them all.
    bool sharesChecks = false;
};

// Answers the plan of a request. It runs on an I/O thread: it must be cheap
// and must not block.
using Planner = std::function<RequestPlan(const Request&)>;

// A handler that only touches memory and ignores the body.
inline constexpr RequestPlan kInlinePlan{true, false};
// The same, for a read of checked state that its neighbours may share.
inline constexpr RequestPlan kSharedCheckPlan{true, false, true};

}  // namespace http
