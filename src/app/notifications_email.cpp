// E-mail built from the HTML templates in templates/ of the working directory (read for every
// mail): the notification mail and the two account mails with their one-time link. Mails are
// composed and sent on the task that asks for them; failures are logged, never retried. Links
// and tokens are never logged.
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "app/app.h"
#include "app/notifications.h"
#include "shared/ovmail/ovmail.h"
#include "shared/ovmail/template.h"
#include "store/file_store.h"
#include "store/notification_store.h"
#include "store/settings_store.h"
#include "store/user_store.h"

namespace orvalis {
namespace {

// Both mail kinds render a body template followed by kFooter, each looked up in this directory.
constexpr const char* kTemplateDir = "templates";
constexpr const char* kFooter = "email_footer.html";
// Stands in for any button colour cssColor rejects, an unset one included.
constexpr std::string_view kDefaultButtonColor = "#7E57C2";

// What a mail reads of the shared configuration, copied under the readers' lock.
struct MailSettings {
  std::string siteURL;
  std::string companyName;
  std::string buttonColor;
  ovmail::SMTPConfig smtp;
};

// Every unset option becomes empty text, or false for EnableSMTPAuth, so reading never fails.
MailSettings readMailSettings(const ConfigStore& store) {
  // Readers share the lock, so several mails can copy at once; a writer of the configuration waits
  // until the copy ends.
  const std::shared_lock lock(*store.Mutex);
  const ServerConfig& c = *store.Config;
  MailSettings m;
  m.siteURL = c.ServerSettings.SiteURL.value_or("");
  m.companyName = c.AppearanceSettings.HeaderTitle.value_or("");
  m.buttonColor = c.AppearanceSettings.ButtonColor.value_or("");
  const EmailSettings& e = c.EmailSettings;
  m.smtp.ConnectionSecurity = e.ConnectionSecurity.value_or("");
  m.smtp.Server = e.SMTPServer.value_or("");
  m.smtp.Port = e.SMTPPort.value_or("");
  m.smtp.Username = e.SMTPUsername.value_or("");
  m.smtp.Password = e.SMTPPassword.value_or("");
  m.smtp.EnableSMTPAuth = e.EnableSMTPAuth.value_or(false);
  return m;
}

// The button colour lands inside a style attribute, where HTML escaping alone would still let
// a value add CSS of its own: only colour-like text passes, anything else is the default.
std::string cssColor(std::string_view value) {
  // 64 bytes at most; e.g. "rgb(126, 87, 194)" passes, while "red;background:url(x)" meets ';' and
  // ':' and yields the default.
  if (value.empty() || value.size() > 64) {
    return std::string(kDefaultButtonColor);
  }
  for (const char c : value) {
    // No ';', ':', quote, '<' or '&' is let through, so the value can end neither the declaration
    // nor the attribute.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '#' || c == '(' || c == ')' || c == ',' || c == '.' || c == '%' ||
                    c == ' ';
    if (!ok) {
      return std::string(kDefaultButtonColor);
    }
  }
  return std::string(value);
}

std::string logoURL(const MailSettings& m) {
  // With an empty site URL this is a bare path.
  return m.siteURL + "/api/settings/appearances/image/logo";
}

// Every field becomes text for the templates: booleans as "true" or "false", Created as its
// decimal number, which the template's getDate turns back into a date.
ovmail::TemplateData messageData(const NotificationMessage& n) {
  ovmail::TemplateData d;
  d.Set("ID", n.ID)
      .Set("Sender", n.Sender)
      .Set("Message", n.Message)
      .Set("Subject", n.Subject)
      .Set("Receiver", n.Receiver)
      .Set("App", n.App)
      .Set("NotificationType", n.NotificationType)
      .Set("ItemID", n.ItemID)
      .Set("IsRead", n.IsRead ? "true" : "false")
      .Set("IsSent", n.IsSent ? "true" : "false")
      .Set("Created", std::to_string(n.Created));
  return d;
}

// Only the exact value "never" stops the mail; with the switch missing or set to anything else,
// the mail goes.
bool wantsNoMail(const std::vector<Preference>& switches) {
  for (const Preference& p : switches) {
    if (p.Name == kSendEmailNotifications && p.Value == "never") {
      return true;
    }
  }
  return false;
}

// What tells the two account mails apart; template, link and sending are shared.
struct AccountMail {
  std::string_view subject;
  std::string_view title;
  std::string_view text;
  std::string_view sentLog;  // "%s": the receiver's address
};

constexpr AccountMail kInvitation{
    "Welcome to orvalis! Finish setting up your account!", "Welcome to orvalis",
    "Enjoy your digital freedom. Store files, make notes, manage your projects, chat with others "
    "and more. Log in and have fun!",
    "user with email %s invited to join"};

constexpr AccountMail kPasswordReset{
    "Password reset", "Password reset",
    "If you did not reset your password you can ignore this email!",
    "password reset email sent to: %s"};

// Both mails render password_change.html with the link siteURL + "/reset/" + token, so site S and
// token T give S/reset/T; each failure is logged and ends the mail.
void sendAccountMail(const ConfigStore& config, const User& user, const std::string& token,
                     const AccountMail& mail) {
  const MailSettings settings = readMailSettings(config);
  ovmail::TemplateData data;
  data.Set("Logo", logoURL(settings))
      .Set("Title", std::string(mail.title))
      .Set("Text", std::string(mail.text))
      .Set("ActionLink", settings.siteURL + "/reset/" + token)
      .Set("CompanyName", settings.companyName)
      .Set("ButtonColor", cssColor(settings.buttonColor));
  auto html = ovmail::RenderTemplateSet(kTemplateDir, {"password_change.html", kFooter}, data);
  if (!html) {
    ovlog::Error("%s", html.error());
    return;
  }
  // The header with the subject comes first; the rendered HTML follows as the body.
  const std::string message = ovmail::EmailHeader(mail.subject) + *html;
  if (auto err = ovmail::SendEmail(settings.smtp, user.Email, message)) {
    ovlog::Error("%s", *err);
    return;
  }
  // Format makes the constant a format string for the address; logged only after SendEmail
  // reported no error.
  ovlog::Info(ovlog::Format(mail.sentLog), user.Email);
}

}  // namespace

// Linear search over nine pairs; an unknown or empty type reads "Notification".
std::string notificationPretty(std::string_view notificationType) {
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"file_share", "File share"},
      {"file_create", "File create"},
      {"file_delete", "File delete"},
      {"file_rename", "File rename"},
      {"file_comment", "File comment"},
      {"file_restore", "File restore"},
      {"file_download", "File download"},
      {"project_invite", "You have been added to project"},
      {"file_public_download", "Public file download"},
  };
  for (const auto& [type, text] : kTexts) {
    if (type == notificationType) {
      return std::string(text);
    }
  }
  return "Notification";
}

