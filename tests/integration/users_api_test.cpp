// User administration, own profile, photos, account links and two-factor enrolment over real
// HTTP, with the registration and reset mails read back from the SMTPS sink.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "domain/notification.h"
#include "platform/crypto/bcrypt.h"
#include "platform/image/thumbnail.h"
#include "store/user_store.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/process.h"
#include "support/raw_conn.h"
#include "support/services.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "utils/clock.h"
#include "utils/lower_case.h"
#include "utils/utils.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvalis::User;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpResponse;

// Holds the changed working directory for the whole suite. SetUpTestSuite fills it last and
// TearDownTestSuite clears it after the environment is gone.
std::unique_ptr<orvalis::testing::ScopedChdir> inWorkDir;

// Plays the test clock forward for one scope.
class ClockShift {
 public:
  // Shifts the test clock by the given number of seconds for as long as the object lives.
  explicit ClockShift(std::int64_t seconds) { orvalis::utils::SetClockOffsetForTests(seconds); }
  // Puts the offset back to zero rather than to any earlier value, so each shift counts from the
  // real clock.
  ~ClockShift() { orvalis::utils::SetClockOffsetForTests(0); }
  // Copying is deleted so no second object can reset the offset while the first is still in scope.
  ClockShift(const ClockShift&) = delete;
  ClockShift& operator=(const ClockShift&) = delete;
};
// Set by SetUpTestSuite to data/photos under the environment's folder, which it also creates.
fs::path photos;

// The first message the sink stored for the address, waiting a while for the background send.
std::string waitForMail(const std::string& address) {
  // Filled from inside the poll, so it keeps the first mail once the sink has any mail for the
  // address.
  std::string first;
  orvalis::testing::WaitUntil(
      [&] {
        // Each poll takes a fresh snapshot from the sink. Sending runs in the background, so the
        // first polls may find nothing.
        const auto mails = orvalis::testing::MailsTo(address);
        if (!mails.empty()) first = mails.front();
        return !mails.empty();
      },
      15s, 100ms);
  // Empty when nothing arrived within 15 seconds. Callers catch that with ASSERT_FALSE on the
  // mail, or through linkToken's empty result failing the 40-character size check.
  return first;
}

// Pulls the reset token out of a mail body, or returns an empty string when the mail holds no
// link.
std::string linkToken(const std::string& mail) {
  std::smatch m;
  // Compiled once on first use. Only 40 lower-case hex characters match, so a link in capitals
  // would yield no token.
  static const std::regex kLink("/reset/([0-9a-f]{40})");
  // Group 1 is the token alone, without the /reset/ prefix.
  return std::regex_search(mail, m, kLink) ? m[1].str() : "";
}

using orvalis::testing::StderrCapture;

// RFC 6238 code of a Base32 secret at a step, computed here independently of the server.
std::string totp(const std::string& secret, std::int64_t step) {
  // The Base32 secret decoded to raw bytes, used as the HMAC key.
  std::string key;
  unsigned buffer = 0;
  int bits = 0;
  // Each letter A to Z gives 0 to 25 and each digit 2 to 7 gives 26 to 31. Any other character,
  // such as padding or lower case, is skipped. Five bits go in per character and a byte comes out
  // whenever eight are held. Two characters give 10 bits: one byte out, 2 bits left over. A
  // 32-character secret gives 160 bits, or 20 bytes, with nothing left over.
  for (char c : secret) {
    const int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= '2' && c <= '7' ? c - '2' + 26 : -1;
    if (v < 0) continue;
    buffer = (buffer << 5) | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      key.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xFF));
      bits -= 8;
    }
  }
  // Writes the step as an 8-byte big-endian counter, from the last byte back, shifting the step
  // right by 8 each round. Step 1 becomes seven zero bytes followed by 0x01.
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i, step >>= 8) msg[i] = static_cast<unsigned char>(step & 0xFF);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // SHA-1 gives a 20-byte MAC, and len reports that size.
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len);
  // The low four bits of the last MAC byte pick an offset from 0 to 15, so the four bytes read
  // next end at most at index 18 of the 20.
  const int off = mac[len - 1] & 0x0F;
  // Clearing the top bit of the first byte leaves a 31-bit number.
  const std::uint32_t bin =
      ((mac[off] & 0x7Fu) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
  char code[7];
  // Keeps the last six decimal digits, zero-padded: 1234 becomes "001234". The buffer holds the
  // six digits plus the terminator.
  std::snprintf(code, sizeof code, "%06u", bin % 1000000);
  return code;
}

// Decodes standard Base64 with OpenSSL, used here for the QR code image the server returns.
std::string base64Decode(const std::string& in) {
  // Sized to the input, which is always enough because decoding yields at most three bytes for
  // every four characters.
  std::string out(in.size(), '\0');
  // EVP_DecodeBlock writes whole three-byte groups and counts padding as zero bytes, so its count
  // can be up to two bytes too long.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  // A negative result means the input was not Base64. The empty string then fails the size check
  // in the caller.
  if (n < 0) return {};
  std::size_t size = static_cast<std::size_t>(n);
  // Drops one byte for each trailing '='. For "TQ==", 3 bytes come back and 1 is kept.
  for (auto it = in.rbegin(); it != in.rend() && *it == '='; ++it) --size;
  out.resize(size);
  return out;
}

// Reads four bytes from `at`, most significant first. The caller must make sure at + 4 does not
// pass the end.
std::uint32_t bigEndian(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) {
    // Going through unsigned char keeps bytes of 0x80 and above from sign-extending into the high
    // bits.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
  };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// boost::json::parse throws on a body that is not JSON, which fails the test at that point.
boost::json::value json(const HttpResponse& r) {
  return boost::json::parse(r.body);
}

