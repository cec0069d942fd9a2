/*
 * Points descriptor 2 at an anonymous temporary file until Text() or destruction puts back the
 * saved original.
 */
#include "support/stderr_capture.h"

#include <unistd.h>

namespace orvalis::testing {

StderrCapture::StderrCapture() : file_(std::tmpfile()) {
  // Flushing first keeps text buffered before the capture out of the file.
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(::fileno(file_), STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  restore();
  std::fclose(file_);
}

std::string StderrCapture::Text() {
  restore();
  std::string out;
  std::rewind(file_);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
  return out;
}

void StderrCapture::restore() {
  // saved_ is -1 once restored, so Text() followed by the destructor restores only once.
  if (saved_ < 0) return;
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
}

}  // namespace orvalis::testing
