// The JSON field reader's options beyond request bodies: reading on past a wrong type, and
// optional fields that tell a missing or null key from a set one.
#include <optional>
#include <string>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include "platform/json/field_reader.h"

using platform::json::FieldReader;

namespace {

// Every field is optional, so a test can tell a key that was never set from one that was read. A
// missing key, or one holding null, leaves the optional empty.
struct Settings {
  std::optional<std::string> name;
  std::optional<bool> on;
  std::optional<std::int64_t> size;
};

// Reads the "Section" object under the given error policy and returns the first error text, or ""
// when there is none. Keys match regardless of case, as "section" and "NAME" show.
std::string readSettings(const std::string& text, FieldReader::OnError onError, Settings& out) {
  const auto v = boost::json::parse(text);
  FieldReader root(v.as_object(), {}, onError);
  root.Object("Section", [&](FieldReader& s) {
    s.Text("name", out.name);
    s.Bool("on", out.on);
    s.Int("size", out.size);
  });
  return root.Error();
}

TEST(FieldReaderTest, OptionalFieldsStayEmptyWhenMissingOrNull) {
  Settings s;
  EXPECT_EQ(readSettings(R"({"section":{"NAME":"a","on":null}})", FieldReader::OnError::Stop, s),
            "");
  EXPECT_EQ(s.name, "a");
  EXPECT_FALSE(s.on.has_value());
  EXPECT_FALSE(s.size.has_value());
}

// The same wrong types under both policies. Stop halts at the first, so size is never read.
// KeepGoing leaves each bad field empty, still reads size, and reports only the first error.
TEST(FieldReaderTest, KeepGoingReadsPastAWrongTypeAndReportsTheFirst) {
  const std::string text = R"({"Section":{"name":7,"on":"yes","size":12}})";
  Settings stopped;
  EXPECT_EQ(readSettings(text, FieldReader::OnError::Stop, stopped),
            "json: cannot read number into field \"Section.name\" of type string");
  EXPECT_FALSE(stopped.size.has_value());

  Settings kept;
  EXPECT_EQ(readSettings(text, FieldReader::OnError::KeepGoing, kept),
            "json: cannot read number into field \"Section.name\" of type string");
  EXPECT_FALSE(kept.name.has_value());
  EXPECT_FALSE(kept.on.has_value());
  EXPECT_EQ(kept.size, 12);
}

}  // namespace