// Builds a multipart/form-data body with the fixed boundary XyZ, the same one that withForm
// announces.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& values,
                      const std::string& fileContent, bool withFile = true) {
  std::string body;
  for (const auto& [k, v] : values) {
    // One part per form field, name and value only.
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  // The file part is always named "file", called me.png and declared image/png, whatever its bytes
  // are. The refusal cases rely on this: name and declared type claim a PNG while the content may
  // be markup or junk.
  if (withFile) {
    body +=
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"me.png\"\r\n"
        "Content-Type: image/png\r\n\r\n" +
        fileContent + "\r\n";
  }
  // The closing delimiter. With no fields and no file, the body is this line alone.
  return body + "--XyZ--\r\n";
}

// Takes the headers by value and adds the multipart type. Given an empty list, the request carries
// no session at all.
HeaderList withForm(HeaderList h) {
  h.emplace_back("Content-Type", "multipart/form-data; boundary=XyZ");
  return h;
}

// A real picture: photos must decode. Made on first use, not before main.
const std::string& realPng() {
  // A function-local static, so the image is encoded on the first call. The dereference assumes
  // the encoder succeeded.
  static const std::string png = *platform::image::EncodePlainPng(4, 3, 3, 8);
  return png;
}

// Shares one running environment with a mail sink across all tests. SetUp gives every test a newly
// added, signed-in system administrator.
class UsersApiTest : public orvalis::testing::ApiSuite {
 protected:
  static void SetUpTestSuite() {
    orvalis::testing::ApiEnvOptions options;
    options.mailSink = true;
    // If the environment fails to start, this stops the suite setup before anything reads env.
    ASSERT_NO_FATAL_FAILURE(StartEnv(options));
    // A reference into the live configuration, so the change to the file directory below reaches
    // the running application.
    auto& cfg = *env->app.ConfigStore.Config;
    const fs::path work = env->dir.path() / "work";
    fs::create_directories(work / "fonts");
    std::error_code ec;  // without the font the invitation makes no avatar: the test says so
    // The error_code overload keeps a missing font from throwing. Setup goes on, and the photo
    // test reports the missing avatar.
    fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                  work / "fonts" / "DejaVuSans.ttf", ec);
    photos = env->dir.path() / "data" / "photos";
    fs::create_directories(photos);
    cfg.FileSettings.Directory = (env->dir.path() / "data").string();
    // Changes directory last, once the work folder and its fonts folder exist.
    inWorkDir = std::make_unique<orvalis::testing::ScopedChdir>(work);
  }

  static void TearDownTestSuite() {
    // The environment is torn down before the directory change is undone, the reverse of setup.
    env.reset();
    inWorkDir.reset();
  }

  void SetUp() override {
    // Runs the base setup first and stops if it failed, so no administrator is added to a broken
    // environment.
    ASSERT_NO_FATAL_FAILURE(ApiSuite::SetUp());
    // Fills admin_ and adminAuth_ with a new system_admin and that account's session headers.
    AddSignedIn(admin_, adminAuth_, "Root", "Admin", "system_admin");
  }

  // Every call here is prefixed with /api/users and carries the given headers.
  HttpResponse post(const std::string& path, const std::string& body, const HeaderList& auth) {
    return client_->Post("/api/users" + path, body, auth);
  }
  HttpResponse get(const std::string& path, const HeaderList& auth) {
    return client_->Get("/api/users" + path, auth);
  }

  // An account whose password is known, under a lower-case address as sign-in expects.
  User userWithPassword(const std::string& name, const std::string& password) {
    User u = env->AddUser(name);
    // Stored in lower case so that login, which sends u.Email as it is, finds the account.
    u.Email = orvalis::utils::LowerCase(u.Email);
    EXPECT_TRUE(env->app.Store.User->UpdateEmail(u.ID, u.Email));
    setPassword(u, password);
    return u;
  }
  void setPassword(User& u, const std::string& password) {
    // Hashes through the platform bcrypt helper, dereferencing its result, and writes the hash
    // straight to the store. The ASSERT returns from this helper only, not from the calling test.
    u.Password = *platform::crypto::HashPassword(password);
    ASSERT_TRUE(env->app.Store.User->UpdatePassword(u.ID, u.Password));
  }

  // Sends no session headers. The token field is added only when it is non-empty, so the default
  // means no second-factor code is sent.
  HttpResponse login(const User& u, const std::string& password, const std::string& token = "") {
    boost::json::object body{{"email", u.Email}, {"password", password}};
    if (!token.empty()) body["token"] = token;
    return client_->Post("/api/auth/login", boost::json::serialize(body));
  }

  // Asks for system_admin and a 24h clock. The invitation test below checks that the role comes
  // back as system_user.
  std::string invite(const std::string& email, const std::string& username) {
    auto r = post("/create-user",
                  boost::json::serialize(boost::json::object{{"Email", email},
                                                             {"Username", username},
                                                             {"Name", "Ina"},
                                                             {"LastName", "Vite"},
                                                             {"Role", "system_admin"},
                                                             {"ClockDisplay", "24h"}}),
                  adminAuth_);
    // EXPECT rather than ASSERT, so the body is returned even on failure. Callers wrap it in a 200
    // response just to parse it.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

  // Replaced on every SetUp, so each test has its own administrator.
  User admin_;
  HeaderList adminAuth_;
};

// Addresses are lower-cased letter by letter beyond ASCII at invitation, edit, /update-email and
// sign-in, so an account invited in capitals signs in as typed in small letters, and back.
TEST_F(UsersApiTest, AddressesAreLowerCasedBeyondAscii) {
  // A unique name keeps addresses from clashing with accounts left behind by earlier tests in the
  // same database.
  const std::string username = orvalis::testing::UniqueName("asa");
  const std::string upper = "ÅSA." + username + "@Example.TEST";
  const std::string lower = "åsa." + username + "@example.test";
  auto created = json(HttpResponse{200, {}, invite(upper, username)}).as_object();
  EXPECT_EQ(created.at("email").as_string(), lower);
  User u = **env->app.Store.User->FindUserByID(std::string(created.at("id").as_string()));
  EXPECT_EQ(u.Email, lower);
  setPassword(u, "Ås-pass1!");
  // Three spellings of the one address: all small, all capitals, and a mix of the two. Each must
  // reach the same account.
  for (const std::string& typed : {lower, upper, std::string("åSA." + username + "@example.TEST")}) {
    // Only the address is changed. login sends it exactly as typed.
    u.Email = typed;
    EXPECT_EQ(login(u, "Ås-pass1!").status, 200) << typed;
  }

  // The edit sends capitals beyond ASCII. The response must carry the lower-cased form.
  auto edited = post("/edit-user",
                     boost::json::serialize(boost::json::object{{"ID", u.ID},
                                                                {"Email", "ÖRJAN." + username + "@Ex.test"},
                                                                {"Role", "system_user"},
                                                                {"Name", "Ö"},
                                                                {"LastName", "Ä"}}),
                     adminAuth_);
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(json(edited).at("email").as_string(), "örjan." + username + "@ex.test");

  // A session of the user's own, because /update-email is called by the account holder here, not
  // by the administrator.
  const HeaderList auth = env->SignIn(u);
  ASSERT_EQ(post("/update-email",
                 boost::json::serialize(boost::json::object{{"ID", u.ID}, {"Email", "ΔΈΛΤΑ." + username + "@Ex.test"}}),
                 auth)
                .status,
            200);
  // Read back from the store, to show the lower-cased address is what was saved, not only what was
  // echoed.
  EXPECT_EQ((**env->app.Store.User->FindUserByID(u.ID)).Email, "δέλτα." + username + "@ex.test");
}

TEST_F(UsersApiTest, InvitationMailsALinkThatSetsThePasswordOnce) {
  const std::string username = orvalis::testing::UniqueName("ina");
  const std::string email = username + "@Example.ORG";
  // Started before the invitation, so everything the server writes to stderr during the whole flow
  // is kept for the token check at the end.
  StderrCapture log;
  auto created = json(HttpResponse{200, {}, invite(email, username)}).as_object();
  const std::string lower = username + "@example.org";
  EXPECT_EQ(created.at("email").as_string(), lower);
  // The invitation asked for system_admin, yet the account is created as system_user.
  EXPECT_EQ(created.at("role").as_string(), "system_user");  // whatever the body asked for
  EXPECT_TRUE(created.at("timezone").is_null());

  const std::string mail = waitForMail(lower);
  ASSERT_FALSE(mail.empty());
  // The subject line ends with a space before CRLF, as sent.
  EXPECT_NE(mail.find("Subject: Welcome to orvalis! Finish setting up your account! \r\n"),
            std::string::npos);
  const std::string token = linkToken(mail);
  ASSERT_EQ(token.size(), 40u) << mail;
  // Only the digest is stored.
  auto rows = env->Rows("SELECT token FROM password_resets WHERE user_id = ?",
                        {std::string(created.at("id").as_string())});
  // Exactly one reset row exists for the new account, holding the SHA-256 of the mailed token.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], orvalis::utils::HashSha256(token));

  const std::string set = "/api/res/" + token + "/set-password";
  auto pw = [](const std::string& p, const std::string& c) {
    return boost::json::serialize(boost::json::object{{"password", p}, {"confirmPassword", c}});
  };
  // A GET of the link checks that it is valid without using it up.
  EXPECT_EQ(client_->Get("/api/res/" + token).status, 200);
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same token in capitals is not found, so tokens are matched exactly as issued.
  EXPECT_EQ(client_->Get("/api/res/" + upper).status, 404);
  auto mismatch = client_->Post(set, pw("Secret-pass1", "Secret-pass2"));
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.body, "Passwords don't match\n");
  // A password the policy refuses gets a 404 here, not a 400, and the next line shows the link
  // survives it.
  EXPECT_EQ(client_->Post(set, pw("weak", "weak")).status, 404);
  EXPECT_EQ(client_->Get("/api/res/" + token).status, 200);  // a refused password keeps the link
  // The one use that succeeds. From here on, the same link answers 404 for both GET and POST.
  EXPECT_EQ(client_->Post(set, pw("Secret-pass1", "Secret-pass1")).status, 200);
  auto again = client_->Post(set, pw("Other-pass22", "Other-pass22"));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "Not found\n");
  EXPECT_EQ(client_->Get("/api/res/" + token).status, 404);

  User account;
  account.Email = lower;
  EXPECT_EQ(login(account, "Secret-pass1").status, 200);
  // The whole captured log must not contain the token from the mail.
  const std::string logged = log.Text();
  EXPECT_EQ(logged.find(token), std::string::npos) << "a link token reached the log";
}

