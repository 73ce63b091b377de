#pragma once
// The service's route table: every endpoint declared once, with its
// methods, its path, how it runs and its handler; and the cross-origin
// layer in front of it.
#include <memory>
#include <string>
#include <vector>

#include "handlers/customer_handler.h"
#include "handlers/export_handler.h"
#include "http/dispatch.h"
#include "http/router.h"

namespace server {

// What the routes answer with.
struct RouteTargets {
    std::shared_ptr<handlers::CustomerHandler> customers;
    std::shared_ptr<handlers::ExportHandler> exports;
    // The front-end's files: its index page answers every path no other
    // route claims, its other files are served under "/static/".
    std::string staticDir;
    // The store answers over the network (a database) and may make its
    // caller wait: its routes never run inline.
    bool storeMayBlock = false;
};

// The table, in the order it reads best; the router finds routes by path
// and method, not by place.
std::vector<http::Route> serviceRoutes(const RouteTargets& targets);

// Sets the cross-origin headers on every reply and answers every OPTIONS
// request itself, inline, before any routing; everything else goes as the
// router dispatches it. The router is shared with the dispatcher.
http::Dispatcher withCrossOrigin(std::shared_ptr<const http::Router> router);

}  // namespace server
