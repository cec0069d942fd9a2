// Notification rules that need no services: the built-in switches, routing by preference, the
// rewrite of client texts, the same-origin test, the mail header block and the display helpers.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/hub.h"
#include "app/notifications.h"
#include "domain/notification.h"
#include "platform/http/websocket.h"
#include "platform/smtp/smtp.h"
#include "shared/ovmail/ovmail.h"
#include "shared/ovmail/template.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace orvalis;

namespace {

TEST(NotificationDefaultsTest, ThirtyFiveSwitchesSpelledAsStored) {
  const auto defaults = DefaultNotifications();
  ASSERT_EQ(defaults.size(), 35u);
  std::set<std::string_view> names;
  for (const auto& d : defaults) {
    names.insert(d.Name);
    EXPECT_TRUE(d.Value == "true" || d.Value == "false" ||
                (d.Name == "send_email_notifications" && d.Value == "immediately"))
        << d.Name;
  }
  // Checking the set's size against the 35 entries proves that no name repeats.
  EXPECT_EQ(names.size(), 35u);
  // Lookups take the exact key text, spelling included, so a key must match the stored name
  // character for character.
  EXPECT_EQ(DefaultNotification("notify_email_file_or_folder_downloaded_by_mail_or_publick_link"),
            "false");
  EXPECT_EQ(DefaultNotification("notify_email_file_or_folder_restored"), "true");
  EXPECT_EQ(DefaultNotification("notify_app_project_renamed"), "false");
  EXPECT_EQ(DefaultNotification("send_email_notifications"), "immediately");
  EXPECT_FALSE(DefaultNotification("notify_app_file_comments"));  // named but without default
}

TEST(NotificationRoutingTest, ChannelsFollowTheSwitchesInForce) {
  using P = std::vector<Preference>;
  // Builds a per-user row (user "u1", category "notifications"), while the system-default case
  // below writes user "0" and category "default_notifications" by hand.
  auto row = [](std::string name, std::string value) {
    return Preference{"u1", "notifications", std::move(name), std::move(value)};
  };
  struct Case {
    const char* what;
    P switches;
    std::string type;
    bool push, email;
  };
  // Each case gives the stored switches, the type and the expected push and email flags, and an
  // empty switch list tests the built-in defaults alone.
  const std::vector<Case> cases = {
      {"built-ins: file_create pushed, not mailed", {}, "file_create", true, false},
      {"built-ins: task_create neither", {}, "task_create", false, false},
      {"built-ins: file_share both", {}, "file_share", true, true},
      {"a stored row turns the push off, the built-in still mails",
       {row("notify_app_file_or_folder_shared", "false")}, "file_share", false, true},
      {"system defaults are rows too",
       {{"0", "default_notifications", "notify_app_task_created", "true"}}, "task_create", true,
       false},
      {"only exactly \"true\" is on",
       {row("notify_app_file_or_folder_created", "True"),
        row("notify_email_file_or_folder_created", "1")},
       "file_create", false, false},
      {"file_download is never delivered",
       {row("notify_app_file_or_folder_created", "true")}, "file_download", false, false},
      {"unknown types are never delivered", {}, "something_else", false, false},
      {"file_comment has switches but no defaults", {}, "file_comment", false, false},
      {"file_comment follows stored switches",
       {row("notify_app_file_comments", "true"), row("notify_email_file_comments", "true")},
       "file_comment", true, true},
  };
  for (const Case& c : cases) {
    // A stored row replaces only its own channel's built-in, so in the file_share case turning the
    // push off still leaves the mail on.
    const auto d = RouteNotification(c.switches, c.type);
    EXPECT_EQ(d.Push, c.push) << c.what;
    EXPECT_EQ(d.Email, c.email) << c.what;
  }
}

TEST(HubTest, ClientTextIsRewrittenOntoOneLine) {
  // Line breaks become single spaces and the ends are trimmed, so "a\nb  " becomes "a b" and
  // spaces alone become an empty string.
  EXPECT_EQ(RewriteClientMessage("a\nb  "), "a b");
  EXPECT_EQ(RewriteClientMessage("\n\t x \r\n"), "x");
  EXPECT_EQ(RewriteClientMessage("line1\nline2\nline3"), "line1 line2 line3");
  EXPECT_EQ(RewriteClientMessage("   "), "");
}

TEST(WebSocketOriginTest, OnlyTheRequestsOwnHostMayUpgrade) {
  struct Case {
    std::optional<std::string> origin;
    std::string host;
    bool allowed;
  };
  // With no Origin header the upgrade is allowed. Otherwise the origin's host and port must equal
  // Host, ignoring case, so another port, a lookalike suffix domain, "null", an empty value or a
  // bare host are refused.
  const std::vector<Case> cases = {
      {std::nullopt, "example.org", true},
      {"https://example.org", "example.org", true},
      {"https://EXAMPLE.org:8443", "example.ORG:8443", true},
      {"http://127.0.0.1:3000", "127.0.0.1:3000", true},
      {"https://example.org:8443", "example.org", false},  // the port is part of the match
      {"https://evil.example", "example.org", false},
      {"https://example.org.evil.example", "example.org", false},
      {"null", "example.org", false},
      {"", "example.org", false},
      {"example.org", "example.org", false},  // not a URL with a host
      {"http://exa mple.org", "exa mple.org", false},
  };
  for (const Case& c : cases) {
    platform::http::Headers h;
    h.Set("Host", c.host);
    // Origin is added only when the case has one, so the nullopt case sends a request with no
    // Origin header at all.
    if (c.origin) {
      h.AppendRaw("Origin", *c.origin);
    }
    auto r = platform::http::Request::Make("GET", "/ws", h);
    // Request::Make can fail, so the test stops here instead of dereferencing an empty result.
    ASSERT_TRUE(r);
    EXPECT_EQ(platform::http::SameOrigin(*r), c.allowed) << c.origin.value_or("(none)");
  }
}

TEST(MailHeaderTest, SubjectLineEndsInASpaceAndThreeEmptyLinesFollow) {
  // The exact bytes are checked: a space after the subject, a bare "\n" after each header and
  // three more empty lines closing the block.
  EXPECT_EQ(ovmail::EmailHeader("Password reset"),
            "Subject: Password reset \nMIME-version: 1.0;\n"
            "Content-Type: text/html; charset=\"UTF-8\";\n\n\n\n");
  // A line break cannot start a header line of its own.
  EXPECT_EQ(ovmail::EmailHeader("a\r\nBcc: x@example.org").find("\nBcc"), std::string::npos);
}

TEST(MailHeaderTest, LinesGoOutAsCrLf) {
  // Each lone \n, lone \r and \r\n becomes \r\n, so the trailing "\n\n" turns into two CRLF pairs.
  EXPECT_EQ(platform::smtp::ToCrlf("a\nb\r\nc\rd\n\n"), "a\r\nb\r\nc\r\nd\r\n\r\n");
}

TEST(MailDisplayTest, TypesAndDates) {
  EXPECT_EQ(notificationPretty("file_share"), "File share");
  EXPECT_EQ(notificationPretty("project_invite"), "You have been added to project");
  EXPECT_EQ(notificationPretty("file_public_download"), "Public file download");
  EXPECT_EQ(notificationPretty("task_create"), "Notification");

  // TZ is forced to UTC so the dates below do not depend on the machine's zone. Afterwards it is
  // restored, or unset if it was absent, so later tests see the original zone.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // Hours and minutes are not zero-padded and the month is spelled out, so 09:05 shows as "9:5".
  EXPECT_EQ(GetDate(0), "0:0, 1970 January 1");
  EXPECT_EQ(GetDate(1709802300), "9:5, 2024 March 7");  // 2024-03-07 09:05 UTC
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(MailTemplateTest, ValuesAreEscapedAndFunctionsSeeTheRenderedSection) {
  orvalis::testing::TempDir dir("ov-tmpl");
  // main.html uses a value inside an attribute, a plain name and a dotted name, a function section
  // and a partial, and foot.html is the partial it pulls in.
  orvalis::testing::WriteFile(dir.path() / "main.html",
                              "<p title=\"{{Title}}\">{{Text}} {{Obj.Inner}}</p>"
                              "<i>{{#shout}}{{Obj.Inner}}{{/shout}}</i>{{> foot.html}}");
  orvalis::testing::WriteFile(dir.path() / "foot.html", "<footer>{{Text}}</footer>");
  ovmail::TemplateData inner;
  inner.Set("Inner", "a&b");
  ovmail::TemplateData data;
  data.Set("Title", "\"><script>")
      .Set("Text", "<b>x</b>")
      .Set("Obj", inner)
      .SetFunction("shout", [](const std::string& s) { return s + "<!>"; });
  auto out = ovmail::RenderTemplateSet(dir.path().string(), {"main.html", "foot.html"}, data);
  ASSERT_TRUE(out) << out.error();
  // Each value is HTML-escaped, quotes included, and the shout section ends as "a&amp;b&lt;!&gt;",
  // so the markup the function adds reaches the output escaped as well.
  EXPECT_EQ(*out,
            "<p title=\"&quot;&gt;&lt;script&gt;\">&lt;b&gt;x&lt;/b&gt; a&amp;b</p>"
            "<i>a&amp;b&lt;!&gt;</i><footer>&lt;b&gt;x&lt;/b&gt;</footer>");

  // A template file that is absent, or one with a section that is never closed, makes rendering
  // return an error.
  auto missing = ovmail::RenderTemplateSet(dir.path().string(), {"absent.html"}, data);
  EXPECT_FALSE(missing);
  orvalis::testing::WriteFile(dir.path() / "broken.html", "{{#open}}never closed");
  EXPECT_FALSE(ovmail::RenderTemplateSet(dir.path().string(), {"broken.html"}, data));
}

// A burst larger than the mail queue while every mail thread is busy: the producer waits for
// room and no mail is lost.
TEST(MailPoolTest, AFullQueueMakesTheProducerWaitAndLosesNothing) {
  App app;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  constexpr int kMails = 1200;  // above the queue's 1000 plus its 4 threads
  // Once all mail threads are held and the queue is full, RunMailTask has to wait for room rather
  // than refuse, and the EXPECT_TRUE on each call checks that.
  std::thread producer([&] {
    for (int i = 0; i < kMails; ++i) {
      // The shared_future is copied into every task, so each task can wait on the same release on
      // its own.
      EXPECT_TRUE(RunMailTask(app, [&, released] {
        released.wait();
        ++ran;
      }));
    }
  });
  // After the pause no task may have finished, because every task blocks until the release.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ran.load(), 0);
  release.set_value();
  producer.join();
  // WaitUntil polls until enough tasks have run, and the exact count that follows shows that none
  // was lost or run twice.
  orvalis::testing::WaitUntil([&] { return ran.load() >= kMails; });
  EXPECT_EQ(ran.load(), kMails);
}

}  // namespace
