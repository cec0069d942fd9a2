// When the server hands freed memory back: once, after the first quiet interval that follows
// work, and never while work goes on or once it is already quiet.
#include <gtest/gtest.h>

#include "platform/memory_release.h"

TEST(IdleReleaseTest, ReleasesOnceAfterTheFirstQuietIntervalFollowingWork) {
  struct Step {
    bool touched;   // work came during the interval
    bool releases;  // what the tick at its end says
  };
  const Step steps[] = {
      {false, false},  // quiet from the start: nothing to give back
      {true, false},   {true, false},  // under load
      {false, true},                   // the first quiet interval
      {false, false},  {false, false}, // already given back
      {true, false},   {false, true},  // a short burst
  };
  platform::IdleRelease idle;
  int i = 0;
  for (const Step& s : steps) {
    if (s.touched) {
      idle.Touch();
      idle.Touch();
    }
    EXPECT_EQ(idle.Tick(), s.releases) << "interval " << i;
    ++i;
  }
}
