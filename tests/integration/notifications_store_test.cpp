// The preferences and notifications repositories on a migrated database: the three sources of
// the switches in force, the upsert, and the notification records with their seven-day window.
#include <set>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "domain/notification.h"
#include "platform/json/json_writer.h"
#include "store/sqlstore/notification_store.h"
#include "store/sqlstore/settings_store.h"
#include "support/services.h"
#include "utils/clock.h"

using namespace orvalis;
using orvalis::testing::TestDatabase;

namespace {

// Fixed epoch-seconds instant the clock is frozen at, so every Created stamp and every seven-day
// window check in these tests is measured from the same moment.
constexpr std::int64_t kNow = 1700000000;

// Each test gets a freshly migrated database, with both repositories built over its one connection
// pool.
class NotificationsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Migration has to succeed before the repositories exist, since they query tables it creates;
    // the ASSERT ends SetUp on failure so no test body runs against a missing schema.
    auto migrated = db_.Migrate();
    ASSERT_TRUE(migrated) << migrated.error();
    settings_ = std::make_shared<sqlstore::settingsRepository>(db_.Pool());
    notifications_ = std::make_shared<sqlstore::notificationRepository>(db_.Pool());
    utils::FreezeClockForTests(kNow);
  }

  // Resets the clock offset so the frozen time set in SetUp and in create does not carry over into
  // later tests in the process.
  void TearDown() override { utils::SetClockOffsetForTests(0); }

  // Freezes the clock at `at` only while Create runs, so the record's Created stamp equals `at`,
  // then goes back to kNow so later reads measure the window from kNow; sender, app, type and item
  // are the same for every record.
  NotificationMessage create(const std::string& receiver, std::int64_t at,
                             const std::string& message = "shared a.txt with you") {
    utils::FreezeClockForTests(at);
    User sender;
    sender.ID = "sender-1";
    auto n = notifications_->Create(sender, message, receiver, "files", "file_share", "item-1");
    utils::FreezeClockForTests(kNow);
    EXPECT_TRUE(n) << n.error().detail;
    return *n;
  }

  // Collects IDs in the order Get returns them, so comparisons against a vector also check the
  // ordering.
  std::vector<std::string> listedIDs(const std::string& receiver) {
    auto list = notifications_->Get(receiver);
    EXPECT_TRUE(list) << list.error().detail;
    std::vector<std::string> ids;
    for (const auto& n : *list) ids.push_back(n.ID);
    return ids;
  }

  TestDatabase db_;
  std::shared_ptr<sqlstore::settingsRepository> settings_;
  std::shared_ptr<sqlstore::notificationRepository> notifications_;
};

TEST_F(NotificationsStoreTest, SwitchesInForceComeFromOneSourceOnly) {
  // Nothing stored anywhere: the 35 built-ins as rows of user "0".
  auto builtIn = settings_->GetNotifications("u1", kCategoryNotifications);
  ASSERT_TRUE(builtIn) << builtIn.error().detail;
  // With no rows stored for the user or for user "0", the built-in list is returned.
  ASSERT_EQ(builtIn->size(), 35u);
  std::set<std::string> names;
  for (const Preference& p : *builtIn) {
    EXPECT_EQ(p.UserID, "0");
    EXPECT_EQ(p.Category, "default_notifications");
    names.insert(p.Name);
  }
  // The set has one entry per distinct name, so a size of 35 shows that no built-in name repeats.
  EXPECT_EQ(names.size(), 35u);
  EXPECT_TRUE(names.contains("notify_app_file_or_folder_downloaded_by_mail_or_publick_link"));

  // Two stored system defaults: exactly those, not merged with the built-ins.
  ASSERT_TRUE(settings_->UpdatePreferences(
      {{"0", "default_notifications", "notify_app_file_or_folder_created", "false"},
       {"0", "default_notifications", "send_email_notifications", "never"}}));
  auto system = settings_->GetNotifications("u1", kCategoryNotifications);
  ASSERT_TRUE(system);
  // Two rows, not 37: once system defaults are stored they replace the built-ins rather than
  // adding to them.
  ASSERT_EQ(system->size(), 2u);

  // One row of the user's own: that row only.
  ASSERT_TRUE(settings_->UpdatePreferences(
      {{"u1", "notifications", "notify_app_file_or_folder_shared", "false"}}));
  auto own = settings_->GetNotifications("u1", kCategoryNotifications);
  ASSERT_TRUE(own);
  // A user's own rows replace the system defaults in the same way, and they come back under
  // category "notifications" rather than "default_notifications".
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ((*own)[0],
            (Preference{"u1", "notifications", "notify_app_file_or_folder_shared", "false"}));
  // Another user still falls back to the system defaults.
  auto other = settings_->GetNotifications("u2", kCategoryNotifications);
  ASSERT_TRUE(other);
  // u2 has no rows of its own, so it still gets the two stored system defaults; u1's row affects
  // only u1.
  EXPECT_EQ(other->size(), 2u);
}

