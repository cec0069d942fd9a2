// A thread-safe pool of Redis connections to one host:port, or to the primary that Redis
// Sentinels name, with optional AUTH and a database number. Commands take binary-safe
// arguments; a connection the server dropped is discarded and replaced on next use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle_pool.h"
#include "platform/store_error.h"

namespace platform::redis {

struct Options {
  std::string Address = "127.0.0.1:6379";  // host:port, [v6]:port, or a host alone
  std::string Password;                    // AUTH when not empty
  int DB = 0;
  std::chrono::milliseconds DialTimeout{5000};
  std::chrono::milliseconds ReadTimeout{3000};  // also the write time-out
  std::size_t MaxOpen = 64;                     // 0 for no cap; callers past it wait
  std::size_t MaxIdle = 16;

  // With Sentinels (host:port each) the connections go to the primary they name for
  // MasterName, and follow it when it moves (platform/redis/sentinel.h); Address is not used.
  std::vector<std::string> Sentinels;
  std::string MasterName;
  std::string SentinelPassword;  // AUTH towards the Sentinels when not empty
  // How long a command may wait for a primary while the Sentinels replace a lost one.
  std::chrono::milliseconds FailoverWait{5000};
  // Told when the primary is lost, found or moved (never with a password); any thread.
  std::function<void(const std::string&)> Notice;
};

// One reply as the server gave it.
struct Reply {
  enum class Kind { Nil, Text, Integer, Array, Status, Error };
  Kind kind = Kind::Nil;
  std::string text;  // Text (bulk string), Status and Error
  std::int64_t integer = 0;
  std::vector<Reply> elements;  // Array

  bool IsNil() const { return kind == Kind::Nil; }
  bool IsError() const { return kind == Kind::Error; }
};

class Connection;  // one client handle
class Primary;     // platform/redis/sentinel.h

class Client {
  struct Key {};

 public:
  // Checks the address; connects nothing.
  static std::expected<std::shared_ptr<Client>, std::string> New(Options options);

  Client(Key, Options options, std::string host, int port);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends one command. The result is the server's reply, an error reply included; the error
  // side is a connection that could not be made or failed (Kind::Unavailable).
  std::expected<Reply, orvalis::StoreError> Command(std::initializer_list<std::string_view> args);
  std::expected<Reply, orvalis::StoreError> Command(const std::vector<std::string>& args);

  // PING; an error reply counts as a failure.
  std::expected<void, orvalis::StoreError> Ping();

 private:
  std::expected<Reply, orvalis::StoreError> run(const std::vector<const char*>& argv,
                                                const std::vector<std::size_t>& lengths);
  std::expected<std::unique_ptr<Connection>, orvalis::StoreError> take(
      std::chrono::steady_clock::time_point until);
  void give(std::unique_ptr<Connection> conn);
  std::expected<std::unique_ptr<Connection>, orvalis::StoreError> dial(
      std::chrono::steady_clock::time_point until);
  std::expected<std::unique_ptr<Connection>, orvalis::StoreError> connect(const std::string& host,
                                                                          int port);

  const Options options_;
  const std::string host_;
  const int port_;
  const std::shared_ptr<Primary> primary_;  // with Sentinels only
  HandlePool<Connection> handles_;
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace platform::redis
