// Holds back repeats of identical log lines, so that a fault hit by every request (or a line
// that anyone can cause) cannot flood the log: the first is written, later ones within a second
// of the last written are only counted, and the count goes out with the line's text at most
// once a second: when the line comes again, or when any later line finds it due.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ovlog {

class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // A line to write: its level, caller and text as given to Admit, and how many identical
  // lines it stands for (1 for a line written as it came).
  struct Line {
    int level = 0;
    std::string caller;
    std::string text;
    std::uint64_t count = 1;
  };

  // Identical lines closer together than this are counted, not written.
  static constexpr std::chrono::seconds kWindow{1};
  // Lines tracked at most; past it new lines are written untracked.
  static constexpr std::size_t kMaxTracked = 4096;

  // What to write now for a line (identical: same level, caller and text): the counts that
  // fell due, then the line itself unless it was held back.
  std::vector<Line> Admit(int level, std::string_view caller, std::string_view text,
                          Clock::time_point now);

  // What the log shows for the line: its text, and how many identical lines it stands for
  // when more than one.
  static std::string Text(const Line& line);

 private:
  struct Seen {
    Line line;
    Clock::time_point written;
    std::uint64_t held = 0;
  };
  void sweep(Clock::time_point now, std::vector<Line>& out);

  std::unordered_map<std::string, Seen> seen_;
  Clock::time_point lastSweep_{};
};

}  // namespace ovlog
