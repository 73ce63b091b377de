#pragma once
#include <functional>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// Handlers, route functions, the router and middleware all share this shape.
using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace http
