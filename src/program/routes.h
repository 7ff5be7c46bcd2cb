// The route table: every path the server answers, with its guard. Above the handlers; included
// only by start-up and the tests.
#pragma once

#include "http/exchange.h"

namespace kivo {

enum class guard { none, key, laptop };

// Builds the route table; the returned handler is the server's whole answer to every request.
handlerFn buildRoutes();

}  // namespace kivo
