// A TLS connection's application data written by OpenSSL straight to its socket, for the file
// bodies of an HTTPS answer. The stream's own engine writes through a memory BIO pair, one
// record per turn of the I/O loop, copying every byte twice on the way; for a large file that
// costs as much as the encryption. While a writer lives the SSL object's writes go to the
// socket; its destructor gives them back to the engine. It is made only between whole writes
// (no record of the engine's waits for the socket) and nothing else of the connection may read
// or write meanwhile.
#pragma once

#include <cstddef>
#include <string_view>

struct ssl_st;
struct bio_st;

namespace platform::http::detail {

class DirectTlsWriter {
 public:
  DirectTlsWriter(ssl_st* ssl, int fd);
  DirectTlsWriter(const DirectTlsWriter&) = delete;
  DirectTlsWriter& operator=(const DirectTlsWriter&) = delete;
  ~DirectTlsWriter();

  // Set up: false when OpenSSL could not make the socket's BIO (the engine keeps writing).
  explicit operator bool() const { return socketBio_ != nullptr; }

  enum class Result { Done, WouldBlock, Failed };
  // Encrypts and sends as much of `data` as the socket takes; `written` counts the bytes of it
  // that went. After WouldBlock the next call must pass the rest of the same bytes (OpenSSL may
  // hold a record of them that the socket did not take yet).
  Result Write(std::string_view data, std::size_t& written);

 private:
  ssl_st* ssl_;
  bio_st* engineBio_ = nullptr;  // the engine's end, one reference of ours while we write
  bio_st* socketBio_ = nullptr;  // owned by the SSL object once set
};

}  // namespace platform::http::detail
