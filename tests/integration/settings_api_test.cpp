// System settings over real HTTP: administrators only (refused before any body is read), the
// e-mail password never shown and kept by its mask, the connection test against the SMTPS
// sink, brand images re-encoded as PNG with their fallback and caching headers, the session
// length checked, a failed save changing nothing, and the public routes without a session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "app/app.h"
#include "app/settings.h"
#include "platform/image/thumbnail.h"
#include "shared/ovmail/ovmail.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/pictures.h"
#include "support/raw_conn.h"
#include "support/services.h"

namespace {

namespace fs = std::filesystem;
using orvalis::User;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpResponse;
using orvalis::testing::RequireEnv;
using orvalis::testing::StatusOfHead;

// A multipart body with one file part per (field, bytes).
std::string formBody(const std::vector<std::pair<std::string, std::string>>& parts) {
  // Each part is framed by the fixed boundary XyZ that withForm announces, and every part is
  // labelled image/jpeg with a filename made from its field, whatever the bytes are. For {{"logo",
  // b}} the body is one part named logo with filename logo.jpg, then the closing --XyZ-- line.
  std::string body;
  for (const auto& [field, bytes] : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
            field + ".jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" + bytes + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

// The headers are taken by value, so the caller's list, often the administrator's session headers,
// keeps no form type. The boundary here must match the one formBody writes.
HeaderList withForm(HeaderList h) {
  h.emplace_back("Content-Type", "multipart/form-data; boundary=XyZ");
  return h;
}

// A flat picture of one shade, with every byte 200 in all three bands: jpeg(64, 32) fills 64 * 32
// * 3 = 6144 bytes before encoding.
std::string jpeg(int width, int height) {
  platform::image::Picture p;
  p.Width = width;
  p.Height = height;
  p.Bands = 3;
  p.Pixels.assign(static_cast<std::size_t>(width * height * 3), 200);
  auto bytes = platform::image::EncodePicture(p, ".jpg");
  EXPECT_TRUE(bytes) << bytes.error();
  // A failed encode is recorded here and the empty string goes on, so the upload that uses it
  // fails its own checks instead of stopping the test.
  return bytes ? *bytes : "";
}

class SettingsApiTest : public orvalis::testing::ApiSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(StartEnv());
    // The brand directory is set with a trailing slash. It is created along with the config and
    // frontend directories before any test uploads or reads an image.
    env->app.ConfigStore.Config->FileSettings.BrandDir = (env->dir.path() / "brand").string() + "/";
    fs::create_directories(env->dir.path() / "brand");
    fs::create_directories(env->app.ConfigStore.Dir);
    fs::create_directories(env->app.Server.FrontendDir);
    // The frontend logo holds plain text, so a test can tell the fallback from a stored picture by
    // comparing bodies.
    std::ofstream(env->app.Server.FrontendDir + "/logo.png") << "fallback-logo";
  }
  static void TearDownTestSuite() {
    env.reset();
    // The trusted CA set by the e-mail test is cleared once the environment is gone, so it does
    // not carry into other suites in the same run.
    orvalis::ovmail::SetTrustedCAFile("");
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApiSuite::SetUp());
    // Every test starts with a freshly signed-in administrator, whose headers go into adminAuth_.
    AddSignedIn(admin_, adminAuth_, "Ada", "Admin", "system_admin");
  }

  // The stored system settings and their version.
  static boost::json::value stored() {
    // The single settings row is parsed as JSON. With zero rows or several rows a null value comes
    // back, and later at() calls on it fail the test.
    const auto rows = env->Rows("SELECT settings FROM system_settings");
    return rows.size() == 1 ? boost::json::parse(rows[0][0]) : boost::json::value();
  }
  // The version comes back as text, empty unless exactly one row exists. Comparing it before and
  // after a failed save shows that nothing was written.
  static std::string storedVersion() {
    const auto rows = env->Rows("SELECT version FROM system_settings");
    return rows.size() == 1 ? rows[0][0] : "";
  }

  HttpResponse post(const std::string& path, const boost::json::value& body) {
    return client_->Post("/api/settings" + path, boost::json::serialize(body), adminAuth_);
  }

