// Error values that cross layers: a store reports what went wrong, an operation turns it into
// what the client may read plus an HTTP status.
#pragma once

#include <string>

#include "platform/store_error.h"

namespace orvalis {

// The failure of an application operation: Message is what the client reads.
struct AppError {
  std::string Message;
  int Status = 500;
};

}  // namespace orvalis
