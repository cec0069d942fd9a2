// E-mail against the SMTPS sink of the test services (implicit TLS, PLAIN login, its own
// certificate trusted through the mail client's CA setting): the notification mail byte for
// byte, escaping, the "never" switch, missing templates, an unreachable server, the account
// mails, the connection test and the links. Logs are read from standard error, where they go
// before an application logger is installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/app.h"
#include "app/notifications.h"
#include "platform/smtp/smtp.h"
#include "shared/ovmail/ovmail.h"
#include "store/sqlstore/file_store.h"
#include "store/sqlstore/notification_store.h"
#include "store/sqlstore/settings_store.h"
#include "store/sqlstore/user_store.h"
#include "support/services.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orvalis::NotificationMessage;
using orvalis::User;
using orvalis::testing::MailSink;
using orvalis::testing::MailsTo;
using orvalis::testing::SmtpSink;

// Every expected href and logo source in these tests is built by prefixing this value, which SetUp
// also writes into the site URL setting, so the two always agree.
constexpr const char* kSite = "https://files.example.org";

// A port on 127.0.0.1 where nothing listens.
std::string closedPort() { return std::to_string(orvalis::testing::FreePort()); }

using orvalis::testing::StderrCapture;

// Each test gets a freshly migrated database, SQL-backed user, settings, notification and file
// stores wired into app_, a config pointing at the shared SMTPS sink, and a working directory
// holding a copy of the templates.
class NotificationMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink is shared by the whole run; an empty maildir means it could not be set up, so the
    // test stops before touching any store.
    const SmtpSink& s = MailSink();
    ASSERT_FALSE(s.maildir.empty());
    // Migration runs first so the tables exist before any repository below is created on the same
    // pool.
    auto migrated = db_.Migrate();
    ASSERT_TRUE(migrated) << migrated.error();
    users_ = std::make_shared<orvalis::sqlstore::userRepository>(db_.Pool());
    app_.Store.User = users_;
    app_.Store.Settings = std::make_shared<orvalis::sqlstore::settingsRepository>(db_.Pool());
    app_.Store.Notifications =
        std::make_shared<orvalis::sqlstore::notificationRepository>(db_.Pool());
    app_.Store.File = std::make_shared<orvalis::sqlstore::fileRepository>(db_.Pool());

    // The config is changed in place and read again on each send, which is why setSmtpPort can
    // redirect a test after SetUp.
    auto& cfg = *app_.ConfigStore.Config;
    cfg.SetDefaults();
    cfg.ServerSettings.SiteURL = kSite;
    cfg.AppearanceSettings.HeaderTitle = "Acme <Files>";
    cfg.AppearanceSettings.ButtonColor = "#112233";
    cfg.EmailSettings.SMTPServer = s.host;
    cfg.EmailSettings.SMTPPort = s.port;
    cfg.EmailSettings.SMTPUsername = s.user;
    cfg.EmailSettings.SMTPPassword = s.password;
    // The sink's own certificate is trusted only through this process-wide setting, which TearDown
    // clears again.
    orvalis::ovmail::SetTrustedCAFile(s.caFile);

    // The mail code finds its templates relative to the working directory, so copying them and
    // changing into the copy lets a test delete a template without touching the source tree.
    fs::copy(fs::path(ORVALIS_SOURCE_DIR) / "templates", work_.path() / "templates");
    chdir_ = std::make_unique<orvalis::testing::ScopedChdir>(work_.path());
  }

  // Clears the process-wide CA setting made in SetUp so it does not carry into later tests.
  void TearDown() override { orvalis::ovmail::SetTrustedCAFile(""); }

  // Email and username are unique per call, so MailsTo(email) only ever returns the mails of this
  // one user, even though the sink keeps mails from every test.
  User addUser(const std::string& name, const std::string& lastName) {
    orvalis::NewUser n;
    n.Email = orvalis::testing::UniqueName("mail") + "@example.org";
    n.Role = "system_user";
    n.Username = orvalis::testing::UniqueName("u");
    n.Name = name;
    n.LastName = lastName;
    n.ClockDisplay = "24h";
    n.Quota = "Unlimited";
    auto u = users_->InsertUser(n);
    EXPECT_TRUE(u) << u.error().detail;
    return *u;
  }

  // The record is stored first, then Subject is set on the returned value; the mail's subject line
  // comes from this value. ItemID is unique so link checks match exactly one item.
  NotificationMessage notification(const User& sender, const User& receiver,
                                   const std::string& message = "shared a.txt with you",
                                   const std::string& app = "files") {
    auto n = app_.Store.Notifications->Create(sender, message, receiver.ID, app, "file_share",
                                              orvalis::testing::UniqueName("item"));
    EXPECT_TRUE(n);
    n->Subject = "New file notification";
    return *n;
  }

  // Re-reads the receiver's rows from the store, so the flag shows what the mail code wrote back
  // rather than the in-memory copy; a row that cannot be found fails the test and counts as
  // unsent.
  bool isSent(const NotificationMessage& n) {
    auto list = app_.Store.Notifications->Get(n.Receiver);
    for (const auto& row : *list) {
      if (row.ID == n.ID) return row.IsSent;
    }
    ADD_FAILURE() << "notification " << n.ID << " not found";
    return false;
  }

  void setSmtpPort(const std::string& port) {
    app_.ConfigStore.Config->EmailSettings.SMTPPort = port;
  }

  orvalis::testing::TestDatabase db_;
  orvalis::testing::TempDir work_{"ov-mail"};
  // Declared after work_, so it is destroyed first and leaves the temporary directory before that
  // directory is removed.
  std::unique_ptr<orvalis::testing::ScopedChdir> chdir_;
  orvalis::App app_;
  std::shared_ptr<orvalis::sqlstore::userRepository> users_;
};

