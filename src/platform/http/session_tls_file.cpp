// File bodies under TLS. sendfile cannot encrypt, so the file is read in large pieces and
// OpenSSL writes each straight to the socket (DirectTlsWriter) instead of through the stream's
// engine, whose memory BIOs copy every byte twice and take one turn of the loop per record.
// Like sendfile on a plain socket, a full socket is waited on under the write time-out, and
// other connections of the I/O thread run after each few MiB.
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>

#include "platform/http/detail/session.h"

namespace platform::http::detail {

template <class Stream>
void Session<Stream>::sendFileTls(std::size_t index, std::uint64_t offset, std::uint64_t left) {
  if (!direct_) {
    beast::error_code ec;
    socket().native_non_blocking(true, ec);
    direct_.emplace(stream_.native_handle(), socket().native_handle());
    if (ec || !*direct_) {
      return failFileSend();
    }
    fileHeldFrom_ = fileHeldTo_ = 0;
  }
  const int fd = std::get<FileRange>(parts_[index]).file->Fd();
  std::uint64_t sentThisTurn = 0;
  while (left > 0 || fileHeldFrom_ < fileHeldTo_) {
    if (fileHeldFrom_ == fileHeldTo_) {
      if (sentThisTurn >= kSendfileTurn) {
        net::post(stream_.get_executor(), [self = this->shared_from_this(), index, offset, left] {
          self->sendFileTls(index, offset, left);
        });
        return;
      }
      if (!readFileChunk(fd, offset, left)) {
        return failFileSend();
      }
    }
    std::size_t sent = 0;
    const auto result = direct_->Write(
        std::string_view(fileBuf_.data() + fileHeldFrom_, fileHeldTo_ - fileHeldFrom_), sent);
    fileHeldFrom_ += sent;
    sentThisTurn += sent;
    if (result == DirectTlsWriter::Result::WouldBlock) {
      return waitToSendFile(index, offset, left);
    }
    if (result == DirectTlsWriter::Result::Failed) {
      return failFileSend();
    }
  }
  // Every record is on the socket: the engine writes what follows.
  direct_.reset();
  fileBuf_ = std::vector<char>();
  sendPart(index + 1);
}

// The next piece of the file into fileBuf_; false when it cannot be read, or is shorter than it
// was a moment ago (the promised length cannot be kept).
template <class Stream>
bool Session<Stream>::readFileChunk(int fd, std::uint64_t& offset, std::uint64_t& left) {
  fileBuf_.resize(kFileChunk);
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk));
  ssize_t n = 0;
  do {
    n = ::pread(fd, fileBuf_.data(), want, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    return false;
  }
  fileHeldFrom_ = 0;
  fileHeldTo_ = static_cast<std::size_t>(n);
  offset += static_cast<std::uint64_t>(n);
  left -= static_cast<std::uint64_t>(n);
  return true;
}

// The socket is full: the rest once it takes more, or the end of the connection after the
// write time-out (the wait is not the stream's, so the timer is our own).
template <class Stream>
void Session<Stream>::waitToSendFile(std::size_t index, std::uint64_t offset, std::uint64_t left) {
  writeTimer_.expires_after(shared_.options.writeTimeout);
  writeTimer_.async_wait([self = this->shared_from_this()](const beast::error_code& e) {
    if (!e) {
      self->closeNow();
    }
  });
  socket().async_wait(tcp::socket::wait_write, [self = this->shared_from_this(), index, offset,
                                                left](const beast::error_code& e) {
    self->writeTimer_.cancel();
    if (e) {
      return self->failFileSend();
    }
    self->sendFileTls(index, offset, left);
  });
}

template <class Stream>
void Session<Stream>::failFileSend() {
  direct_.reset();
  fileBuf_ = std::vector<char>();
  closeNow();
}

template void Session<TlsStream>::sendFileTls(std::size_t index, std::uint64_t offset,
                                              std::uint64_t left);

}  // namespace platform::http::detail