  boost::json::value getJson(const std::string& path, const HeaderList& auth) {
    const HttpResponse r = client_->Get("/api/settings" + path, auth);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    // A non-200 answer is recorded as a failure and a null value is returned, so callers fail at
    // their next at() instead of parsing an error body.
    return r.status == 200 ? boost::json::parse(r.body) : boost::json::value();
  }

  User admin_;
  HeaderList adminAuth_;
};

// Every body sent is malformed, a lone brace or a broken multipart, so a 403 shows the role check
// comes before the body is read. The last line shows the same brace from an administrator reaching
// the parser and getting 400.
TEST_F(SettingsApiTest, AdministratorRoutesRefuseOthersBeforeReadingTheBody) {
  const HeaderList userAuth = env->SignIn(env->AddUser("Una"));
  // This user's roles list system_user beside system_admin, and the test expects it to be refused
  // on every route, like a plain user.
  const HeaderList both = env->SignIn(env->AddUser("Bo", "Both", "system_admin system_user"));
  struct Case {
    std::string method, path;
    bool form = false;
  };
  const std::vector<Case> cases{{"POST", "/appearances"},
                                {"POST", "/appearances/image", true},
                                {"DELETE", "/appearances/image"},
                                {"GET", "/email-server"},
                                {"POST", "/email-server"},
                                {"GET", "/email-server/connection"},
                                {"GET", "/security-settings"},
                                {"POST", "/security-settings"},
                                {"POST", "/preferences"}};
  for (const HeaderList& auth : {userAuth, both}) {
    for (const Case& c : cases) {
      const HttpResponse r = client_->Send(c.method, "/api/settings" + c.path,
                                           c.form ? "--XyZ broken" : "{",
                                           c.form ? withForm(auth) : auth);
      EXPECT_EQ(r.status, 403) << c.method << " " << c.path;
      EXPECT_EQ(r.body, "Forbidden\n") << c.method << " " << c.path;
    }
  }
  // Reading preferences is open to a plain user, which is why only the POST to preferences is
  // among the refused cases.
  EXPECT_EQ(client_->Get("/api/settings/preferences", userAuth).status, 200);
  EXPECT_EQ(client_->Post("/api/settings/appearances", "{", adminAuth_).status, 400);
}

TEST_F(SettingsApiTest, TheEmailPasswordIsNeverShownAndItsMaskKeepsIt) {
  boost::json::object mail{{"SMTPUsername", RequireEnv("OV_TEST_SMTP_USER")},
                           {"SMTPPassword", RequireEnv("OV_TEST_SMTP_PASSWORD")},
                           {"SMTPServer", RequireEnv("OV_TEST_SMTP_HOST")},
                           {"SMTPPort", RequireEnv("OV_TEST_SMTP_PORT")},
                           {"ConnectionSecurity", "TLS"},
                           {"EnableSMTPAuth", true}};
  ASSERT_EQ(post("/email-server", mail).status, 200);
  const boost::json::value shown = getJson("/email-server", adminAuth_);
  // The password goes out as eight asterisks, while the server name comes back as it was sent.
  EXPECT_EQ(shown.at("SMTPPassword"), "********");
  EXPECT_EQ(shown.at("SMTPServer"), mail["SMTPServer"]);

  // Sent back unchanged, the mask keeps the stored password: the login still works.
  ASSERT_EQ(post("/email-server", shown).status, 200);
  EXPECT_EQ(env->app.ConfigStore.Config->EmailSettings.SMTPPassword,
            RequireEnv("OV_TEST_SMTP_PASSWORD"));
  EXPECT_EQ(stored().at("EmailSettings").at("SMTPPassword"),
            boost::json::value(boost::json::string(RequireEnv("OV_TEST_SMTP_PASSWORD"))));
  // Trusting the sink's CA lets the connection test verify the TLS server; on success the route
  // answers with the body true.
  orvalis::ovmail::SetTrustedCAFile(RequireEnv("OV_TEST_SMTP_CA"));
  HttpResponse test = client_->Get("/api/settings/email-server/connection", adminAuth_);
  EXPECT_EQ(test.status, 200) << test.body;
  EXPECT_EQ(test.body, "true\n");

  // The empty text clears it, and the login then fails with the server's own reason.
  mail["SMTPPassword"] = "";
  // An empty password is taken literally and clears the stored one. The read still shows the mask,
  // so the mask does not tell whether a password is set.
  ASSERT_EQ(post("/email-server", mail).status, 200);
  EXPECT_EQ(env->app.ConfigStore.Config->EmailSettings.SMTPPassword, "");
  EXPECT_EQ(getJson("/email-server", adminAuth_).at("SMTPPassword"), "********");
  test = client_->Get("/api/settings/email-server/connection", adminAuth_);
  // With no password the sink refuses the login, and the route answers 500 with a non-empty
  // reason.
  EXPECT_EQ(test.status, 500);
  EXPECT_FALSE(test.body.empty());
}