TEST_F(NotificationMailTest, NotificationMailHasTheExactHeaderAndEscapedValues) {
  const User sender = addUser("Ann <b>", "O'Neil & Co");
  const User receiver = addUser("Rob", "Receiver");
  const auto n = notification(sender, receiver, "shared <script>alert(1)</script> & more with you");

  StderrCapture log;
  // generateEmail returns an error only on failure, so false here means the mail went out.
  EXPECT_FALSE(generateEmail(app_, n));
  const std::string logged = log.Text();

  const auto mails = MailsTo(receiver.Email);
  ASSERT_EQ(mails.size(), 1u);
  const std::string& mail = mails.front();
  // The envelope sender is the login as written, never the null reverse-path.
  const std::string from = MailSink().user;
  ASSERT_FALSE(from.empty());
  // Compared byte for byte: the subject is followed by a space before CRLF, "1.0" carries a
  // trailing semicolon, and three CRLFs lie between the header block and the doctype.
  const std::string head = "Return-Path: <" + from + ">\r\nDelivered-To: " +
                           receiver.Email +
                           "\r\n"
                           "Subject: New file notification \r\n"
                           "MIME-version: 1.0;\r\n"
                           "Content-Type: text/html; charset=\"UTF-8\";\r\n"
                           "\r\n\r\n\r\n"
                           "<!DOCTYPE html>";
  EXPECT_EQ(mail.substr(0, head.size()), head);
  // The message itself writes neither a From nor a To header; the addresses travel only in the
  // envelope.
  EXPECT_EQ(mail.find("From:"), std::string::npos);
  EXPECT_EQ(mail.find("\nTo:"), std::string::npos);

  // Both the message text and the sender's full name (name, a space, last name) are HTML-escaped,
  // the apostrophe as &#39;, and the header title is escaped inside the alt attribute.
  EXPECT_NE(mail.find("shared &lt;script&gt;alert(1)&lt;/script&gt; &amp; more with you"),
            std::string::npos);
  EXPECT_EQ(mail.find("<script>"), std::string::npos);
  EXPECT_NE(mail.find("<strong>Ann &lt;b&gt; O&#39;Neil &amp; Co</strong>"), std::string::npos);
  EXPECT_NE(mail.find("alt=\"Acme &lt;Files&gt;\""), std::string::npos);
  EXPECT_NE(mail.find(std::string("src=\"") + kSite + "/api/settings/appearances/image/logo\""),
            std::string::npos);
  EXPECT_NE(mail.find(std::string("href=\"") + kSite + "/drive/f/" + n.ItemID + "\""),
            std::string::npos);
  EXPECT_NE(mail.find("background-color:#112233;"), std::string::npos);
  // The date is computed with GetDate from the record's Created time, so the check does not depend
  // on when the test runs.
  EXPECT_NE(mail.find(">File share &middot; " + orvalis::GetDate(n.Created) + "<"),
            std::string::npos);
  EXPECT_NE(mail.find("You have a new notification"), std::string::npos);
  EXPECT_NE(mail.find(">Open</a>"), std::string::npos);

  EXPECT_TRUE(isSent(n));
  // The log keeps the format string with its "%s" in the text, which the test matches literally;
  // the SMTP password must never appear in standard error.
  EXPECT_NE(logged.find("sending notification to email: %s"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(MailSink().password), std::string::npos);
}

TEST_F(NotificationMailTest, ColourThatCouldAddStylesFallsBackToTheDefault) {
  // A value with a semicolon and url(...) is refused whole: the default colour is used and no part
  // of the given value reaches the mail.
  app_.ConfigStore.Config->AppearanceSettings.ButtonColor = "red;background:url(x)";
  const User sender = addUser("S", "S");
  const User receiver = addUser("R", "R");
  EXPECT_FALSE(generateEmail(app_, notification(sender, receiver)));
  const auto mails = MailsTo(receiver.Email);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("background-color:#7E57C2;"), std::string::npos);
  EXPECT_EQ(mails[0].find("url(x)"), std::string::npos);
}

