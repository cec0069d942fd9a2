// What the blocking and the non-blocking Redis clients share: the address form and the reply
// as hiredis parsed it, turned into our own record.
#pragma once

#include <hiredis/hiredis.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/redis/client.h"

namespace platform::redis::detail {

Reply ConvertReply(const redisReply* r);

// "host:port", "[v6]:port" or "host" (port 6379); an empty host is 127.0.0.1.
std::expected<std::pair<std::string, int>, std::string> SplitAddress(std::string_view addr);

// One command on a blocking context: the reply (an error reply included) or the failure's text.
std::expected<Reply, std::string> SyncCommand(redisContext* ctx,
                                              const std::vector<std::string>& args);

// Whether a ROLE reply comes from a primary ("master"), not a replica or a Sentinel.
bool IsPrimary(const Reply& role);

// hiredis writes with write(2): a peer that went away would raise SIGPIPE and end the process
// instead of giving an error. Idempotent.
void IgnoreSigpipe();

}  // namespace platform::redis::detail
