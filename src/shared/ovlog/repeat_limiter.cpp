/*
 * Turns each log line into what should be written now. Lines with the same level, caller and text
 * share one entry in seen_, keyed by the three joined with tabs, which records when the line was
 * last written and how many repeats were held back since. Admit either writes a line, holds it
 * back, or writes it carrying the held count. At most once per window, Admit also calls sweep,
 * which emits counts that have fallen due and drops entries that have gone quiet; those counts
 * come before the current line.
 */
#include "shared/ovlog/repeat_limiter.h"

#include <optional>

#include <fmt/format.h>

namespace ovlog {

std::vector<RepeatLimiter::Line> RepeatLimiter::Admit(int level, std::string_view caller,
                                                      std::string_view text,
                                                      Clock::time_point now) {
  // Starts out as a line written as it came (count 1); reset below when it is only counted.
  std::optional<Line> line = Line{level, std::string(caller), std::string(text), 1};
  std::string key = fmt::format("{}\t{}\t{}", level, caller, text);
  if (auto it = seen_.find(key); it == seen_.end()) {
    // Past the cap the line is still written, but untracked, so none of its repeats is held back.
    if (seen_.size() < kMaxTracked) {
      seen_.emplace(std::move(key), Seen{*line, now, 0});
    }
  } else if (Seen& s = it->second; now - s.written < kWindow) {
    // Within a second of the last written copy: counted, nothing written.
    ++s.held;
    line.reset();
  } else {
    // Due again: the ones held back go out in one count line that this one joins.
    line->count = s.held + 1;
    // Example: three copies held, a fourth after the window, and it goes out as "text (4 identical
    // lines)".
    s.held = 0;
    s.written = now;
  }
  std::vector<Line> out;
  // One sweep per window for the whole table, not one per call.
  if (now - lastSweep_ >= kWindow) {
    sweep(now, out);
  }
  if (line) {
    out.push_back(std::move(*line));
  }
  return out;
}

void RepeatLimiter::sweep(Clock::time_point now, std::vector<Line>& out) {
  lastSweep_ = now;
  for (auto it = seen_.begin(); it != seen_.end();) {
    Seen& s = it->second;
    if (now - s.written < kWindow) {
      ++it;
      continue;
    }
    // The held copies go out as a count alone (the current line is not among them); written is
    // reset so further copies are counted for another window.
    if (s.held > 0) {
      Line due = s.line;
      due.count = s.held;
      out.push_back(std::move(due));
      s.held = 0;
      s.written = now;
      ++it;
      continue;
    }
    it = seen_.erase(it);  // quiet for a window: forgotten, so the table stays small
  }
}

std::string RepeatLimiter::Text(const Line& line) {
  // A count of 1 or less shows the bare text.
  if (line.count <= 1) {
    return line.text;
  }
  return fmt::format("{} ({} identical lines)", line.text, line.count);
}

}  // namespace ovlog