TEST_F(SettingsApiTest, AJpegLogoIsStoredAndServedAsPngThenFallsBackWhenRemoved) {
  HttpResponse r = client_->Post("/api/settings/appearances/image",
                                 formBody({{"logo", jpeg(64, 32)}}), withForm(adminAuth_));
  ASSERT_EQ(r.status, 200) << r.body;

  r = client_->Get("/api/settings/appearances/image/logo");  // public: no session
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  ASSERT_GT(r.body.size(), 8u);
  // A PNG file starts with one byte and then the letters PNG, so bytes 1 to 3 show the
  // re-encoding. The size check just before keeps substr inside the body.
  EXPECT_EQ(r.body.substr(1, 3), "PNG");
  auto decoded = platform::image::DecodePicture(r.body);
  ASSERT_TRUE(decoded) << decoded.error();
  // Decoding the served bytes gives back the 64-pixel width that was uploaded.
  EXPECT_EQ(decoded->Width, 64);

  const std::string removeLogo = boost::json::serialize(boost::json::object{{"image", "logo"}});
  // Removal takes a JSON body that names the kind. After it, the route serves the frontend's
  // fallback file.
  EXPECT_EQ(client_->Send("DELETE", "/api/settings/appearances/image", removeLogo, adminAuth_)
                .status,
            200);
  EXPECT_EQ(client_->Get("/api/settings/appearances/image/logo").body, "fallback-logo");
  // With no stored image for a kind, removing it is refused with 403 and the same message for each
  // of the three kinds. The key is spelled Image here and image above.
  for (const std::string kind : {"logo", "favicon", "background"}) {
    r = client_->Send("DELETE", "/api/settings/appearances/image",
                      boost::json::serialize(boost::json::object{{"Image", kind}}), adminAuth_);
    EXPECT_EQ(r.status, 403) << kind;
    EXPECT_EQ(r.body, "can't remove default logo\n") << kind;
  }
}

// A 2 x 2 grey 24-bit BMP.
std::string bmp2x2() {
  // The 54-byte header is a 14-byte file header and a 40-byte info header. Its fields are: total
  // size 54 + 16 = 70, pixel offset 54, width and height 2, one plane, 24 bits per pixel, no
  // compression, 16 pixel bytes, and 2835 in each resolution field.
  std::string out = "BM";
  // Writes the low `bytes` bytes of v, least significant first, the order in which BMP stores its
  // fields.
  const auto le = [&out](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  le(54 + 16, 4), le(0, 4), le(54, 4), le(40, 4), le(2, 4), le(2, 4), le(1, 2), le(24, 2);
  le(0, 4), le(16, 4), le(2835, 4), le(2835, 4), le(0, 4), le(0, 4);
  // Each row holds two pixels of three 0x80 bytes, which is 6 bytes, padded with two zero bytes to
  // the 4-byte row BMP needs. The two rows make the 16 bytes declared in the header.
  for (int row = 0; row < 2; ++row) out += std::string(6, '\x80') + std::string(2, '\0');
  return out;
}

// A format other than JPEG is converted too: the BMP comes back as a 2 by 2 PNG.
TEST_F(SettingsApiTest, ABmpFaviconIsStoredAsPng) {
  HttpResponse r = client_->Post("/api/settings/appearances/image",
                                 formBody({{"favicon", bmp2x2()}}), withForm(adminAuth_));
  ASSERT_EQ(r.status, 200) << r.body;
  r = client_->Get("/api/settings/appearances/image/favicon");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  auto decoded = platform::image::DecodePicture(r.body);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->Width, 2);
  EXPECT_EQ(decoded->Height, 2);
}