TEST_F(UsersApiTest, AdministratorPasswordLinkAndRefusals) {
  User u = userWithPassword("Rex", "Before-pass1");
  // The key is sent as lower-case "id". The administrator creates a link without knowing or
  // changing the password.
  auto r = post("/reset-password", R"({"id":")" + u.ID + R"("})", adminAuth_);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = linkToken(waitForMail(u.Email));
  ASSERT_EQ(token.size(), 40u);
  EXPECT_EQ(login(u, "Before-pass1").status, 200);  // unchanged until the link is used
  // Capitalised keys are used here, while the invitation test used lower-case ones. Both forms set
  // the password.
  EXPECT_EQ(client_
                ->Post("/api/res/" + token + "/set-password",
                       R"({"Password":"After-pass1","ConfirmPassword":"After-pass1"})")
                .status,
            200);
  EXPECT_EQ(login(u, "After-pass1").status, 200);

  // An ordinary user's session, used to show which routes refuse non-administrators.
  const HeaderList userAuth = env->SignIn(u);
  const std::string full = boost::json::serialize(boost::json::object{
      {"Email", "x@example.org"}, {"Username", "x"}, {"Name", "X"}, {"LastName", "Y"}});
  // auth is a pointer so the table can name either header list without copying it.
  struct Case {
    std::string path, body;
    const HeaderList* auth;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"/create-user", "{", &userAuth, 400, "Bad request\n"},  // the body comes first
      {"/create-user", full, &userAuth, 403, "Forbidden\n"},
      {"/create-user", R"({"Email":"a@b.c","Username":"u1","Name":"N"})", &adminAuth_, 411,
       "LastName is required\n"},
      {"/create-user", R"({"Username":"u2","Name":"N","LastName":"L"})", &adminAuth_, 411,
       "Email is required\n"},
      {"/edit-user", R"({"ID":"x","Email":"a@b.c","Role":"system_user","Name":"N"})", &adminAuth_,
       411, "Last name is required\n"},
      {"/reset-password", R"({"ID":"nobody"})", &adminAuth_, 400, "Error\n"},
      {"/reset-password", R"({"ID":"nobody"})", &userAuth, 403, "Forbidden\n"},
      {"/deactivate-user/nobody", "", &adminAuth_, 404, "Not found\n"},
      {"/deactivate-user/" + u.ID, "", &userAuth, 403, "Forbidden\n"},
  };
  for (const Case& c : cases) {
    auto got = post(c.path, c.body, *c.auth);
    EXPECT_EQ(got.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(got.body, c.message) << c.path << " " << c.body;
  }
  // The 411 refusal for a missing last name left no account behind.
  EXPECT_TRUE(env->Rows("SELECT id FROM users WHERE username = 'u1'").empty());

  // Mixed-case address plus a quota. The response shows the address lower-cased and the quota
  // stored as given.
  auto edited = post("/edit-user",
                     boost::json::serialize(boost::json::object{{"ID", u.ID},
                                                                {"Email", "Rex.New@Example.org"},
                                                                {"Role", "system_user"},
                                                                {"Name", "Rex"},
                                                                {"LastName", "Two"},
                                                                {"Quota", "5 GB"}}),
                     adminAuth_);
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(json(edited).at("email").as_string(), "rex.new@example.org");
  EXPECT_EQ(json(edited).at("quota").as_string(), "5 GB");
  // An edit of an unknown ID succeeds with a JSON null body instead of an error.
  auto none =
      post("/edit-user", R"({"ID":"nobody","Email":"a@b.c","Role":"r","Name":"N","LastName":"L"})",
           adminAuth_);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null\n");
  // Listing is allowed to an ordinary user, and no field of the answer is called password.
  auto listed = get("/get-users", userAuth);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find("password"), std::string::npos);
  EXPECT_NE(listed.body.find(u.ID), std::string::npos);
}

TEST_F(UsersApiTest, PasswordPolicy) {
  // Each case below changes this account's own password through /update-password.
  User u = userWithPassword("Poli", "Old-pass1");
  const HeaderList auth = env->SignIn(u);
  struct Case {
    std::string password;
    int status;
    std::string message;
  };
  // The order of the cases follows the order of the rules: length first, then mixed case, then
  // digits, then special characters.
  const Case cases[] = {
      {"Abcdef1!", 200, ""},
      {"abcdefgA1.", 200, ""},  // the upper-case letter after all the lower-case ones
      {"Ab1!xyz", 400, "password is too short\n"},  // 7 bytes, before any other rule
      {"ab1!", 400, "password is too short\n"},
      {"abcdefg1!", 400, "password must include uppercase and lowercase characters\n"},
      {"ABCDEFG1!", 400, "password must include uppercase and lowercase characters\n"},
      {"Abcdefgh!", 400, "password must include numeric characters\n"},
      {"Abcdefgh1", 400, "password must include special characters\n"},
      {"Abcdefg1~", 400, "password must include special characters\n"},  // not one of the 15
  };
  for (const Case& c : cases) {
    // Restored before every case, because a successful case changes the password that OldPassword
    // has to match.
    setPassword(u, "Old-pass1");
    auto r = post("/update-password",
                  boost::json::serialize(
                      boost::json::object{{"Password", c.password}, {"OldPassword", "Old-pass1"}}),
                  auth);
    EXPECT_EQ(r.status, c.status) << c.password;
    EXPECT_EQ(r.body, c.message) << c.password;
  }
  setPassword(u, "Old-pass1");
  // A weak new password paired with a wrong old one: the old password is checked first and answers
  // 411.
  auto wrongOld = post("/update-password", R"({"Password":"weak","OldPassword":"nope"})", auth);
  EXPECT_EQ(wrongOld.status, 411);
  EXPECT_EQ(wrongOld.body, "Old password is incorrect\n");
  // Without Password, the reply names the missing field instead of applying the policy.
  EXPECT_EQ(post("/update-password", R"({"OldPassword":"Old-pass1"})", auth).body,
            "Password is required\n");

  // The policy follows the settings at once.
  env->app.ConfigStore.Config->PasswordSettings.SpecialCharacters = false;
  // With the special-character rule switched off, a password that was refused above for lacking
  // one is accepted.
  EXPECT_EQ(post("/update-password", R"({"Password":"Abcdefgh1","OldPassword":"Old-pass1"})", auth)
                .status,
            200);
  // Turned back on for later tests. EXPECT does not abort, so this line runs even after a failed
  // check above.
  env->app.ConfigStore.Config->PasswordSettings.SpecialCharacters = true;
}