TEST_F(NotificationMailTest, NeverStopsTheMailAndLeavesTheRecordUnsent) {
  const User sender = addUser("S", "S");
  const User own = addUser("Own", "Never");
  // A per-user "never" both suppresses the mail and leaves the stored record unsent.
  ASSERT_TRUE(app_.Store.Settings->UpdatePreferences(
      {{own.ID, "notifications", "send_email_notifications", "never"}}));
  const auto n1 = notification(sender, own);
  EXPECT_FALSE(generateEmail(app_, n1));
  EXPECT_TRUE(MailsTo(own.Email).empty());
  EXPECT_FALSE(isSent(n1));

  // Through the stored system defaults for a receiver without rows of their own.
  const User plain = addUser("Plain", "User");
  // Preferences under user ID "0" and category "default_notifications" act as the system defaults
  // for receivers without rows of their own.
  ASSERT_TRUE(app_.Store.Settings->UpdatePreferences(
      {{"0", "default_notifications", "send_email_notifications", "never"}}));
  const auto n2 = notification(sender, plain);
  EXPECT_FALSE(generateEmail(app_, n2));
  EXPECT_TRUE(MailsTo(plain.Email).empty());
  EXPECT_FALSE(isSent(n2));

  // "immediately" mails again.
  ASSERT_TRUE(app_.Store.Settings->UpdatePreferences(
      {{"0", "default_notifications", "send_email_notifications", "immediately"}}));
  const auto n3 = notification(sender, plain);
  // Switching the default to "immediately" makes the next notification mail and be marked sent.
  EXPECT_FALSE(generateEmail(app_, n3));
  EXPECT_EQ(MailsTo(plain.Email).size(), 1u);
  EXPECT_TRUE(isSent(n3));
}