TEST_F(SettingsApiTest, APhotographLargerAsPngThanTheCapIsKeptAsSent) {
  // Detail in every block, as in a photograph: small as JPEG, far larger as PNG.
  const auto picture = orvalis::testing::DetailedPicture(2400, 1800, 3, 7);
  const std::string photo = orvalis::testing::JpegOf(picture, {.Quality = 80});
  // 9u << 20 is 9 MiB, which keeps the upload under the 10 MiB body limit checked in another test.
  ASSERT_LT(photo.size(), 9u << 20);
  auto asPng = platform::image::ReencodeAsPng(photo);
  ASSERT_TRUE(asPng) << asPng.error().text;
  // The preconditions are checked on the client side: as PNG the photo is over kStoredImageLimit.
  // With that, the server is expected to keep the original JPEG bytes and type.
  ASSERT_GT(asPng->size(), orvalis::kStoredImageLimit);

  HttpResponse r = client_->Post("/api/settings/appearances/image",
                                 formBody({{"background", photo}}), withForm(adminAuth_));
  ASSERT_EQ(r.status, 200) << r.body;
  r = client_->Get("/api/settings/appearances/image/background");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
  // Compared through == inside EXPECT_TRUE, so a mismatch prints only the expression and not
  // megabytes of bytes.
  EXPECT_TRUE(r.body == photo);
  // The stored background is removed so that it does not stay for the other tests.
  EXPECT_EQ(client_->Send("DELETE", "/api/settings/appearances/image",
                          R"({"Image":"background"})", adminAuth_)
                .status,
            200);
}

TEST_F(SettingsApiTest, BrandImagesRefuseUnknownKindsBadPicturesAndLargeBodies) {
  // A kind outside logo, favicon and background is answered 400, and so is one shaped like a path,
  // which gets the generic Bad request.
  EXPECT_EQ(client_->Get("/api/settings/appearances/image/banner").status, 400);
  HttpResponse r = client_->Send("DELETE", "/api/settings/appearances/image",
                                 "{\"Image\":\"../config/config.json\"}", adminAuth_);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Bad request\n");

  // Bytes that decode as no picture are refused with 400 and this message.
  r = client_->Post("/api/settings/appearances/image", formBody({{"favicon", "not a picture"}}),
                    withForm(adminAuth_));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Failed to save image\n");

  // A picture larger decoded than the thumbnail limit is refused from its header.
  auto big = platform::image::EncodePlainPng(1000, 1000, 3, 8);  // 3 MB decoded
  ASSERT_TRUE(big) << big.error();
  const std::int64_t limit = env->app.Limits.ThumbnailMaxDecodedBytes;
  env->app.Limits.ThumbnailMaxDecodedBytes = 1 << 20;
  r = client_->Post("/api/settings/appearances/image", formBody({{"background", *big}}),
                    withForm(adminAuth_));
  // The limit is put back before any check, so the lowered value cannot leak into later tests.
  env->app.Limits.ThumbnailMaxDecodedBytes = limit;
  EXPECT_EQ(r.status, 400);
  // No stored row is left for the refused background.
  EXPECT_TRUE(
      env->Rows("SELECT name FROM stored_images WHERE name = ?", {"brand/background.png"}).empty());

  // A body past 10 MiB is refused from its header alone.
  std::string head = "POST /api/settings/appearances/image HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                     std::to_string((10u << 20) + 1) + "\r\n";
  for (const auto& [name, value] : adminAuth_) head += name + ": " + value + "\r\n";
  EXPECT_EQ(StatusOfHead(env->Port(), head + "\r\n"), 413);
}

