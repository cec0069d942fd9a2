/*
 * Points an SSL object's writes straight at a socket for as long as the writer lives, then
 * restores the write BIO it had. The constructor keeps an extra reference to that BIO so the
 * destructor can hand it back, and Write loops SSL_write until the data is all sent, would block,
 * or fails.
 */
#include "platform/http/detail/tls_direct.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>

namespace platform::http::detail {

DirectTlsWriter::DirectTlsWriter(ssl_st* ssl, int fd) : ssl_(ssl) {
  BIO* sock = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* engine = SSL_get_wbio(ssl_);
  // On any failure the SSL object keeps its own write BIO untouched.
  if (sock == nullptr || engine == nullptr || BIO_up_ref(engine) != 1) {
    BIO_free(sock);
    return;
  }
  engineBio_ = engine;
  socketBio_ = sock;
  SSL_set0_wbio(ssl_, sock);  // drops the SSL object's reference to the engine's end, not ours
}

DirectTlsWriter::~DirectTlsWriter() {
  if (socketBio_ != nullptr) {
    SSL_set0_wbio(ssl_, engineBio_);  // hands our reference back, frees the socket's BIO
  }
}

DirectTlsWriter::Result DirectTlsWriter::Write(std::string_view data, std::size_t& written) {
  written = 0;
  while (written < data.size()) {
    // SSL_write takes an int, so larger data goes out in pieces of at most INT_MAX bytes.
    const auto want = static_cast<int>(std::min<std::size_t>(data.size() - written, INT_MAX));
    // Clears stale errors so SSL_get_error judges only this call.
    ERR_clear_error();
    const int n = SSL_write(ssl_, data.data() + written, want);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    // On WouldBlock, `written` still counts what was sent, so a caller can resume there.
    return SSL_get_error(ssl_, n) == SSL_ERROR_WANT_WRITE ? Result::WouldBlock : Result::Failed;
  }
  return Result::Done;
}

}  // namespace platform::http::detail
