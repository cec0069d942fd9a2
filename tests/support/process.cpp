/*
 * Starts the built executable with fork and execv, with standard input from /dev/null and output
 * and error sent to temporary files that are read back as text. RunProcess waits for the child
 * under a deadline and kills it past that. BackgroundProcess keeps the child, polls it with
 * waitpid, and ends it on Stop or destruction.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvalis::testing {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pid_t spawn(const std::vector<std::string>& args, const std::string& cwd, const std::string& out,
            const std::string& err) {
  // In the parent this returns the child's pid.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int n = ::open("/dev/null", O_RDONLY);
  // A failed open or chdir, like a failed execv, ends the child with status 127.
  if (o < 0 || e < 0 || n < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
  ::dup2(n, 0);
  ::dup2(o, 1);
  ::dup2(e, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

int waitFor(pid_t pid, std::chrono::milliseconds timeout, bool& ended) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  while (true) {
    // WNOHANG checks without blocking; the loop polls every 20 ms until the deadline, so a zero
    // timeout checks once.
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      ended = true;
      // A child ended by a signal reports -1.
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ended = false;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string tempPath(const char* tag) {
  std::string t = "/tmp/ovproc-" + std::string(tag) + "-XXXXXX";
  // mkstemp replaces XXXXXX with a unique suffix and creates the file; only its name is kept.
  const int fd = ::mkstemp(t.data());
  if (fd >= 0) ::close(fd);
  return t;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& args, const std::string& cwd,
                         std::chrono::seconds timeout) {
  const std::string out = tempPath("out"), err = tempPath("err");
  const pid_t pid = spawn(args, cwd, out, err);
  ProcessResult r;
  bool ended = false;
  r.status = waitFor(pid, timeout, ended);
  // Past the timeout the child is killed and reaped, and status stays -1.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Output is read only once the child has ended; then the files are removed.
  r.out = readAll(out);
  r.err = readAll(err);
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  return r;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& args, const std::string& cwd)
    : outPath_(tempPath("bgout")), errPath_(tempPath("bgerr")) {
  pid_ = spawn(args, cwd, outPath_, errPath_);
}

BackgroundProcess::~BackgroundProcess() {
  Stop();
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

std::string BackgroundProcess::Out() const { return readAll(outPath_); }
std::string BackgroundProcess::Err() const { return readAll(errPath_); }

// Rereads the whole output file every 50 ms.
bool BackgroundProcess::WaitForOutput(const std::string& text, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Out().find(text) != std::string::npos) return true;
    if (pid_ > 0) {
      bool ended = false;
      const int st = waitFor(pid_, std::chrono::milliseconds(0), ended);
      // The process ended: its status is kept for Wait, and output written just before the exit
      // gets one last check.
      if (ended) {
        status_ = st;
        pid_ = -1;
        return Out().find(text) != std::string::npos;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int BackgroundProcess::Wait(std::chrono::seconds timeout) {
  // Once the end is known, Wait returns the status recorded then, without waiting.
  if (pid_ <= 0) return status_;
  bool ended = false;
  const int st = waitFor(pid_, timeout, ended);
  if (ended) {
    status_ = st;
    pid_ = -1;
  }
  return ended ? st : -1;
}

void BackgroundProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  bool ended = false;
  // Three seconds after SIGTERM the process is killed and reaped.
  waitFor(pid_, std::chrono::milliseconds(3000), ended);
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

// ORVALIS_BINARY is a macro the build must define.
std::string OrvalisBinary() { return ORVALIS_BINARY; }

}  // namespace orvalis::testing