TEST_F(SettingsApiTest, TheSessionLengthMustBeAWholeNumberOfDays) {
  // 45 is stored first, so every refused value below can be checked against it.
  ASSERT_EQ(post("/security-settings", {{"SessionLength", "45"}}).status, 200);
  // The refused values are empty, zero, negative, non-digits, a fraction, a leading space, and
  // large values such as 3651 and 99999, all sent as text.
  for (const std::string bad : {"", "0", "-1", "abc", "1.5", "3651", " 7", "99999"}) {
    // Each refused request also carries a new password minimum of 20. The later read still shows
    // 8, so a bad length blocks the whole save.
    const HttpResponse r = post("/security-settings", {{"SessionLength", bad},
                                                       {"PasswordSettings",
                                                        {{"PasswordMinLength", 20}}}});
    EXPECT_EQ(r.status, 400) << "\"" << bad << "\"";
    EXPECT_EQ(r.body, "Bad request\n");
  }
  boost::json::value shown = getJson("/security-settings", adminAuth_);
  EXPECT_EQ(shown.at("SessionLength"), "45");
  EXPECT_EQ(shown.at("PasswordSettings").at("PasswordMinLength"), 8);

  // Absent keeps the length; the policy is replaced whole and read without a session.
  ASSERT_EQ(post("/security-settings", {{"PasswordSettings", {{"PasswordMinLength", 12}}}}).status,
            200);
  EXPECT_EQ(getJson("/security-settings", adminAuth_).at("SessionLength"), "45");
  const boost::json::value policy = getJson("/password-policy", {});
  EXPECT_EQ(policy.at("PasswordMinLength"), 12);
  EXPECT_EQ(policy.at("SpecialCharacters"), true);
  // In the stored document the length lives under ServerSettings as SessionLengthInDays, still a
  // string.
  EXPECT_EQ(stored().at("ServerSettings").at("SessionLengthInDays"), "45");
}

TEST_F(SettingsApiTest, AppearanceIsReplacedWholeAndAFailedSaveChangesNothing) {
  ASSERT_EQ(post("/appearances", {{"AppearanceSettings",
                                   {{"header", "Acme"}, {"btn_color", "#000000"}}}})
                .status,
            200);
  // The keys here are in other cases and still reach the section, which is replaced whole. So
  // btn_color from the first save falls back to #7E57C2, header_color reads #212121, and header is
  // Acme Files.
  ASSERT_EQ(post("/appearances", {{"appearancesettings", {{"HEADER", "Acme Files"}}}}).status, 200);
  boost::json::value shown = getJson("/appearances", {});
  EXPECT_EQ(shown, (boost::json::object{
                       {"header", "Acme Files"}, {"header_color", "#212121"}, {"btn_color", "#7E57C2"}}));

  // With the settings table out of reach the save fails: the database and the server keep the
  // previous settings.
  const boost::json::value before = stored();
  const std::string version = storedVersion();
  // With the table renamed, the server's write fails. It is renamed back right after the request,
  // so the reads below and later tests find it.
  env->Rows("RENAME TABLE system_settings TO system_settings_away");
  const HttpResponse r = post("/appearances", {{"AppearanceSettings", {{"header", "Lost"}}}});
  env->Rows("RENAME TABLE system_settings_away TO system_settings");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to update configuration\n");
  EXPECT_EQ(getJson("/appearances", {}).at("header"), "Acme Files");
  // The stored document and its version match what was there before the failed save.
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(storedVersion(), version);
}

// A settings command stores its section under the running server (as `orvalis settings email`
// does, through an App of its own on the same database); the server takes it within its
// settings check, and its next change of another section keeps what the command stored.
TEST_F(SettingsApiTest, AChangeKeepsWhatASettingsCommandStoredMeanwhile) {
  ASSERT_EQ(post("/appearances", {{"AppearanceSettings", {{"header", "Before"}}}}).status, 200);
  {
    // A second App with defaults shares the server's Store and writes only the e-mail section.
    // UpdateEmailServer returns no error here.
    orvalis::App command;
    command.ConfigStore.Config->SetDefaults();
    command.Store = env->app.Store;  // the same database, as the command's own pool would be
    orvalis::EmailSettings mail;
    mail.SMTPServer = "smtp.command.test";
    mail.SMTPPort = "2526";
    ASSERT_FALSE(orvalis::UpdateEmailServer(command, mail));
  }
  // The server's next appearance save keeps the e-mail section the command wrote and changes only
  // header. The e-mail route then shows the command's server.
  ASSERT_EQ(post("/appearances", {{"AppearanceSettings", {{"header", "After"}}}}).status, 200);
  const boost::json::value doc = stored();
  EXPECT_EQ(doc.at("EmailSettings").at("SMTPServer"), "smtp.command.test");
  EXPECT_EQ(doc.at("EmailSettings").at("SMTPPort"), "2526");
  EXPECT_EQ(doc.at("AppearanceSettings").at("header"), "After");
  EXPECT_EQ(getJson("/email-server", adminAuth_).at("SMTPServer"), "smtp.command.test");
}