TEST_F(UsersApiTest, DeactivationEndsEverySessionAndTogglesBack) {
  User u = userWithPassword("Dee", "Dee-pass1");
  // Two separate sessions of the same account, to show deactivation ends both of them.
  const HeaderList first = env->SignIn(u), second = env->SignIn(u);
  ASSERT_EQ(client_->Get("/api/auth/session", first).status, 200);
  // The first call on an active account deactivates it, and deactivated_at becomes a positive
  // time.
  auto off = post("/deactivate-user/" + u.ID, "", adminAuth_);
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_GT(json(off).at("deactivated_at").as_int64(), 0);
  EXPECT_EQ(client_->Get("/api/auth/session", first).status, 401);
  EXPECT_EQ(client_->Get("/api/auth/session", second).status, 401);
  // Signing in with the right password is refused with 401 while the account is deactivated.
  EXPECT_EQ(login(u, "Dee-pass1").status, 401);

  // A session made directly by the environment while the account is deactivated.
  const HeaderList third = env->SignIn(u);
  // The same route on a deactivated account reactivates it, setting deactivated_at back to 0.
  auto on = post("/deactivate-user/" + u.ID, "", adminAuth_);
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(json(on).at("deactivated_at").as_int64(), 0);
  EXPECT_EQ(client_->Get("/api/auth/session", third).status, 401);  // reactivation signs out too
  EXPECT_EQ(login(u, "Dee-pass1").status, 200);
}

TEST_F(UsersApiTest, MfaEnrolmentActivationAndSignIn) {
  User u = userWithPassword("Mfa", "Mfa-pass1");
  const HeaderList auth = env->SignIn(u);
  // Activating before any secret was generated fails with 400.
  auto early = post("/mfa", R"({"Activate":true,"Token":"123456"})", auth);
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body, "Failed to enable MFA\n");

  // Captures stderr from the first generate onward, so the log can be searched for the secret and
  // a code.
  StderrCapture log;
  auto first = post("/mfa/generate", "", auth);
  ASSERT_EQ(first.status, 200) << first.body;
  auto made = post("/mfa/generate", "", auth);  // only the second secret counts
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string oldSecret(json(first).at("secret").as_string());
  const std::string secret(json(made).at("secret").as_string());
  // 32 Base32 characters decode to 20 key bytes in totp.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_NE(secret, oldSecret);

  // The QR code is a PNG of (N + 8) x 8 pixels that reads back as the provisioning address.
  const std::string png = base64Decode(std::string(json(made).at("qr_code").as_string()));
  // At least 25 bytes, so every offset read below, up to index 24, exists.
  ASSERT_GT(png.size(), 24u);
  // Bytes 1 to 3 of the PNG signature spell PNG.
  ASSERT_EQ(png.substr(1, 3), "PNG");
  // In a PNG the first chunk's width and height are big-endian at offsets 16 and 20.
  const std::uint32_t width = bigEndian(png, 16), height = bigEndian(png, 20);
  EXPECT_EQ(width, height);
  EXPECT_EQ(width % 8, 0u);
  // QR symbols are 21 modules plus a multiple of 4. Here each module is 8 pixels and 8 modules of
  // margin are added. Worked example: 29 modules give 37 × 8 = 296 pixels, and 296 / 8 − 8 − 21 =
  // 8, which divides by 4.
  EXPECT_EQ((width / 8 - 8 - 21) % 4, 0u);
  EXPECT_EQ(static_cast<int>(png[24]), 1);  // bit depth
  const fs::path file = env->dir.path() / "qr.png";
  orvalis::testing::WriteFile(file, png);
  // zbarimg prints only the decoded content, followed by a newline. A non-zero exit fails the test
  // with its stderr.
  auto decoded = orvalis::testing::RunProcess({"/usr/bin/zbarimg", "--raw", "-q", file.string()},
                                              env->dir.path().string());
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(decoded.out,
            "otpauth://totp/Orvalis:" + u.Email + "?secret=" + secret + "&issuer=Orvalis\n");

  // Uses the application's clock, so a ClockShift also moves it.
  const std::int64_t step = orvalis::utils::Now() / 30;
  EXPECT_EQ(
      post("/mfa", R"({"Activate":true,"Token":")" + totp(oldSecret, step) + R"("})", auth).status,
      400);
  // Lower-case keys and spaces around the code are accepted when activating.
  auto on = post("/mfa", R"({"activate":true,"token":" )" + totp(secret, step) + R"( "})", auth);
  ASSERT_EQ(on.status, 200) << on.body;

  // Once the factor is on, the right password without a code answers 401 with a request for a
  // code.
  auto noCode = login(u, "Mfa-pass1");
  EXPECT_EQ(noCode.status, 401);
  EXPECT_EQ(noCode.body, "provide_mfa_token\n");
  // Each code is accepted once: the next step's code signs in, the activation's does not.
  auto signedIn = login(u, "Mfa-pass1", totp(secret, step + 1));
  EXPECT_EQ(signedIn.status, 200) << signedIn.body;
  // The sign-in answer reports that the factor is active.
  EXPECT_TRUE(json(signedIn).at("mfaActive").as_bool());

  // Switching off needs a code while the factor is on ("Activate" missing means off).
  EXPECT_EQ(post("/mfa", "{}", auth).body, "Failed to disable MFA\n");
  {
    // Moves the server clock 30 seconds ahead for the switch-off call only. Its code is for step +
    // 2, a step no earlier call has used.
    const ClockShift later(30);
    EXPECT_EQ(post("/mfa", R"({"Token":")" + totp(secret, step + 2) + R"("})", auth).status,
              200);
  }
  // With the factor off, the password alone signs in again.
  EXPECT_EQ(login(u, "Mfa-pass1").status, 200);
  const std::string logged = log.Text();
  EXPECT_EQ(logged.find(secret), std::string::npos) << "an MFA secret reached the log";
  // Neither the secret nor the activation code appears in anything logged during enrolment and
  // sign-in.
  EXPECT_EQ(logged.find(totp(secret, step)), std::string::npos);
}