// E.g. 14:05 on 7 March 2024, local time, reads "14:5, 2024 March 7".
std::string GetDate(std::int64_t unixSeconds) {
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",
                                            "May",     "June",     "July",      "August",
                                            "September", "October", "November", "December"};
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  // When the time cannot be converted, the raw seconds are shown instead of a date.
  if (localtime_r(&t, &local) == nullptr) {
    return std::to_string(unixSeconds);
  }
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and the direct index into kMonths.
  return std::to_string(local.tm_hour) + ":" + std::to_string(local.tm_min) + ", " +
         std::to_string(local.tm_year + 1900) + " " + kMonths[local.tm_mon] + " " +
         std::to_string(local.tm_mday);
}

// Starts from the site URL; apps other than files and projects get it bare.
std::string buildLink(App& app, const NotificationMessage& record) {
  std::string link = readMailSettings(app.ConfigStore).siteURL;
  // A missing file store counts as no share, giving the /drive/f/ address.
  if (record.App == "files") {
    // Whether the receiver holds a share of the item, of any type: their link opens the shared
    // view.
    const bool shared = app.Store.File && app.Store.File->IsShared(record.Receiver, record.ItemID);
    link += (shared ? "/drive/shared/" : "/drive/f/") + record.ItemID;
  } else if (record.App == "projects") {
    link += "/projects/p/" + record.ItemID;
  }
  return link;
}

