// Two server processes on one database, one Redis and the same storage nodes act as one site for
// the system settings and the pictures: a setting saved through one holds on the other within
// the settings check (and is in force there), two administrators saving different sections
// through the two at once lose neither, a brand image and a photo stored through one are served
// by the other with the same caching headers, and the first start after the upgrade takes over
// what config.json and the data directory held.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "app/app.h"
#include "config/config.h"
#include "platform/image/thumbnail.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/http_client.h"
#include "support/wait.h"
#include "utils/utils.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvalis::User;
using orvalis::testing::ApiEnv;
using orvalis::testing::ApiEnvOptions;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpClient;
using orvalis::testing::HttpResponse;
using orvalis::testing::WaitUntil;

// Longer than the check's period (one second) by a wide margin, for a loaded machine.
constexpr auto kConverges = 15s;

HeaderList withForm(HeaderList h) {
  h.emplace_back("Content-Type", "multipart/form-data; boundary=XyZ");
  return h;
}

std::string formPart(const std::string& field, const std::string& bytes) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + field +
         ".png\"\r\nContent-Type: image/png\r\n\r\n" + bytes + "\r\n--XyZ--\r\n";
}

std::string png(int width, int height) {
  auto bytes = platform::image::EncodePlainPng(width, height, 3, 8);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : "";
}

boost::json::value getJson(const ApiEnv& on, const std::string& path, const HeaderList& auth) {
  const HttpResponse r = HttpClient(on.Port()).Get(path, auth);
  if (r.status != 200) return nullptr;
  return boost::json::parse(r.body);
}

HttpResponse postJson(const ApiEnv& on, const std::string& path, const boost::json::value& body,
                      const HeaderList& auth) {
  return HttpClient(on.Port()).Post(path, boost::json::serialize(body), auth);
}

class SharedSettingsApiTest : public orvalis::testing::TwoServersSuite {
 protected:

  void SetUp() override {
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    admin_ = one->AddUser("Ada", "Admin", "system_admin");
    adminAuth_ = one->SignIn(admin_);  // the sessions are in the shared Redis
  }

  static boost::json::value stored() {
    const auto rows = one->Rows("SELECT settings FROM system_settings");
    if (rows.size() != 1) return nullptr;
    return boost::json::parse(rows[0][0]);
  }

  User admin_;
  HeaderList adminAuth_;
};

// Each shared section saved through one server is shown by the other within the check, and the
// password policy is in force there: a password the new policy refuses is refused by the other.
TEST_F(SharedSettingsApiTest, ASettingSavedThroughOneHoldsOnTheOther) {
  ASSERT_EQ(postJson(*one, "/api/settings/security-settings",
                     {{"PasswordSettings", {{"PasswordMinLength", 20}}}, {"SessionLength", "7"}},
                     adminAuth_)
                .status,
            200);
  ASSERT_EQ(postJson(*one, "/api/settings/appearances",
                     {{"AppearanceSettings", {{"header", "Shared Site"}}}}, adminAuth_)
                .status,
            200);
  ASSERT_EQ(postJson(*one, "/api/settings/email-server",
                     {{"SMTPServer", "smtp.shared.test"}, {"SMTPPort", "2525"}}, adminAuth_)
                .status,
            200);

  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto policy = getJson(*two, "/api/settings/password-policy", {});
        return policy.is_object() && policy.at("PasswordMinLength") == 20;
      },
      kConverges));
  EXPECT_EQ(getJson(*two, "/api/settings/appearances", {}).at("header"), "Shared Site");
  EXPECT_EQ(getJson(*two, "/api/settings/email-server", adminAuth_).at("SMTPServer"),
            "smtp.shared.test");
  EXPECT_EQ(getJson(*two, "/api/settings/security-settings", adminAuth_).at("SessionLength"), "7");

  const User u = one->AddUser("Pat");
  const HttpResponse refused = postJson(
      *two, "/api/users/update-password",
      {{"Password", "Short-but-ok-1A"}, {"OldPassword", orvalis::testing::kTestPassword}},
      two->SignIn(u));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.body, "password is too short\n");

  // Put back for the other tests.
  ASSERT_EQ(postJson(*two, "/api/settings/security-settings",
                     {{"PasswordSettings", boost::json::object{}}, {"SessionLength", "30"}},
                     adminAuth_)
                .status,
            200);
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto policy = getJson(*one, "/api/settings/password-policy", {});
        return policy.is_object() && policy.at("PasswordMinLength") == 8;
      },
      kConverges));
}

