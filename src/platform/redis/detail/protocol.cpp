/*
 * Turns hiredis reply trees into Reply records, splits addresses, runs one blocking command, reads
 * ROLE replies and switches SIGPIPE off once. The functions keep no state between calls; only
 * IgnoreSigpipe remembers that it has run.
 */
#include "platform/redis/detail/protocol.h"

#include <charconv>
#include <csignal>
#include <mutex>

namespace platform::redis::detail {

// Arrays recurse, so nested arrays become nested elements. Text is copied with its length, so
// bytes after an embedded zero are kept.
Reply ConvertReply(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::Text;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::Status;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::Kind::Error;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) {
        out.elements.push_back(ConvertReply(r->element[i]));
      }
      break;
    // Nil, and any hiredis type not handled above, comes out as Kind::Nil.
    default:
      out.kind = Reply::Kind::Nil;
      break;
  }
  return out;
}

std::expected<std::pair<std::string, int>, std::string> SplitAddress(std::string_view addr) {
  std::string_view host = addr;
  std::string_view port;
  // Inside brackets, colons belong to the host. After "]" only nothing or ":port" is accepted:
  // "[::1]:7000" gives ("::1", 7000), and "[::1]" gives ("::1", 6379).
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected("redis: bad address: unclosed \"[\"");
    }
    host = addr.substr(1, close - 1);
    const auto rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return std::unexpected("redis: bad address");
      }
      port = rest.substr(1);
    }
  } else if (const auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.empty()) {
    host = "127.0.0.1";
  }
  int p = 6379;
  if (!port.empty()) {
    const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole text must be a number from 1 to 65535, so "70000", "0" and "63x" are refused.
    if (ec != std::errc{} || ptr != port.data() + port.size() || p <= 0 || p > 65535) {
      return std::unexpected("redis: bad port in the address");
    }
  }
  return std::pair{std::string(host), p};
}

std::expected<Reply, std::string> SyncCommand(redisContext* ctx,
                                              const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto* raw = static_cast<redisReply*>(
      redisCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lengths.data()));
  // A null reply means an I/O or protocol error. errstr may be empty, hence the fallback text.
  if (raw == nullptr) {
    return std::unexpected(std::string("redis: ") +
                           (ctx->errstr[0] != '\0' ? ctx->errstr : "connection lost"));
  }
  Reply out = ConvertReply(raw);
  // The raw tree is freed once copied, so the caller owns only the Reply.
  freeReplyObject(raw);
  return out;
}

// A replica answers with "slave" and a Sentinel with "sentinel" as the first element, so only
// "master" passes.
bool IsPrimary(const Reply& role) {
  return role.kind == Reply::Kind::Array && !role.elements.empty() &&
         role.elements.front().text == "master";
}

void IgnoreSigpipe() {
  static std::once_flag once;
  // call_once sets the handler a single time, however many clients or threads call this.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace platform::redis::detail