TEST_F(UsersApiTest, PhotosAreReplacedSafelyAndServedAsImages) {
  // Whether a picture of the name is stored, and how many account pictures are.
  const auto storedPhoto = [](const std::string& name) {
    // True when exactly one stored image carries the name.
    return env->Rows("SELECT 1 FROM stored_images WHERE name = ?", {name}).size() == 1;
  };
  const auto storedPhotos = [] {
    // Counts every stored image whose name has the photo form, across all accounts.
    return env->Rows("SELECT name FROM stored_images WHERE name LIKE 'Photo-%'").size();
  };
  // The address and the username each get their own unique name.
  auto created = json(HttpResponse{200,
                                   {},
                                   invite(orvalis::testing::UniqueName("pic") + "@example.org",
                                          orvalis::testing::UniqueName("pic"))});
  const std::string id(created.at("id").as_string());
  // Reads the account again on each call, so every check sees the current photo.
  auto account = [&] { return **env->app.Store.User->FindUserByID(id); };
  const std::string avatar = account().Photo;
  ASSERT_FALSE(avatar.empty()) << "the invitation draws the initials picture";
  EXPECT_TRUE(storedPhoto(avatar));
  // A session for the invited account itself, signed in directly by the environment.
  const HeaderList auth = env->SignIn(account());

  auto up = client_->Post("/api/users/upload-photo", multipart({}, realPng()), withForm(auth));
  ASSERT_EQ(up.status, 200) << up.body;
  // The response body is a JSON string holding the new picture's name.
  const std::string first(json(up).as_string());
  // The first upload removes the initials picture made at invitation.
  EXPECT_FALSE(storedPhoto(avatar));
  auto second = client_->Post("/api/users/upload-photo", multipart({}, realPng()), withForm(auth));
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string html(json(second).as_string());  // the picture the refusals below keep
  EXPECT_EQ(account().Photo, html);
  // The second upload removes the first one, so only the current picture stays stored.
  EXPECT_FALSE(storedPhoto(first));  // exactly one picture of the account is left
  EXPECT_TRUE(storedPhoto(html));

  // What is no picture is not kept, whatever it is called; nor is a body past the photo limit.
  const std::vector<std::string> notPictures = {
      "<html><script>x()</script>", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0'),
      "GIF89a", std::string(2 << 20, 'j')};
  // The four refusals are markup, a PNG signature followed by 64 zero bytes, a bare GIF header,
  // and 2 << 20 = 2,097,152 bytes of 'j'. Each must leave the stored count unchanged.
  const auto before = storedPhotos();
  for (const std::string& bytes : notPictures) {
    auto refused = client_->Post("/api/users/upload-photo", multipart({}, bytes), withForm(auth));
    // Only the first 16 bytes are printed on failure, to keep the output readable.
    EXPECT_EQ(refused.status, 400) << bytes.substr(0, 16);
    EXPECT_EQ(refused.body, "Bad request\n");
  }
  // Refused from the head alone, before the body is sent.
  std::string head = "POST /api/users/upload-photo HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                     std::to_string(11 << 20) + "\r\n";
  // The head announces 11 << 20 = 11,534,336 bytes and carries the session and form headers.
  // StatusOfHead sends only the head and reads the status back.
  for (const auto& [name, value] : withForm(auth)) head += name + ": " + value + "\r\n";
  EXPECT_EQ(orvalis::testing::StatusOfHead(env->Port(), head + "\r\n"), 413);
  EXPECT_EQ(account().Photo, html);
  EXPECT_EQ(storedPhotos(), before);

  // The first uploaded picture was deleted when the second replaced it, so fetching it gives 404.
  auto png = get("/photo/" + first, auth);
  EXPECT_EQ(png.status, 404);
  // A stored picture that is none (one kept before pictures were checked) goes out opaque.
  const std::string page = "Photo-" + orvalis::utils::NewUUID();
  // Written straight to the table, so the upload checks never see it.
  env->Rows("INSERT INTO stored_images (name, bytes, modified) VALUES (?, ?, 1)",
            {page, "<html><script>x()</script>"});
  auto served = get("/photo/" + page, auth);
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(served.Header("X-Content-Type-Options"), "nosniff");
  // Removed again, so it does not count in any later check.
  env->Rows("DELETE FROM stored_images WHERE name = ?", {page});

  // An upload that cannot be stored, or has no file, leaves the picture as it was.
  env->Rows("RENAME TABLE stored_images TO stored_images_away");
  auto failed = client_->Post("/api/users/upload-photo", multipart({}, realPng()), withForm(auth));
  // Renamed back right after the request and before any assertion, so a failed check cannot leave
  // the table missing for later tests.
  env->Rows("RENAME TABLE stored_images_away TO stored_images");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Error while uploading\n");
  // A form without the file part is answered 500. The checks below show the photo stayed as it
  // was.
  auto noFile = client_->Post("/api/users/upload-photo", multipart({}, "", false), withForm(auth));
  EXPECT_EQ(noFile.status, 500);
  EXPECT_EQ(account().Photo, html);
  EXPECT_TRUE(storedPhoto(html));

  // The administrator sets it for the account; a picture is served as its image type.
  auto forOther = client_->Post("/api/users/upload-users-photo", multipart({{"id", id}}, realPng()),
                                withForm(adminAuth_));
  // The administrator's upload for another account replaces that account's photo and removes the
  // previous picture.
  ASSERT_EQ(forOther.status, 200) << forOther.body;
  const std::string third(json(forOther).as_string());
  EXPECT_EQ(account().Photo, third);
  EXPECT_FALSE(storedPhoto(html));
  auto image = get("/photo/" + third, auth);
  ASSERT_EQ(image.status, 200);
  EXPECT_EQ(image.Header("Content-Type"), "image/png");
  EXPECT_EQ(image.Header("X-Content-Type-Options"), "nosniff");
  // A PNG comes back byte for byte, as uploaded.
  EXPECT_EQ(image.body, realPng());
  // An ordinary user may not use the administrator route, even for their own account.
  EXPECT_EQ(
      client_->Post("/api/users/upload-users-photo", multipart({{"id", id}}, realPng()), withForm(auth))
          .status,
      403);

  // The account may be named in the query instead of the body; the query wins.
  auto byQuery = client_->Post("/api/users/upload-users-photo?id=" + id,
                               multipart({{"id", "nosuchaccount"}}, realPng()), withForm(adminAuth_));
  // The body names an account that does not exist, yet the upload lands on the account named in
  // the query.
  ASSERT_EQ(byQuery.status, 200) << byQuery.body;
  EXPECT_EQ(account().Photo, std::string(json(byQuery).as_string()));

  // Only stored pictures of the photo name form are served.
  const std::string dirName = "Photo-" + orvalis::utils::NewUUID();
  // Parent and current folder names, an encoded parent name, a well-formed photo name that was
  // never stored, and a name without the photo form. All of them answer 404.
  for (const std::string& name :
       {std::string(".."), std::string("."), std::string("%2E%2E"), dirName, std::string("x")}) {
    auto r = get("/photo/" + name, auth);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, "Not found\n") << name;
  }
}

