// Running the built executable from tests: one-shot commands and a server in the background.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvalis::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed by a signal or timed out
  std::string out, err;
};

// Runs `args` (args[0] is the program) in `cwd` and waits at most `timeout`.
ProcessResult RunProcess(const std::vector<std::string>& args, const std::string& cwd,
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// A process left running until Stop() or destruction (SIGTERM, then SIGKILL). Its standard
// output and error go to files that can be read while it runs.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& args, const std::string& cwd);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  std::string Out() const;
  std::string Err() const;
  // Waits until standard output holds `text`; false after the timeout or when the process ended.
  bool WaitForOutput(const std::string& text, std::chrono::seconds timeout);
  // The exit status once it has ended (waits at most `timeout`), -1 otherwise.
  int Wait(std::chrono::seconds timeout);
  void Stop();
  // The process ID while it runs; -1 once it is known to have ended.
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string outPath_, errPath_;
};

// The path of the built orvalis executable.
std::string OrvalisBinary();

}  // namespace orvalis::testing
