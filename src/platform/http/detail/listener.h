// The listening socket of the HTTP server: binds the address, accepts on the first I/O context
// and spreads the accepted sockets over all of them; out of descriptors, it sheds the waiting
// connection with a spare one. Private to the .cpp files of platform/http.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fd.h"

namespace platform::http::detail {

class Listener {
 public:
  using Contexts = std::vector<std::unique_ptr<boost::asio::io_context>>;
  using OnSocket = std::function<void(boost::asio::ip::tcp::socket)>;
  using OnError = std::function<void(std::string_view)>;

  // The contexts and the stop flag must outlive the listener.
  Listener(Contexts& contexts, const std::atomic<bool>& stopping, OnSocket onSocket,
           OnError onError);

  // ":3000" (every interface), "127.0.0.1:0", "[::1]:8080", "localhost:3000"; the error text.
  std::optional<std::string> Bind(const std::string& address);
  // Starts the accept loop; runs once the first context runs.
  void Start() { doAccept(); }
  // Stops accepting: the listening socket is closed on its context. Safe from any thread.
  void Close();
  // The bound port, 0 when there is none.
  std::uint16_t Port() const;

 private:
  void doAccept();
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  bool shed();
  void holdSpare();

  Contexts& contexts_;
  const std::atomic<bool>& stopping_;
  OnSocket onSocket_;
  OnError onError_;
  boost::asio::ip::tcp::acceptor acceptor_;  // on the first context, as is the retry timer
  boost::asio::steady_timer retry_;
  // Held open so that, out of descriptors, accept can still take a waiting connection and close
  // it rather than fail on it again and again.
  platform::fs::UniqueFd spare_;
  std::size_t nextContext_ = 0;  // only touched by the accept loop
};

}  // namespace platform::http::detail
