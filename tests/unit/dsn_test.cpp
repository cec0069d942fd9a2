// Data-source parsing, the form shown in logs, appended options and durations.
#include <gtest/gtest.h>

#include "platform/mysql/dsn.h"

using namespace platform::mysql;
using namespace std::chrono_literals;

TEST(DsnTest, ParsesTheUsualForms) {
  struct Case {
    std::string text;
    std::string user, password;
    // hasPassword is what separates "u:@" (a colon with an empty password) from "u@" (no colon at
    // all). Password alone cannot tell them apart, since both leave it empty.
    bool hasPassword;
    std::string net, host;
    unsigned port;
    std::string socket, db;
    // hasOptions is true even for a bare trailing "?" with nothing after it, as the unix-socket
    // row expects.
    bool hasOptions;
  };
  const Case cases[] = {
      {"admin@tcp(localhost:3306)/orvalis", "admin", "", false, "tcp", "localhost", 3306, "",
       "orvalis", false},
      {"u:secret@tcp(db.local:3307)/app", "u", "secret", true, "tcp", "db.local", 3307, "", "app",
       false},
      // The last "@" before the address ends the credentials; the first ":" ends the user.
      {"u:p@ss:w/rd@tcp(127.0.0.1:3306)/x", "u", "p@ss:w/rd", true, "tcp", "127.0.0.1", 3306, "",
       "x", false},
      {"u:a)b?c@tcp(h:1)/x?timeout=1s", "u", "a)b?c", true, "tcp", "h", 1, "", "x", true},
      {"u:@tcp(h)/x", "u", "", true, "tcp", "h", 3306, "", "x", false},
      {"u:p/w@/x", "u", "p/w", true, "tcp", "127.0.0.1", 3306, "", "x", false},
      {"u@tcp/x", "u", "", false, "tcp", "127.0.0.1", 3306, "", "x", false},
      {"/x", "", "", false, "tcp", "127.0.0.1", 3306, "", "x", false},
      {"u:p@tcp([::1]:3310)/", "u", "p", true, "tcp", "::1", 3310, "", "", false},
      {"u:p@unix(/run/mysqld/mysqld.sock)/x?", "u", "p", true, "unix", "", 3306,
       "/run/mysqld/mysqld.sock", "x", true},
      // An option value may hold "/" without moving the database name.
      {"u:p@/x?loc=Europe/Helsinki", "u", "p", true, "tcp", "127.0.0.1", 3306, "", "x", true},
  };
  for (const auto& c : cases) {
    // Tags every failure in this iteration with the input text, so the failing row is named even
    // though the assertions below carry no message of their own.
    SCOPED_TRACE(c.text);
    auto ds = ParseDataSource(c.text);
    // An ASSERT inside the loop returns from the whole test, so no later row is checked once one
    // fails to parse. It also keeps the dereferences below from running on an error.
    ASSERT_TRUE(ds) << ds.error();
    EXPECT_EQ(ds->User, c.user);
    EXPECT_EQ(ds->Password, c.password);
    EXPECT_EQ(ds->HasPassword, c.hasPassword);
    EXPECT_EQ(ds->Net, c.net);
    // Host and port are compared only on tcp rows. The unix row compares the socket path instead,
    // and whatever Host holds for a socket is left unchecked.
    if (c.net == "tcp") {
      EXPECT_EQ(ds->Host, c.host);
      EXPECT_EQ(ds->Port, c.port);
    } else {
      EXPECT_EQ(ds->Socket, c.socket);
    }
    EXPECT_EQ(ds->DbName, c.db);
    EXPECT_EQ(ds->HasOptions, c.hasOptions);
  }
}

TEST(DsnTest, UnderstandsItsOptions) {
  // One text carries each option the tests expect the parser to know, plus an unknown one. "1m30s"
  // sums to 90 seconds, and the charset list "utf8mb4,utf8" yields only its first entry.
  auto ds = ParseDataSource(
      "u:p@tcp(h:1)/x?multiStatements=true&timeout=1m30s&readTimeout=500ms&writeTimeout=2s"
      "&charset=utf8mb4,utf8&tls=skip-verify&parseTime=true&loc=Local&somethingElse=1");
  ASSERT_TRUE(ds) << ds.error();
  EXPECT_TRUE(ds->MultiStatements);
  EXPECT_EQ(ds->Timeout, 90s);
  EXPECT_EQ(ds->ReadTimeout, 500ms);
  EXPECT_EQ(ds->WriteTimeout, 2s);
  EXPECT_EQ(ds->Charset, "utf8mb4");
  EXPECT_EQ(ds->Tls, TlsMode::SkipVerify);
  // All nine key=value pairs are kept in Params, including somethingElse, so an unknown option is
  // stored rather than refused.
  EXPECT_EQ(ds->Params.size(), 9u);

  // With no options at all, the defaults are multiStatements off, charset utf8mb4 and TLS off.
  auto defaults = ParseDataSource("u@tcp(h)/x");
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->MultiStatements);
  EXPECT_EQ(defaults->Charset, "utf8mb4");
  EXPECT_EQ(defaults->Tls, TlsMode::Off);

  // A later value wins, as a second multiStatements appended by the caller must.
  auto later = ParseDataSource("u@tcp(h)/x?multiStatements=false&multiStatements=true");
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->MultiStatements);

  // A second "?" starts nothing: the option is part of the value before it.
  auto second = ParseDataSource("u@tcp(h)/x?a=1?multiStatements=true");
  ASSERT_TRUE(second);
  // The whole tail "1?multiStatements=true" became the value of a, so MultiStatements keeps its
  // default of false.
  EXPECT_FALSE(second->MultiStatements);
}