// Little-endian fields, for the pictures written by hand below.
void putLe(std::string& out, std::uint32_t v, int bytes) {
  // Least significant byte first. v = 0x0102 with 2 bytes writes 0x02 and then 0x01.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A 2 x 2 grey 24-bit BMP.
std::string bmp2x2() {
  std::string out = "BM";
  for (auto [v, n] : {std::pair{54u + 16u, 4}, {0u, 4}, {54u, 4}, {40u, 4}, {2u, 4}, {2u, 4},
                      {1u, 2}, {24u, 2}, {0u, 4}, {16u, 4}, {2835u, 4}, {2835u, 4}, {0u, 4},
                      {0u, 4}}) {
    putLe(out, v, n);
  }
  // Two rows, each 6 bytes of 0x80 followed by 2 zero bytes, for 16 bytes of pixel data after the
  // fields above.
  for (int row = 0; row < 2; ++row) out += std::string(6, '\x80') + std::string(2, '\0');
  return out;
}

// A 2 x 2 grey uncompressed TIFF: the header, one directory of nine entries, the pixels.
std::string tiff2x2() {
  // The little-endian byte-order mark, followed by the 4-byte offset 8 at which the directory
  // begins.
  std::string out = "II*";
  out.push_back('\0');
  putLe(out, 8, 4);
  const std::pair<std::uint16_t, std::uint32_t> fields[] = {
      {256, 2}, {257, 2}, {258, 8}, {259, 1}, {262, 1}, {273, 122}, {277, 1}, {278, 2}, {279, 4}};
  putLe(out, 9, 2);
  // Each entry takes 12 bytes: a 2-byte tag, a 2-byte type, a 4-byte count of 1 and a 4-byte
  // value.
  for (const auto& [tag, value] : fields) {
    // Two of the tags are written as LONG, the rest as SHORT.
    const bool isLong = tag == 273 || tag == 279;
    putLe(out, tag, 2);
    putLe(out, isLong ? 4 : 3, 2);  // LONG or SHORT
    putLe(out, 1, 4);
    putLe(out, value, 4);
  }
  // A next-directory offset of zero ends the chain after this one directory.
  putLe(out, 0, 4);
  // The four pixel bytes start at 8 + 2 + 9 × 12 + 4 = 122.
  return out + "\x10\x60\xa0\xf0";
}

TEST_F(UsersApiTest, EveryPictureTheDecoderReadsBecomesAPhoto) {
  const User u = env->AddUser("Pia");
  const HeaderList auth = env->SignIn(u);
  // Both hand-made pictures go through the same upload, fetch and decode steps.
  for (const auto& [what, bytes] : {std::pair{"BMP", bmp2x2()}, {"TIFF", tiff2x2()}}) {
    auto up = client_->Post("/api/users/upload-photo", multipart({}, bytes), withForm(auth));
    ASSERT_EQ(up.status, 200) << what << ": " << up.body;
    // Kept as PNG, which every browser shows.
    auto served = get("/photo/" + std::string(json(up).as_string()), auth);
    ASSERT_EQ(served.status, 200) << what;
    EXPECT_EQ(served.Header("Content-Type"), "image/png") << what;
    // The served bytes are decoded locally, to show they form a real 2 × 2 picture.
    auto decoded = platform::image::DecodePicture(served.body);
    ASSERT_TRUE(decoded) << what << ": " << decoded.error();
    EXPECT_EQ(decoded->Width, 2) << what;
    EXPECT_EQ(decoded->Height, 2) << what;
  }
  // A PNG is kept byte for byte.
  auto up = client_->Post("/api/users/upload-photo", multipart({}, realPng()), withForm(auth));
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(get("/photo/" + std::string(json(up).as_string()), auth).body, realPng());
}

TEST_F(UsersApiTest, OwnProfileAndPreferences) {
  User u = env->AddUser("Prof");
  User other = env->AddUser("Else");
  const HeaderList auth = env->SignIn(u);
  // Renaming another account from one's own session is refused with 403.
  auto foreign =
      post("/update-name", R"({"ID":")" + other.ID + R"(","Name":"A","Lastname":"B"})", auth);
  EXPECT_EQ(foreign.status, 403);
  // Lower-case keys work too. The reply spells its keys ID, Name and Lastname.
  auto named =
      post("/update-name", R"({"id":")" + u.ID + R"(","name":"Neo","lastname":"Name"})", auth);
  ASSERT_EQ(named.status, 200);
  EXPECT_EQ(named.body, R"({"ID":")" + u.ID +
                            R"(","Name":"Neo","Lastname":"Name"})"
                            "\n");
  const std::string mixed = "Mixed." + u.Username + "@Example.org";
  auto mail = post("/update-email", R"({"ID":")" + u.ID + R"(","Email":")" + mixed + R"("})", auth);
  ASSERT_EQ(mail.status, 200);
  // The reply repeats the address as sent, while the store keeps it lower-cased.
  EXPECT_EQ(json(mail).at("Email").as_string(), mixed);  // echoed as sent
  User stored = **env->app.Store.User->FindUserByID(u.ID);
  EXPECT_EQ(stored.Email, orvalis::utils::LowerCase(mixed));
  EXPECT_EQ(stored.Name, "Neo");

  // UseAutomaticTimezone is sent as a string. The 12h clock display set here shows up in the
  // preferences below.
  ASSERT_EQ(
      post(
          "/timezone",
          R"({"AutomaticTimezone":"Europe/Oslo","ManualTimezone":"","UseAutomaticTimezone":"true","ClockDisplay":"12h"})",
          auth)
          .status,
      200);
  stored = **env->app.Store.User->FindUserByID(u.ID);
  // The stored timezone map uses the key automaticTimezone.
  EXPECT_EQ(stored.Timezone->at("automaticTimezone"), "Europe/Oslo");

  ASSERT_EQ(
      post(
          "/me/preferences",
          R"({"Preferences":[{"user_id":")" + u.ID +
              R"(","category":"notifications","name":"notify_app_file_or_folder_shared","value":"false"}]})",
          auth)
          .status,
      200);
  // A batch that includes another account's row is refused as a whole with 400.
  auto refused = post("/me/preferences",
                      R"({"Preferences":[{"user_id":")" + u.ID +
                          R"(","category":"notifications","name":"a","value":"1"},{"user_id":")" +
                          other.ID + R"(","category":"notifications","name":"b","value":"1"}]})",
                      auth);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Invalid user id\n");
  // The account's own row from the refused batch was not saved either.
  EXPECT_TRUE(
      env->Rows("SELECT value FROM preferences WHERE user_id = ? AND name = 'a'", {u.ID}).empty());

  auto prefs = get("/me/preferences", auth);
  ASSERT_EQ(prefs.status, 200);
  auto p = json(prefs).as_object();
  // The single display setting is the clock display set through /timezone.
  ASSERT_EQ(p.at("DisplaySettings").as_array().size(), 1u);
  EXPECT_EQ(p.at("DisplaySettings").as_array()[0].at("value").as_string(), "12h");
  const auto& notes = p.at("Notifications").as_array();
  // The saved notification preference replaces its default instead of being added next to it, so
  // the count equals the defaults.
  EXPECT_EQ(notes.size(), orvalis::DefaultNotifications().size());
  int fileShare = 0;
  for (const auto& n : notes) {
    if (n.at("name").as_string() == "notify_app_file_or_folder_shared") {
      ++fileShare;
      EXPECT_EQ(n.at("value").as_string(), "false");
    }
  }
  EXPECT_EQ(fileShare, 1);
}

