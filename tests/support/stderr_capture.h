// What the code under test writes to standard error (the log before a logger is installed)
// while the capture lives.
#pragma once

#include <cstdio>
#include <string>

namespace orvalis::testing {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture and returns everything written during it.
  std::string Text();

 private:
  void restore();

  std::FILE* file_;
  int saved_ = -1;
};

}  // namespace orvalis::testing