// One administrator keeps saving the appearance through one server while another keeps saving
// the e-mail server through the other: the last of each is what both servers and the database
// hold. A save on a server that has not yet read the other's change keeps that change too.
TEST_F(SharedSettingsApiTest, TwoAdministratorsSavingDifferentSectionsAtOnceLoseNeither) {
  const User second = one->AddUser("Bea", "Admin", "system_admin");
  const HeaderList secondAuth = one->SignIn(second);
  constexpr int kRounds = 20;
  std::vector<int> failures(2, 0);
  std::thread appearance([&] {
    HttpClient c(one->Port());
    for (int i = 0; i < kRounds; ++i) {
      const boost::json::value body{
          {"AppearanceSettings", {{"header", "Title " + std::to_string(i)}}}};
      if (c.Post("/api/settings/appearances", boost::json::serialize(body), adminAuth_).status !=
          200) {
        ++failures[0];
      }
    }
  });
  std::thread mail([&] {
    HttpClient c(two->Port());
    for (int i = 0; i < kRounds; ++i) {
      const boost::json::value body{{"SMTPServer", "smtp" + std::to_string(i) + ".test"}};
      if (c.Post("/api/settings/email-server", boost::json::serialize(body), secondAuth).status !=
          200) {
        ++failures[1];
      }
    }
  });
  appearance.join();
  mail.join();
  EXPECT_EQ(failures, (std::vector<int>{0, 0}));

  const boost::json::value title = boost::json::string("Title " + std::to_string(kRounds - 1));
  const boost::json::value server =
      boost::json::string("smtp" + std::to_string(kRounds - 1) + ".test");
  const boost::json::value doc = stored();
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.at("AppearanceSettings").at("header"), title);
  EXPECT_EQ(doc.at("EmailSettings").at("SMTPServer"), server);
  for (const ApiEnv* e : {one.get(), two.get()}) {
    EXPECT_TRUE(WaitUntil(
        [&] {
          const auto shown = getJson(*e, "/api/settings/appearances", {});
          const auto mailShown = getJson(*e, "/api/settings/email-server", adminAuth_);
          return shown.is_object() && shown.at("header") == title && mailShown.is_object() &&
                 mailShown.at("SMTPServer") == server;
        },
        kConverges));
  }
}

// A save made before the server has read the other's change (its settings check stopped)
// changes only its own section of what is stored.
TEST_F(SharedSettingsApiTest, ASaveOnAServerBehindKeepsTheOthersChange) {
  auto slow = ApiEnv::Start({.sameServicesAs = one.get(), .settingsCheck = std::chrono::hours(1)});
  ASSERT_NE(slow, nullptr);
  ASSERT_EQ(postJson(*one, "/api/settings/email-server", {{"SMTPServer", "smtp.first.test"}},
                     adminAuth_)
                .status,
            200);
  ASSERT_EQ(postJson(*slow, "/api/settings/appearances",
                     {{"AppearanceSettings", {{"header", "From The Slow One"}}}}, adminAuth_)
                .status,
            200);
  const boost::json::value doc = stored();
  EXPECT_EQ(doc.at("EmailSettings").at("SMTPServer"), "smtp.first.test");
  EXPECT_EQ(doc.at("AppearanceSettings").at("header"), "From The Slow One");
  // Its own save brought it up to date with what it stored.
  EXPECT_EQ(getJson(*slow, "/api/settings/email-server", adminAuth_).at("SMTPServer"),
            "smtp.first.test");
}