// A stored brand image goes out with the validators a file had: a client's copy is confirmed
// with 304, and a new upload changes the tag.
TEST_F(SettingsApiTest, AStoredBrandImageKeepsItsCachingHeaders) {
  ASSERT_EQ(client_->Post("/api/settings/appearances/image", formBody({{"background", jpeg(8, 8)}}),
                          withForm(adminAuth_))
                .status,
            200);
  const HttpResponse first = client_->Get("/api/settings/appearances/image/background");
  ASSERT_EQ(first.status, 200);
  const std::string tag(first.Header("ETag"));
  ASSERT_FALSE(tag.empty());
  EXPECT_FALSE(first.Header("Last-Modified").empty());
  EXPECT_EQ(first.Header("Accept-Ranges"), "bytes");
  // Sending the tag back gets 304. A Range of bytes 0-3 gets 206 with exactly the first four bytes
  // of the full answer.
  EXPECT_EQ(client_->Get("/api/settings/appearances/image/background", {{"If-None-Match", tag}})
                .status,
            304);
  const HttpResponse part =
      client_->Get("/api/settings/appearances/image/background", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, first.body.substr(0, 4));

  // A 9 by 9 picture gives different stored bytes, so the old tag no longer matches: the full 200
  // comes back with a new ETag.
  ASSERT_EQ(client_->Post("/api/settings/appearances/image", formBody({{"background", jpeg(9, 9)}}),
                          withForm(adminAuth_))
                .status,
            200);
  const HttpResponse second =
      client_->Get("/api/settings/appearances/image/background", {{"If-None-Match", tag}});
  EXPECT_EQ(second.status, 200);
  EXPECT_NE(second.Header("ETag"), tag);
  EXPECT_EQ(client_->Send("DELETE", "/api/settings/appearances/image", R"({"Image":"background"})",
                          adminAuth_)
                .status,
            200);
}

TEST_F(SettingsApiTest, DefaultNotificationPreferences) {
  boost::json::array list = getJson("/preferences", adminAuth_).as_array();
  // The built-in defaults list has 35 entries.
  EXPECT_EQ(list.size(), 35u);

  // The batch pairs a valid row for user 0 with a row for user 1. The whole batch is refused with
  // Invalid user id, and the count stays 35, so neither row was kept.
  HttpResponse r = post("/preferences", {{"Preferences",
                                          {{{"user_id", "0"}, {"category", "default_notifications"},
                                            {"name", "send_email_notifications"}, {"value", "never"}},
                                           {{"user_id", "1"}, {"category", "default_notifications"},
                                            {"name", "file_upload"}, {"value", "false"}}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid user id\n");
  EXPECT_EQ(getJson("/preferences", adminAuth_).as_array().size(), 35u);

  r = post("/preferences", {{"Preferences",
                             {{{"user_id", "0"}, {"category", "default_notifications"},
                               {"name", "send_email_notifications"}, {"value", "never"}}}}});
  // User 0 marks a default preference. The stored row takes the place of the built-in one with its
  // name, so the count stays 35.
  ASSERT_EQ(r.status, 200) << r.body;
  list = getJson("/preferences", adminAuth_).as_array();
  ASSERT_EQ(list.size(), 35u);
  // The stored row replaces the built-in one of its name and comes last.
  EXPECT_EQ(list.back().at("name"), "send_email_notifications");
  EXPECT_EQ(list.back().at("value"), "never");
}

}  // namespace
