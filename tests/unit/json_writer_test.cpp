// Numbers as the writer puts them: whole ones as integers, others in their shortest plain form
// that reads back as the same double, so that the text compares equal to what a person typed.
#include "platform/json/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

namespace {

TEST(JsonWriterTest, NumbersThatAreNotWholeAreWrittenPlainAndShortest) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.5, "1.5"},       {0.25, "0.25"},         {-2.75, "-2.75"},
      {0.1, "0.1"},       {1000000.5, "1000000.5"}, {3.0, "3"},
      {0.0, "0"},         {1e-7, "1e-07"},         {1e22, "1e+22"},
  };
  for (const auto& c : cases) {
    const std::string text = platform::json::Serialize(boost::json::value(c.value));
    EXPECT_EQ(text, c.text) << c.value;
    EXPECT_EQ(boost::json::parse(text).to_number<double>(), c.value) << text;
  }
  EXPECT_EQ(platform::json::Serialize(boost::json::array{1.5, 2, "1.5"}), "[1.5,2,\"1.5\"]");
  // Every double reads back as itself.
  for (const double d : {0.1 + 0.2, 1.0 / 3.0, std::numeric_limits<double>::max(),
                         std::numeric_limits<double>::denorm_min()}) {
    const std::string text = platform::json::Serialize(boost::json::value(d));
    EXPECT_EQ(boost::json::parse(text).to_number<double>(), d) << text;
  }
}

}  // namespace