TEST(DsnTest, RefusesBadTextsWithoutQuotingThem) {
  // Every text must fail to parse, and the error message must not contain the password, so the
  // message can be logged as it is. The last four rows fail on an option value rather than on the
  // address.
  const std::string cases[] = {
      "u:hunter2@tcp(h:3306)",     // no "/dbname"
      "u:hunter2@tcp(h:3306/x",    // unclosed address
      "u:hunter2@udp(h:3306)/x",   // unknown network
      "u:hunter2@tcp(h:99999)/x",  // bad port
      "u:hunter2@tcp(h:1)/x?multiStatements=yes",
      "u:hunter2@tcp(h:1)/x?timeout=ten",
      "u:hunter2@tcp(h:1)/x?tls=custom",
      "u:hunter2@tcp(h:1)/x?charset=utf8;drop",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto ds = ParseDataSource(c);
    ASSERT_FALSE(ds);
    // npos from find means the password occurs nowhere in the message.
    EXPECT_EQ(ds.error().find("hunter2"), std::string::npos);
  }
}

TEST(DsnTest, RedactedFormNeverHoldsThePassword) {
  struct Case {
    std::string text, password, shown;
  };
  // For a text that parses, the password alone becomes "***" and the rest stays as written. For
  // one that does not parse, everything before the last "@" is replaced, whatever it held.
  const Case cases[] = {
      {"u:secret@tcp(h:1)/x?timeout=1s", "secret", "u:***@tcp(h:1)/x?timeout=1s"},
      {"u:p@ss:w/rd@tcp(h:1)/x", "p@ss:w/rd", "u:***@tcp(h:1)/x"},
      {"admin@tcp(localhost:3306)/orvalis", "", "admin@tcp(localhost:3306)/orvalis"},
      // Not parseable: nothing before the last "@" survives.
      {"u:s3cr@t-no-slash@tcp(h:1)", "s3cr@t-no-slash", "***@tcp(h:1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto shown = RedactDataSource(c.text);
    EXPECT_EQ(shown, c.shown);
    // Rows without a password skip the search, since find of an empty string matches at position 0
    // and the check would always fail.
    if (!c.password.empty()) {
      EXPECT_EQ(shown.find(c.password), std::string::npos);
    }
  }
}

TEST(DsnTest, AppendOptionJoinsWithQuestionMarkOrAmpersand) {
  struct Case {
    std::string text, want;
  };
  // AppendOption uses "?" when the text has no options yet and "&" when it has. It adds neither
  // after a trailing "?" or "&".
  const Case cases[] = {
      {"u:p@tcp(h:1)/x", "u:p@tcp(h:1)/x?multiStatements=true"},
      {"u:p@tcp(h:1)/x?parseTime=true", "u:p@tcp(h:1)/x?parseTime=true&multiStatements=true"},
      {"u:p@tcp(h:1)/x?", "u:p@tcp(h:1)/x?multiStatements=true"},
      {"u:p@tcp(h:1)/x?a=1&", "u:p@tcp(h:1)/x?a=1&multiStatements=true"},
      // A "?" inside the password is not the start of the options.
      {"u:p?q@tcp(h:1)/x", "u:p?q@tcp(h:1)/x?multiStatements=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = AppendOption(c.text, "multiStatements", "true");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, c.want);
    // Parsing the result back proves the appended option took effect, not just that the text looks
    // right.
    auto ds = ParseDataSource(*out);
    ASSERT_TRUE(ds) << ds.error();
    EXPECT_TRUE(ds->MultiStatements);
  }
  // A text without a "/" has no database part to hang options on, so the append is refused.
  EXPECT_FALSE(AppendOption("no-slash-here", "multiStatements", "true"));
}

TEST(DsnTest, ParsesDurations) {
  struct Case {
    std::string text;
    std::chrono::milliseconds want;
  };
  // Durations come back as milliseconds. "1m30s" sums its parts to 90000 ms, "1.5s" gives 1500 ms,
  // and "1us" gives 1 ms rather than 0. A bare "0" needs no unit.
  const Case cases[] = {{"0", 0ms}, {"10s", 10s},     {"250ms", 250ms}, {"1m30s", 90s},
                        {"2h", 2h}, {"1.5s", 1500ms}, {"1us", 1ms}};
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // Refused: the empty string, a number with no unit, a unit with no number, an unknown unit, a
  // minus sign and a doubled decimal point.
  for (const char* bad : {"", "10", "s", "1x", "-1s", "1..2s"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}