// What one server stores is served by the other, with the same validators: a client's cached
// copy is confirmed by either.
TEST_F(SharedSettingsApiTest, ABrandImageAndAPhotoStoredThroughOneAreServedByTheOther) {
  HttpResponse r = HttpClient(one->Port())
                       .Post("/api/settings/appearances/image", formPart("logo", png(9, 5)),
                             withForm(adminAuth_));
  ASSERT_EQ(r.status, 200) << r.body;
  const HttpResponse onOne = HttpClient(one->Port()).Get("/api/settings/appearances/image/logo");
  const HttpResponse onTwo = HttpClient(two->Port()).Get("/api/settings/appearances/image/logo");
  ASSERT_EQ(onTwo.status, 200);
  EXPECT_EQ(onTwo.Header("Content-Type"), "image/png");
  EXPECT_EQ(onTwo.body, onOne.body);
  auto decoded = platform::image::DecodePicture(onTwo.body);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->Width, 9);
  ASSERT_FALSE(onTwo.Header("ETag").empty());
  EXPECT_EQ(onTwo.Header("ETag"), onOne.Header("ETag"));
  EXPECT_EQ(onTwo.Header("Last-Modified"), onOne.Header("Last-Modified"));
  EXPECT_EQ(HttpClient(two->Port())
                .Get("/api/settings/appearances/image/logo",
                     {{"If-None-Match", std::string(onOne.Header("ETag"))}})
                .status,
            304);

  const User u = one->AddUser("Pia");
  const std::string picture = png(4, 4);
  r = HttpClient(one->Port())
          .Post("/api/users/upload-photo", formPart("file", picture), withForm(one->SignIn(u)));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string name(boost::json::parse(r.body).as_string());
  const HeaderList viewer = two->SignIn(one->AddUser("Vic"));
  const HttpResponse photo = HttpClient(two->Port()).Get("/api/users/photo/" + name, viewer);
  ASSERT_EQ(photo.status, 200) << photo.body;
  EXPECT_EQ(photo.body, picture);
  EXPECT_EQ(photo.Header("Content-Type"), "image/png");
  ASSERT_FALSE(photo.Header("ETag").empty());
  HeaderList conditional = viewer;
  conditional.emplace_back("If-None-Match", std::string(photo.Header("ETag")));
  EXPECT_EQ(HttpClient(one->Port()).Get("/api/users/photo/" + name, conditional).status, 304);

  // Replaced through the other, the new one is served by both (neither keeps the old in memory).
  r = HttpClient(two->Port())
          .Post("/api/settings/appearances/image", formPart("logo", png(3, 11)),
                withForm(adminAuth_));
  ASSERT_EQ(r.status, 200) << r.body;
  for (const ApiEnv* e : {one.get(), two.get()}) {
    auto now = platform::image::DecodePicture(
        HttpClient(e->Port()).Get("/api/settings/appearances/image/logo").body);
    ASSERT_TRUE(now) << now.error();
    EXPECT_EQ(now->Width, 3);
  }

  // Removed through the other, it is gone from both: the front-end's own is served (none here).
  const std::string removeLogo = R"({"Image":"logo"})";
  EXPECT_EQ(HttpClient(two->Port())
                .Send("DELETE", "/api/settings/appearances/image", removeLogo, adminAuth_)
                .status,
            200);
  EXPECT_EQ(HttpClient(one->Port())
                .Send("DELETE", "/api/settings/appearances/image", removeLogo, adminAuth_)
                .status,
            403);
  EXPECT_EQ(HttpClient(one->Port()).Get("/api/settings/appearances/image/logo").status, 404);
}

