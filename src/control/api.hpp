#pragma once

#include <string>

#include "control/manager.hpp"
#include "net/http_server.hpp"

namespace control {

// The whole control interface over HTTP and WebSocket, driving `manager`, open only to requests
// that carry `token` (as "Authorization: Bearer <token>", the bare token, or ?token=). Every
// answer carries the cross-origin headers, and a preflight OPTIONS is answered 204 without the
// token. `manager` must outlive the server that uses the handler.
net::HttpServer::Handler HttpApi(Manager& manager, std::string token);

}  // namespace control