// The last active administrator stays one: neither he nor another administrator can demote
// or deactivate him, while with a second one standing both work, and reactivation always does.
TEST_F(UsersApiTest, TheLastActiveAdministratorStays) {
  // Demotes every other administrator left by earlier tests, so admin_ is the only active one.
  ASSERT_TRUE(env->app.Store.Db->Exec(
      "UPDATE users SET role = 'system_user' WHERE role = 'system_admin' AND id <> ?",
      {admin_.ID}));
  const std::string kLast = "The last active system administrator cannot be demoted or deactivated\n";
  // Sends the account as it stands except for the role, so only the demotion can be refused.
  auto demote = [&](const User& who, const HeaderList& by) {
    return post("/edit-user",
                boost::json::serialize(boost::json::object{{"ID", who.ID},
                                                           {"Email", who.Email},
                                                           {"Role", "system_user"},
                                                           {"Name", who.Name},
                                                           {"LastName", who.LastName}}),
                by);
  };
  auto toggle = [&](const User& who, const HeaderList& by) {
    return post("/deactivate-user/" + who.ID, "", by);
  };
  // Both requests are sent while the list is built, demotion first.
  for (const HttpResponse& r : {demote(admin_, adminAuth_), toggle(admin_, adminAuth_)}) {
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, kLast);
  }
  // An edit that keeps the role goes through.
  auto kept = post("/edit-user",
                   boost::json::serialize(boost::json::object{{"ID", admin_.ID},
                                                              {"Email", admin_.Email},
                                                              {"Role", "system_admin"},
                                                              {"Name", "Root"},
                                                              {"LastName", "Kept"}}),
                   adminAuth_);
  // Only a change of role or a deactivation is blocked; other edits of the last administrator go
  // through.
  EXPECT_EQ(kept.status, 200) << kept.body;

  User second;
  HeaderList secondAuth;
  // A second active administrator makes one of the two removable.
  AddSignedIn(second, secondAuth, "Second", "Admin", "system_admin");
  ASSERT_EQ(toggle(admin_, secondAuth).status, 200);  // two stood: one may go
  // With admin_ deactivated, the second is now the last active one and keeps the role.
  EXPECT_EQ(demote(second, secondAuth).body, kLast);
  EXPECT_EQ(toggle(second, secondAuth).body, kLast);
  // Reactivation is allowed even though it is not the last administrator being changed.
  auto back = toggle(admin_, secondAuth);  // reactivation
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(json(back).at("deactivated_at").as_int64(), 0);
  // A fresh sign-in, because deactivation ended admin_'s earlier sessions.
  const HeaderList again = env->SignIn(admin_);
  auto demoted = demote(second, again);
  EXPECT_EQ(demoted.status, 200) << demoted.body;
  EXPECT_EQ(json(demoted).at("role").as_string(), "system_user");
  // deactivated_at is read back as text, and 0 means active.
  auto rows = env->Rows("SELECT role, deactivated_at FROM users WHERE id = ?", {admin_.ID});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "system_admin");
  EXPECT_EQ(rows[0][1], "0");

  // Two administrators deactivating each other at the same moment: one of them stays.
  User third;
  HeaderList thirdAuth;
  // A third administrator. With the second demoted, admin_ and this one are the two active.
  AddSignedIn(third, thirdAuth, "Third", "Admin", "system_admin");
  // A new session for admin_ for the race below.
  const HeaderList firstAuth = env->SignIn(admin_);
  int status[2] = {0, 0};
  {
    // Each thread uses its own client and connection, so the two requests can truly overlap.
    std::thread a([&] {
      orvalis::testing::HttpClient own(env->Port());
      status[0] = own.Post("/api/users/deactivate-user/" + third.ID, "", firstAuth).status;
    });
    std::thread b([&] {
      orvalis::testing::HttpClient own(env->Port());
      status[1] = own.Post("/api/users/deactivate-user/" + admin_.ID, "", thirdAuth).status;
    });
    a.join();
    b.join();
  }
  // The other is refused: as the last administrator (400), or, when the first change ended
  // its sessions before its request was let in, as signed out (401).
  EXPECT_EQ((status[0] == 200) + (status[1] == 200), 1) << status[0] << " " << status[1];
  // Whichever won, exactly one active administrator is left.
  EXPECT_EQ(env->Rows("SELECT id FROM users WHERE role = 'system_admin' AND deactivated_at = 0")
                .size(),
            1u);
}

// A username becomes the account's storage folder: anything but one plain name is refused at
// invitation and creates nothing.
TEST_F(UsersApiTest, UsernamesThatAreNotOnePlainNameAreRefused) {
  // Slashes, dot names, path climbing, and control characters: newline, tab and DEL.
  const std::vector<std::string> names = {"/", "\\", ".", "..", "a/b", "..\\up", "a\nb",
                                          "tab\there", "del\x7f"};
  for (const std::string& name : names) {
    // A unique address for each case, so the check after the refusal finds no account under it.
    const std::string email = orvalis::testing::UniqueName("bad") + "@example.org";
    auto r = post("/create-user",
                  boost::json::serialize(boost::json::object{{"Email", email},
                                                             {"Username", name},
                                                             {"Name", "Bad"},
                                                             {"LastName", "Name"}}),
                  adminAuth_);
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.body, "Username must be a single plain name\n") << name;
    EXPECT_TRUE(env->Rows("SELECT id FROM users WHERE email = ?", {email}).empty()) << name;
  }
  // Dots and a hyphen are still one plain name. invite's own EXPECT checks for 200.
  invite(orvalis::testing::UniqueName("good") + "@example.org",
         orvalis::testing::UniqueName("plain.name-1"));
}

// Changing one's own password ends every other session of the account, keeps the one it was
// changed in, and removes the links mailed before it.
TEST_F(UsersApiTest, OwnPasswordChangeEndsOtherSessionsAndLinks) {
  User u = userWithPassword("Pat", "Old-pass1");
  // Two sessions of the account. The change is made in the first one.
  const HeaderList here = env->SignIn(u), elsewhere = env->SignIn(u);
  // The link is created and mailed before the change, so the change must remove it.
  ASSERT_EQ(post("/reset-password", R"({"id":")" + u.ID + R"("})", adminAuth_).status, 200);
  const std::string token = linkToken(waitForMail(u.Email));
  ASSERT_EQ(token.size(), 40u);
  auto changed = post("/update-password", R"({"Password":"New-pass22","OldPassword":"Old-pass1"})",
                      here);
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The session the change was made in stays valid.
  EXPECT_EQ(client_->Get("/api/auth/session", here).status, 200);
  EXPECT_EQ(client_->Get("/api/auth/session", elsewhere).status, 401);
  EXPECT_EQ(client_->Get("/api/res/" + token).status, 404);
  EXPECT_EQ(client_
                ->Post("/api/res/" + token + "/set-password",
                       R"({"Password":"Link-pass33","ConfirmPassword":"Link-pass33"})")
                .status,
            404);
  EXPECT_EQ(login(u, "New-pass22").status, 200);
}