TEST_F(NotificationsStoreTest, UpdatePreferencesUpsertsAndStopsAtTheFirstFailure) {
  ASSERT_TRUE(settings_->UpdatePreferences({{"u1", "notifications", "x", "1"},
                                            {"u1", "notifications", "x", "2"}}));
  auto rows = settings_->GetPreferences("u1", "notifications");
  ASSERT_TRUE(rows);
  // The same user, category and name twice in one call leaves one row holding the later value, so
  // the upsert is applied in list order.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Value, "2");

  // A name longer than the column fails; the row before it stays, the one after is not written.
  auto failed = settings_->UpdatePreferences({{"u1", "notifications", "before", "v"},
                                              {"u1", "notifications", std::string(300, 'n'), "v"},
                                              {"u1", "notifications", "after", "v"}});
  // The call reports failure once its second row fails.
  EXPECT_FALSE(failed);
  rows = settings_->GetPreferences("u1", "notifications");
  ASSERT_TRUE(rows);
  std::set<std::string> names;
  for (const auto& p : *rows) names.insert(p.Name);
  // "before" stays although the batch failed, so earlier rows are not rolled back, and "after" is
  // never attempted.
  EXPECT_EQ(names, (std::set<std::string>{"x", "before"}));

  // An empty batch writes nothing and still succeeds.
  EXPECT_TRUE(settings_->UpdatePreferences({}));
}

TEST_F(NotificationsStoreTest, ReadsOfUnknownUsersAreEmptyAndInsertsDoNotReplace) {
  auto none = settings_->GetPreferences("nobody", "display_settings");
  ASSERT_TRUE(none);
  // An unknown user is a successful read with no rows, not an error.
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(settings_->AddToPreferences("u1", "display_settings", "clock_display", "24h"));
  auto again = settings_->AddToPreferences("u1", "display_settings", "clock_display", "12h");
  // AddToPreferences only inserts: a second add for the same user, category and name fails with
  // Conflict rather than replacing the value.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, StoreError::Kind::Conflict);
}

TEST_F(NotificationsStoreTest, CreatedRecordIsUnreadUnsentAndSerialisesWithoutHiddenFields) {
  const NotificationMessage n = create("r1", kNow);
  // New records get a 32-character ID and start unread and unsent, stamped with the frozen clock.
  EXPECT_EQ(n.ID.size(), 32u);
  EXPECT_FALSE(n.IsRead);
  EXPECT_FALSE(n.IsSent);
  EXPECT_EQ(n.Created, kNow);
  EXPECT_TRUE(n.Subject.empty());

  auto list = notifications_->Get("r1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The JSON leaves out is_sent and subject, and created is written as plain epoch seconds, here
  // kNow.
  EXPECT_EQ(platform::json::Serialize(ToJson(list->front())),
            "{\"id\":\"" + n.ID +
                "\",\"sender\":\"sender-1\",\"message\":\"shared a.txt with you\","
                "\"receiver\":\"r1\",\"app\":\"files\",\"type\":\"file_share\","
                "\"item\":\"item-1\",\"is_read\":false,\"created\":1700000000}");
  EXPECT_EQ(platform::json::Serialize(ToJson(std::vector<NotificationMessage>{})), "[]");
}

TEST_F(NotificationsStoreTest, ListingKeepsTheLastSevenDaysNewestFirst) {
  // 604800 = 7 × 86400, so edge is exactly seven days old and is dropped, while inside, one second
  // younger, is kept: the window is strictly shorter than seven days.
  const auto edge = create("r1", kNow - 604800);
  const auto inside = create("r1", kNow - 604799);
  const auto newest = create("r1", kNow);
  create("r2", kNow);
  // Newest first, and r2's record never appears in r1's list.
  EXPECT_EQ(listedIDs("r1"), (std::vector<std::string>{newest.ID, inside.ID}));
  EXPECT_TRUE(listedIDs("nobody").empty());
  (void)edge;
}

TEST_F(NotificationsStoreTest, FlagsAndDeletesTouchOnlyTheReceiversRows) {
  const auto a = create("r1", kNow);
  const auto b = create("r1", kNow - 1);
  const auto foreign = create("r2", kNow);

  // foreign belongs to r2, so naming it under receiver r1 flags only a.
  ASSERT_TRUE(notifications_->MarkAsRead({a.ID, foreign.ID}, "r1"));
  // An empty ID list is a successful no-op.
  ASSERT_TRUE(notifications_->MarkAsRead({}, "r1"));
  auto r1 = notifications_->Get("r1");
  auto r2 = notifications_->Get("r2");
  ASSERT_TRUE(r1 && r2);
  // Index 0 is a because Get lists newest first and a (kNow) is newer than b (kNow - 1).
  EXPECT_TRUE((*r1)[0].IsRead);
  EXPECT_FALSE((*r1)[1].IsRead);
  EXPECT_FALSE((*r2)[0].IsRead);

  ASSERT_TRUE(notifications_->MarkAsSent({b}));
  ASSERT_TRUE(notifications_->MarkAsSent({}));
  auto unsent = notifications_->GetBySentStatus(false);
  auto sent = notifications_->GetBySentStatus(true);
  ASSERT_TRUE(unsent && sent);
  ASSERT_EQ(sent->size(), 1u);  // b; a is read and so not listed at all
  EXPECT_EQ(sent->front().ID, b.ID);
  ASSERT_EQ(unsent->size(), 1u);
  // unsent holds only foreign: a is read and b is sent, so GetBySentStatus lists only unread
  // records.
  EXPECT_EQ(unsent->front().ID, foreign.ID);

  ASSERT_TRUE(notifications_->Delete(foreign.ID, "r1"));  // not r1's: nothing happens
  // Deleting an ID that does not exist also succeeds.
  ASSERT_TRUE(notifications_->Delete("missing", "r1"));
  EXPECT_EQ(listedIDs("r2").size(), 1u);
  ASSERT_TRUE(notifications_->Delete(a.ID, "r1"));
  // Only b is left for r1 after a is deleted.
  EXPECT_EQ(listedIDs("r1"), (std::vector<std::string>{b.ID}));
}

}  // namespace
