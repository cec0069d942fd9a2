// Bound values, typed row access and placeholder lists, without a server.
#include <gtest/gtest.h>

#include "platform/mysql/value.h"

using namespace platform::mysql;

TEST(MysqlValueTest, LiteralsBindAsTheirOwnKinds) {
  // Each literal kind lands in its own variant alternative: the string literal in std::string, an
  // int in int64_t, an unsigned in uint64_t and a double in double.
  EXPECT_TRUE(std::holds_alternative<std::string>(Value("x").get()));  // never a bool
  EXPECT_TRUE(std::holds_alternative<bool>(Value(true).get()));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(Value(7).get()));
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(Value(7u).get()));
  EXPECT_TRUE(std::holds_alternative<double>(Value(0.5).get()));
  // Both a default Value and an empty optional count as NULL, while a filled optional unwraps to
  // the string it holds.
  EXPECT_TRUE(Value().IsNull());
  EXPECT_TRUE(Value(std::optional<std::string>{}).IsNull());
  EXPECT_EQ(std::get<std::string>(Value(std::optional<std::string>{"y"}).get()), "y");
}

TEST(MysqlValueTest, RowsConvertLenientlyByIndexAndName) {
  // The rows share these column names through the shared_ptr, and the five cells below match them
  // by position, with the last cell empty and so NULL.
  auto cols = std::make_shared<Columns>(Columns{{"id", "Count", "flag", "ratio", "missing"}});
  Row row(cols, {Cell{std::string("abc")}, Cell{std::int64_t{42}}, Cell{std::string("1")},
                 Cell{2.5}, Cell{}});
  EXPECT_EQ(row.Text(0), "abc");
  EXPECT_EQ(row.Text("count"), "42");  // case-insensitive fallback
  EXPECT_EQ(row.Int64("Count"), 42);
  // The text cell "1" reads as true, so typed getters convert text cells as well as native ones.
  EXPECT_TRUE(row.Bool("flag"));
  EXPECT_DOUBLE_EQ(row.Double(3), 2.5);
  EXPECT_TRUE(row.IsNull("missing"));
  EXPECT_EQ(row.Text("missing"), "");
  // An unknown name or an out-of-range index reads as NULL rather than failing.
  EXPECT_TRUE(row.IsNull("no such column"));
  EXPECT_TRUE(row.IsNull(99));
  EXPECT_EQ(Row(cols, {Cell{std::string("12.00")}}).Int64(0), 12);  // DECIMAL text
  // Taking a text converts as Text does; a text cell is left empty behind it.
  EXPECT_EQ(row.TakeText(0), "abc");
  EXPECT_EQ(row.Text(0), "");
  EXPECT_EQ(row.TakeText(1), "42");
  // Taking text from the int cell leaves that cell readable as 42, and taking from a NULL cell or
  // past the end yields an empty string.
  EXPECT_EQ(row.Int64(1), 42);
  EXPECT_EQ(row.TakeText(4), "");
  EXPECT_EQ(row.TakeText(99), "");
}

TEST(MysqlValueTest, PlaceholdersExpandOnePerValue) {
  // Zero values give an empty string, and n values give n question marks joined by a comma and a
  // space.
  EXPECT_EQ(Placeholders(0), "");
  EXPECT_EQ(Placeholders(1), "?");
  EXPECT_EQ(Placeholders(3), "?, ?, ?");
  Params p{"first"};
  // AppendParams adds after the existing entries, so "first" stays at index 0 and "b" lands at
  // index 2.
  AppendParams(p, std::vector<std::string>{"a", "b"});
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(std::get<std::string>(p[2].get()), "b");
}
