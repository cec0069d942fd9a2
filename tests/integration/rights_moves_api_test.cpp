// Two moves that cross, over real HTTP on two connections at once: A into B while B goes into A.
// At most one may succeed, and the tree never makes a folder its own ancestor.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "support/rights_suite.h"

namespace {

using namespace orvalis;
using orvalis::testing::HttpClient;
using orvalis::testing::HttpResponse;

class RightsMovesApiTest : public orvalis::testing::RightsSuite {
 public:
  static std::string parentOf(const File& f) {
    return env->Rows("SELECT parent FROM file_cache WHERE id = ?", {f.ID}).at(0).at(0);
  }
};

TEST_F(RightsMovesApiTest, CrossingMovesNeverBothSucceed) {
  const Person ann = person("Ann");
  constexpr int kTries = 10;
  int bothMoved = 0, cycles = 0;
  for (int i = 0; i < kTries; ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    const File a = env->AddItem(ann.user, env->root, "A" + std::to_string(i), true);
    const File b = env->AddItem(ann.user, env->root, "B" + std::to_string(i), true);
    env->AddItem(ann.user, a, "in-a.txt", false, "a");
    env->AddItem(ann.user, b, "in-b.txt", false, "b");

    HttpClient first(env->Port()), second(env->Port());
    auto body = [](const File& item, const File& target) {
      return boost::json::serialize(
          boost::json::object{{"ID", boost::json::array{item.ID.c_str()}}, {"Path", target.ID}});
    };
    std::barrier start(2);
    HttpResponse aIntoB, bIntoA;
    std::thread t1([&] {
      start.arrive_and_wait();
      aIntoB = first.Post("/api/files/move", body(a, b), ann.auth);
    });
    std::thread t2([&] {
      start.arrive_and_wait();
      bIntoA = second.Post("/api/files/move", body(b, a), ann.auth);
    });
    t1.join();
    t2.join();

    if (aIntoB.status == 200 && bIntoA.status == 200) ++bothMoved;
    if (parentOf(a) == b.ID && parentOf(b) == a.ID) ++cycles;
    // Whatever won, each folder still hangs below the drive root somewhere.
    EXPECT_TRUE(parentOf(a) == env->root.ID || parentOf(b) == env->root.ID);
  }
  EXPECT_EQ(bothMoved, 0) << "of " << kTries << " tries";
  EXPECT_EQ(cycles, 0) << "of " << kTries << " tries";
}

}  // namespace