// A link sets a password once, even when sent several times at the same moment; it ends every
// session of the account and takes the account's other links with it; a deactivated
// account's links do nothing.
TEST_F(UsersApiTest, LinksAreUsedOnceAndEndTheSessions) {
  User u = userWithPassword("Lin", "Old-pass1");
  const HeaderList before = env->SignIn(u);
  // Two links for the same account. Each of them is mailed.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(post("/reset-password", R"({"id":")" + u.ID + R"("})", adminAuth_).status, 200);
  }
  std::vector<std::string> tokens;
  orvalis::testing::WaitUntil(
      [&] {
        // Rebuilt from the whole mailbox on every poll, so stopping early never leaves a partial
        // list.
        tokens.clear();
        for (const std::string& m : orvalis::testing::MailsTo(u.Email)) {
          tokens.push_back(linkToken(m));
        }
        return tokens.size() >= 2;
      },
      15s, 100ms);
  ASSERT_EQ(tokens.size(), 2u);

  constexpr int kAtOnce = 6;
  std::vector<int> status(kAtOnce, 0);
  {
    std::vector<std::thread> senders;
    for (int i = 0; i < kAtOnce; ++i) {
      // Each sender has its own client and a password of its own, Race-pass10 to Race-pass15, so
      // the winner can be found.
      senders.emplace_back([&, i] {
        orvalis::testing::HttpClient own(env->Port());
        const std::string pw = "Race-pass" + std::to_string(10 + i);
        status[i] = own.Post("/api/res/" + tokens[0] + "/set-password",
                             R"({"Password":")" + pw + R"(","ConfirmPassword":")" + pw + R"("})")
                        .status;
      });
    }
    for (auto& t : senders) t.join();
  }
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), 1);
  EXPECT_EQ(std::count(status.begin(), status.end(), 404), kAtOnce - 1);
  // Finds which sender got the 200, to learn which password was set.
  int winner = -1;
  for (int i = 0; i < kAtOnce; ++i) {
    if (status[i] == 200) winner = i;
  }
  ASSERT_GE(winner, 0);
  EXPECT_EQ(login(u, "Race-pass" + std::to_string(10 + winner)).status, 200);
  // The session made before the reset is ended once the password is set through the link.
  EXPECT_EQ(client_->Get("/api/auth/session", before).status, 401);
  EXPECT_EQ(client_->Get("/api/res/" + tokens[1]).status, 404);  // the other link went too
  // The success removed every reset row of the account, including the second link.
  EXPECT_TRUE(env->Rows("SELECT id FROM password_resets WHERE user_id = ?", {u.ID}).empty());

  // A deactivated account's link neither checks out nor sets anything.
  ASSERT_EQ(post("/reset-password", R"({"id":")" + u.ID + R"("})", adminAuth_).status, 200);
  std::string third;
  orvalis::testing::WaitUntil(
      [&] {
        const auto mails = orvalis::testing::MailsTo(u.Email);
        // The third stored mail, after the two above, carries the newest link.
        if (mails.size() >= 3) third = linkToken(mails[2]);
        return !third.empty();
      },
      15s, 100ms);
  ASSERT_EQ(third.size(), 40u);
  // Deactivates the account while its link is still unused.
  ASSERT_EQ(post("/deactivate-user/" + u.ID, "", adminAuth_).status, 200);
  EXPECT_EQ(client_->Get("/api/res/" + third).status, 404);
  EXPECT_EQ(client_
                ->Post("/api/res/" + third + "/set-password",
                       R"({"Password":"Dead-pass44","ConfirmPassword":"Dead-pass44"})")
                .status,
            404);
  // Reactivates the account, so the sign-in below is refused only because Dead-pass44 was never
  // set.
  ASSERT_EQ(post("/deactivate-user/" + u.ID, "", adminAuth_).status, 200);
  EXPECT_EQ(login(u, "Dead-pass44").status, 401);
}

// While two-factor sign-in is on, a session alone cannot replace the secret: a new enrolment
// is refused, a secret set aside before never becomes active, and only switching the factor
// off with a code of the active secret makes room for a new one.
TEST_F(UsersApiTest, ReEnrolmentNeedsTheFactorSwitchedOffFirst) {
  User u = userWithPassword("Ren", "Ren-pass1");
  // The environment turns the factor on with its fixed test secret.
  env->EnableMfa(u);
  const std::string oldSecret = orvalis::testing::kTestMfaSecret;
  const HeaderList auth = env->SignIn(u);
  // The current step for codes made without a clock shift.
  const std::int64_t step = orvalis::utils::Now() / 30;
  const std::string refusal =
      "Two-factor sign-in is on: switch it off with a current code before enrolling a new "
      "secret\n";
  auto made = post("/mfa/generate", "", auth);
  EXPECT_EQ(made.status, 400);
  EXPECT_EQ(made.body, refusal);

  // A secret a thief's session set aside earlier: a code of it changes nothing.
  const std::string planted = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  // A secret written straight into the pending column, as if set aside earlier.
  ASSERT_TRUE(env->app.Store.Db->Exec("UPDATE users SET mfa_pending_secret = ? WHERE id = ?",
                                      {planted, u.ID}));
  auto taken =
      post("/mfa", R"({"Activate":true,"Token":")" + totp(planted, step) + R"("})", auth);
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.body, refusal);
  // A code of the pending secret does not sign in; the active secret's code for the same step
  // does.
  EXPECT_EQ(login(u, "Ren-pass1", totp(planted, step)).status, 401);
  EXPECT_EQ(login(u, "Ren-pass1", totp(oldSecret, step)).status, 200);
  // A wrong code does not switch it off.
  EXPECT_EQ(post("/mfa", R"({"Activate":false,"Token":")" + totp(planted, step) + R"("})", auth)
                .body,
            "Failed to disable MFA\n");

  // Switched off with the owner's code, the factor can be enrolled anew. Each code step is
  // used once, so every code below is of a later step.
  const auto current = [] { return orvalis::utils::Now() / 30; };  // with the shift in force
  {
    // One step later, since the sign-in above has already used the current step of the old secret.
    const ClockShift later(30);
    ASSERT_EQ(post("/mfa", R"({"Activate":false,"Token":")" + totp(oldSecret, current()) +
                               R"("})",
                   auth)
                  .status,
              200);
  }
  // With the factor off, generating a new secret is allowed again.
  auto fresh = post("/mfa/generate", "", auth);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  const std::string secret(json(fresh).at("secret").as_string());
  {
    // Two steps on. Activation uses a step that no earlier call has taken.
    const ClockShift later(60);
    ASSERT_EQ(
        post("/mfa", R"({"Activate":true,"Token":")" + totp(secret, current()) + R"("})", auth)
            .status,
        200);
  }
  // Stays in force until the test ends, putting both sign-ins three steps on.
  const ClockShift later(90);
  EXPECT_EQ(login(u, "Ren-pass1", totp(oldSecret, current())).status, 401);
  EXPECT_EQ(login(u, "Ren-pass1", totp(secret, current())).status, 200);
  // The store holds the new secret as active, and the old one is gone.
  auto rows = env->Rows("SELECT mfa_active, mfa_secret FROM users WHERE id = ?", {u.ID});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1");
  EXPECT_EQ(rows[0][1], secret);
}

}  // namespace

// Neither photo route takes a picture from someone who is not signed in: refused before the
// body, and nothing is stored.
TEST_F(UsersApiTest, PhotoRoutesRefuseRequestsWithoutASession) {
  // A snapshot of every account's photo, compared after both refusals.
  const auto before = env->Rows("SELECT id, photo FROM users ORDER BY id");
  for (const std::string route : {"/api/users/upload-photo", "/api/users/upload-users-photo"}) {
    // Only the form header is sent, so neither request carries a session.
    auto r = client_->Post(route, multipart({{"id", "x"}}, realPng()), withForm({}));
    EXPECT_EQ(r.status, 401) << route << ": " << r.body;
  }
  // No account's photo changed.
  EXPECT_EQ(env->Rows("SELECT id, photo FROM users ORDER BY id"), before);
}