// The first start on a database without stored settings takes over the shared sections of an
// old config.json and the brand images and photos of the data directory; a later start of
// another server finds them stored and keeps them over its own file's.
TEST(SharedSettingsTakeOverTest, TheFirstStartTakesOverConfigSectionsAndImageFiles) {
  const std::string oldLogo = png(7, 3);
  const std::string oldPhoto = png(2, 2);
  const std::string photoName = "Photo-" + orvalis::utils::NewUUID();
  const auto oldSite = [&](orvalis::App& app) {
    auto& cfg = *app.ConfigStore.Config;
    const auto parsed = boost::json::parse(R"({
      "ServerSettings": {"SessionLengthInDays": "12"},
      "EmailSettings": {"SMTPServer": "old.mail.test", "SMTPPassword": "old-secret"},
      "PasswordSettings": {"PasswordMinLength": 11, "SpecialCharacters": false},
      "AppearanceSettings": {"header": "Old Site", "btn_color": "#010203"}})");
    ASSERT_FALSE(orvalis::DecodeConfig(parsed, cfg));
    const fs::path brand = *cfg.FileSettings.BrandDir;
    const fs::path photos = fs::path(*cfg.FileSettings.Directory) / "photos";
    fs::create_directories(brand);
    fs::create_directories(photos);
    std::ofstream(brand / "logo.png", std::ios::binary) << oldLogo;
    std::ofstream(photos / photoName, std::ios::binary) << oldPhoto;
  };
  auto first = ApiEnv::Start({.beforeRoutes = oldSite});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Rows("SELECT version FROM system_settings"),
            (std::vector<std::vector<std::string>>{{"1"}}));

  HttpClient c(first->Port());
  const HeaderList admin = first->SignIn(first->AddUser("Root", "Admin", "system_admin"));
  EXPECT_EQ(boost::json::parse(c.Get("/api/settings/appearances").body),
            (boost::json::object{
                {"header", "Old Site"}, {"header_color", "#212121"}, {"btn_color", "#010203"}}));
  const auto policy = boost::json::parse(c.Get("/api/settings/password-policy").body);
  EXPECT_EQ(policy.at("PasswordMinLength"), 11);
  EXPECT_EQ(policy.at("SpecialCharacters"), false);
  EXPECT_EQ(boost::json::parse(c.Get("/api/settings/security-settings", admin).body)
                .at("SessionLength"),
            "12");
  EXPECT_EQ(first->app.ConfigStore.Config->EmailSettings.SMTPPassword, "old-secret");
  EXPECT_EQ(c.Get("/api/settings/appearances/image/logo").body, oldLogo);
  EXPECT_EQ(c.Get("/api/users/photo/" + photoName, admin).body, oldPhoto);
  const auto& files = first->app.ConfigStore.Config->FileSettings;
  EXPECT_FALSE(fs::exists(*files.BrandDir + "logo.png"));
  EXPECT_TRUE(fs::exists(*files.BrandDir + "logo.png.taken-over"));
  EXPECT_FALSE(fs::exists(fs::path(*files.Directory) / "photos" / photoName));

  // Another server whose own file and directory say otherwise: the stored ones hold.
  const auto otherSite = [](orvalis::App& app) {
    auto& cfg = *app.ConfigStore.Config;
    cfg.AppearanceSettings.HeaderTitle = "Other Site";
    fs::create_directories(*cfg.FileSettings.BrandDir);
    std::ofstream(*cfg.FileSettings.BrandDir + "logo.png", std::ios::binary) << png(1, 1);
  };
  auto later = ApiEnv::Start({.beforeRoutes = otherSite, .sameServicesAs = first.get()});
  ASSERT_NE(later, nullptr);
  HttpClient l(later->Port());
  EXPECT_EQ(boost::json::parse(l.Get("/api/settings/appearances").body).at("header"), "Old Site");
  EXPECT_EQ(l.Get("/api/settings/appearances/image/logo").body, oldLogo);
  EXPECT_EQ(first->Rows("SELECT version FROM system_settings"),
            (std::vector<std::vector<std::string>>{{"1"}}));
}

}  // namespace