TEST_F(NotificationMailTest, StepsThatEndEarlySendNothingAndMarkNothing) {
  const User sender = addUser("S", "S");
  const User receiver = addUser("R", "R");

  // No receiver: a warning, success, nothing sent.
  NotificationMessage ghost = notification(sender, receiver);
  // An ID no user has: generateEmail returns no error but logs the "user is nil" warning and sends
  // nothing.
  ghost.Receiver = "no-such-user";
  StderrCapture warn;
  EXPECT_FALSE(generateEmail(app_, ghost));
  EXPECT_NE(warn.Text().find("%s: user is nil"), std::string::npos);

  // A missing template file: the error is returned and logged, the record stays unsent.
  fs::remove(work_.path() / "templates" / "notification.html");
  const auto n = notification(sender, receiver);
  StderrCapture log;
  auto err = generateEmail(app_, n);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("notification.html"), std::string::npos) << *err;
  EXPECT_NE(log.Text().find("notification.html"), std::string::npos);
  EXPECT_TRUE(MailsTo(receiver.Email).empty());
  EXPECT_FALSE(isSent(n));
}

TEST_F(NotificationMailTest, UnreachableServerIsLoggedAndTheRecordStaysUnsent) {
  // A port with nothing listening: unlike a missing receiver, this failure is returned as an error
  // and logged as JSON at error level with an "smtp: " prefix.
  setSmtpPort(closedPort());
  const User sender = addUser("S", "S");
  const User receiver = addUser("R", "R");
  const auto n = notification(sender, receiver);
  StderrCapture log;
  EXPECT_TRUE(generateEmail(app_, n));  // the failed send is reported
  const std::string logged = log.Text();
  EXPECT_NE(logged.find("\"level\":\"error\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("smtp: "), std::string::npos) << logged;
  EXPECT_EQ(logged.find(MailSink().password), std::string::npos);
  EXPECT_FALSE(isSent(n));
}

TEST_F(NotificationMailTest, AccountMailsCarryTheLinkButNeverLogIt) {
  const User user = addUser("New", "Member");
  struct Case {
    // Each case holds the sending function, the expected subject and heading, and the format line
    // it logs.
    void (*send)(orvalis::App&, const User&, const std::string&);
    std::string subject, title, logLine;
  };
  const Case cases[] = {
      {&orvalis::SendFinishRegistrationEmail, "Welcome to orvalis! Finish setting up your account!",
       "Welcome to orvalis", "user with email %s invited to join"},
      {&orvalis::SendPasswordResetEmail, "Password reset", "Password reset",
       "password reset email sent to: %s"},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    // The running count makes each token distinct, so the loop can pick the one mail carrying it
    // out of all mails to the same address; seen is 1 after the first case and 2 after the second.
    const std::string token = "0123456789abcdef0123456789abcdef0123" + std::to_string(seen);
    StderrCapture log;
    c.send(app_, user, token);
    const std::string logged = log.Text();
    const auto mails = MailsTo(user.Email);
    ASSERT_EQ(mails.size(), ++seen) << c.subject;
    const std::string* mail = nullptr;
    for (const auto& m : mails) {
      if (m.find(token) != std::string::npos) mail = &m;
    }
    ASSERT_NE(mail, nullptr) << c.subject;
    EXPECT_NE(mail->find("Subject: " + c.subject + " \r\nMIME-version: 1.0;\r\n"),
              std::string::npos);
    EXPECT_NE(mail->find(">" + c.title + "<"), std::string::npos);
    // Both account mails link to /reset/<token> under the site URL; the token must be in the mail
    // but never in the log.
    EXPECT_NE(mail->find(std::string("href=\"") + kSite + "/reset/" + token + "\""),
              std::string::npos);
    EXPECT_NE(logged.find(c.logLine), std::string::npos) << logged;
    EXPECT_EQ(logged.find(token), std::string::npos) << logged;
  }
}

TEST_F(NotificationMailTest, ConnectionTestNeedsTheServerAndTheLogin) {
  const SmtpSink& s = MailSink();
  orvalis::ovmail::SMTPConfig good;
  good.Server = s.host;
  good.Port = s.port;
  good.Username = s.user;
  good.Password = s.password;
  // TestConnection returns an expected value; a good login must both succeed and report true.
  auto ok = orvalis::ovmail::TestConnection(good);
  EXPECT_TRUE(ok && *ok) << (ok ? "" : ok.error());

  auto wrong = good;
  wrong.Password = "not-the-password";
  auto refused = orvalis::ovmail::TestConnection(wrong);
  ASSERT_FALSE(refused);
  // A refused login is reported without echoing the wrong password.
  EXPECT_EQ(refused.error().find("not-the-password"), std::string::npos);

  auto closed = good;
  closed.Port = closedPort();
  EXPECT_FALSE(orvalis::ovmail::TestConnection(closed));

  // The certificate names 127.0.0.1 and localhost, and is trusted only through the CA setting.
  orvalis::ovmail::SetTrustedCAFile("");
  // With the CA setting cleared, the same good config no longer connects.
  EXPECT_FALSE(orvalis::ovmail::TestConnection(good));
}

TEST_F(NotificationMailTest, DataIsSentIntactAndAddressesCannotAddCommands) {
  const SmtpSink& s = MailSink();
  platform::smtp::Options o;
  o.host = s.host;
  o.port = s.port;
  o.username = s.user;
  o.password = s.password;
  o.sender = "notifications@example.org";
  o.caFile = s.caFile;
  const std::string to = orvalis::testing::UniqueName("raw") + "@example.org";
  // Send signals success by returning false. Bare LF line ends arrive as CRLF, and lines starting
  // with a dot, including a lone dot, arrive unchanged.
  ASSERT_FALSE(platform::smtp::Send(o, to, "Subject: dots \n\nfirst\n.\n.hidden\n..two\nlast"));
  const auto mails = MailsTo(to);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("\r\n\r\nfirst\r\n.\r\n.hidden\r\n..two\r\nlast"), std::string::npos)
      << mails[0];

  // A recipient carrying CRLF and a second command is refused rather than sent, and so is an empty
  // recipient.
  EXPECT_TRUE(platform::smtp::Send(o, "x@example.org>\r\nRCPT TO:<y@example.org", "x"));
  EXPECT_TRUE(platform::smtp::Send(o, "", "x"));
}

TEST_F(NotificationMailTest, LinksOpenTheItemAsTheReceiverSeesIt) {
  const User owner = addUser("O", "O");
  const User receiver = addUser("R", "R");
  // The message is built in memory with no stored record; the link depends on the receiver, the
  // item, the app and any share rows of the item.
  NotificationMessage n;
  n.Receiver = receiver.ID;
  n.ItemID = orvalis::testing::UniqueName("file");
  n.App = "files";
  // A files item opens the owner's view until a share row names the receiver, then the shared
  // view; share type 1 and 3 both count.
  EXPECT_EQ(buildLink(app_, n), std::string(kSite) + "/drive/f/" + n.ItemID);
  ASSERT_TRUE(db_.Pool()->Exec(
      "INSERT INTO file_share (id, file_id, share_with, share_type) VALUES (?, ?, ?, 1)",
      {orvalis::testing::UniqueName("s"), n.ItemID, receiver.ID}));
  EXPECT_EQ(buildLink(app_, n), std::string(kSite) + "/drive/shared/" + n.ItemID);
  n.Receiver = owner.ID;
  EXPECT_EQ(buildLink(app_, n), std::string(kSite) + "/drive/f/" + n.ItemID);
  // A share of any type opens the shared view: here the item reaches the owner through a
  // project.
  ASSERT_TRUE(db_.Pool()->Exec(
      "INSERT INTO file_share (id, file_id, share_with, share_type) VALUES (?, ?, ?, 3)",
      {orvalis::testing::UniqueName("s"), n.ItemID, owner.ID}));
  EXPECT_EQ(buildLink(app_, n), std::string(kSite) + "/drive/shared/" + n.ItemID);
  n.App = "projects";
  // A projects item opens the project page, and any other app gives the bare site URL.
  EXPECT_EQ(buildLink(app_, n), std::string(kSite) + "/projects/p/" + n.ItemID);
  n.App = "other";
  EXPECT_EQ(buildLink(app_, n), kSite);
}

}  // namespace