// Steps run in order: receiver, sender, switches, render, send, mark sent; a failing step logs its
// text and returns it, and no later step runs.
std::optional<std::string> generateEmail(App& app, const NotificationMessage& record) {
  auto fail = [](std::string text) {
    ovlog::Error("%s", text);
    return std::optional<std::string>(std::move(text));
  };
  // All three stores are checked up front, since each is used further on.
  if (!app.Store.User || !app.Store.Settings || !app.Store.Notifications) {
    return fail("mail: the stores are not available");
  }
  auto receiver = app.Store.User->FindUserByID(record.Receiver);
  if (!receiver) {
    return fail(receiver.error().detail);
  }
  // A receiver that no longer exists is no error: a warning, no mail, none returned.
  if (!*receiver) {
    ovlog::Warn("%s: user is nil", record.NotificationType);
    return std::nullopt;
  }
  // Only a failed lookup stops the mail; a sender that is not found is handled below.
  auto sender = app.Store.User->FindUserByID(record.Sender);
  if (!sender) {
    return fail(sender.error().detail);
  }
  auto switches = app.Store.Settings->GetNotifications((*receiver)->ID, kCategoryNotifications);
  if (!switches) {
    return fail(switches.error().detail);
  }
  // Checked before rendering, so an opted-out receiver costs no template read and no SMTP
  // connection.
  if (wantsNoMail(*switches)) {
    return std::nullopt;
  }

  const MailSettings settings = readMailSettings(app.ConfigStore);
  // A sender whose account is gone is shown without a name rather than losing the mail.
  const std::string senderName = *sender ? (*sender)->Name + " " + (*sender)->LastName : "";
  ovmail::TemplateData data;
  data.Set("Logo", logoURL(settings))
      .Set("NotificationTitle", record.Subject)
      .Set("NotificationText", "You have a new notification")
      .Set("Message", messageData(record))
      .Set("Action", "Open")
      .Set("Sender", senderName)
      .Set("CompanyName", settings.companyName)
      .Set("ButtonColor", cssColor(settings.buttonColor))
      .SetFunction("getDate",
                   [](const std::string& created) {
                     try {
                       return GetDate(std::stoll(created));
                     } catch (const std::exception&) {
                       return std::string();
                     }
                   })
      .SetFunction("notificationText",
                   [](const std::string& type) { return notificationPretty(type); })
      .SetFunction("buildLink",
                   [&app, &record](const std::string&) { return buildLink(app, record); });
  auto html = ovmail::RenderTemplateSet(kTemplateDir, {"notification.html", kFooter}, data);
  if (!html) {
    return fail(html.error());
  }
  const std::string message = ovmail::EmailHeader(record.Subject) + *html;

  ovlog::Info("sending notification to email: %s", (*receiver)->Email);
  if (auto err = ovmail::SendEmail(settings.smtp, (*receiver)->Email, message)) {
    // A mail that did not go out is not marked sent: the record says what really happened.
    return fail(*err);
  }
  // Marked only once SendEmail reported no error; a failure here is reported although the mail has
  // already left.
  if (auto marked = app.Store.Notifications->MarkAsSent({record}); !marked) {
    return fail(marked.error().detail);
  }
  return std::nullopt;
}

void SendFinishRegistrationEmail(App& app, const User& user, const std::string& token) {
  sendAccountMail(app.ConfigStore, user, token, kInvitation);
}

void SendPasswordResetEmail(App& app, const User& user, const std::string& token) {
  sendAccountMail(app.ConfigStore, user, token, kPasswordReset);
}

}  // namespace orvalis
