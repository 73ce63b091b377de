#pragma once
// What handlers look like, and how the server runs one request's handler.
// Thread-safety: a Handler may run on any I/O or worker thread, several at
// once for different requests; it must be safe for that.
#include <functional>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// Handlers, route functions, the router and middleware all share this shape.
// A handler writes its whole reply into the writer before it returns;
// nothing reaches the client until then.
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
    // The handler, run on the I/O thread, reads state that is checked afresh
    // for each request. The request first lets the thread's other
    // connections that became readable with it take in theirs, so that one
    // freshness check, begun after all of them arrived, may serve them all.
    bool sharesFreshnessCheck = false;
};

// Answers the plan of a request. It runs on an I/O thread: it must be cheap
// and must not block.
using Planner = std::function<RequestPlan(const Request&)>;

// A handler that only touches memory and ignores the body.
inline constexpr RequestPlan kInlinePlan{true, false};
// The same, for a read of checked state that its neighbours may share.
inline constexpr RequestPlan kSharedCheckPlan{true, false, true};
// A handler that may block, without the body.
inline constexpr RequestPlan kPoolPlan{false, false};
// A handler that may block and reads the body.
inline constexpr RequestPlan kPoolWithBodyPlan{false, true};

}  // namespace http
