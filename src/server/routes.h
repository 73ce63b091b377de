#pragma once
// The route table and the functions that choose a customer operation by
// path and method.
#include <memory>
#include <string>

#include "handlers/customer_handler.h"
#include "handlers/export_handler.h"
#include "http/handler.h"

namespace server {

// Sets the cross-origin headers on every reply and answers every OPTIONS
// request itself; everything else goes on to next.
http::Handler corsMiddleware(http::Handler next);
// The plan to go with it: OPTIONS inline, everything else as next plans it.
http::Planner corsPlanner(http::Planner next);

// "/api/customers": GET lists, POST creates, anything else is 405.
http::Handler customersRoute(std::shared_ptr<handlers::CustomerHandler> handler);
// The list answers from the store's memory inline; a creation reads its body
// and waits for the disk on the worker pool.
http::RequestPlan customersPlan(const http::Request& r);

// "/api/customers/...": POST on ".../import" imports; GET, PUT and DELETE on
// a non-empty identifier look up, change and delete; everything else is 404.
http::Handler customerItemRoute(std::shared_ptr<handlers::CustomerHandler> handler);
// Lookups and the route's own errors inline; import and change with their
// body, and delete, on the worker pool.
http::RequestPlan customerItemPlan(const http::Request& r);

// "/api/customers.csv" and "/api/customers.xlsx": GET (and HEAD, whose
// reply has no body) exports; anything else is 405.
http::Handler exportRoute(std::shared_ptr<handlers::ExportHandler> handler, bool workbook);
// An export writes its file on the worker pool; the 405 is inline.
http::RequestPlan exportPlan(const http::Request& r);

// The same plans, with every inline one moved to the worker pool (without
// the body): for a store that may make its caller wait.
http::Planner offIoThread(http::Planner plan);

// Files are opened inline; directories (paths ending in "/") are listed on
// the worker pool. Their bodies are never read.
http::RequestPlan filePlan(const http::Request& r);

// Every path no other route claims: the front-end's index page.
http::Handler indexRoute(std::string staticDir);

// Files of the front-end directory under "/static/".
http::Handler staticRoute(std::string staticDir);

}  // namespace server
