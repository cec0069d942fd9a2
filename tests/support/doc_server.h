// A stand-in for the outside document server, on a free loopback port: it serves edited
// documents (set in memory, or generated on the fly for large ones), a 500 page, a slow answer
// and one cut short, and calls the system back as the real one does: the save callback and the
// document fetch, each with a token of the shared secret in "Authorization". Tokens are made
// here from scratch (HMAC over OpenSSL), not with the system's own signer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "platform/http/http_server.h"
#include "support/http_client.h"

namespace orvalis::testing {

// A compact token with the header {"alg": alg, "typ": "JWT"}. "HS256", "HS384" and "HS512"
// sign with that HMAC; "none" has an empty signature; any other method is named in the header
// but signed with HMAC-SHA256, as a forger would.
std::string MakeToken(std::string_view alg, const boost::json::object& claims,
                      std::string_view key);

// The header and claims of a token whose HS256 signature holds under the key; none otherwise.
struct ReadTokenResult {
  boost::json::object header, claims;
};
std::optional<ReadTokenResult> ReadToken(const std::string& token, std::string_view key);

class DocServer {
 public:
  // Paths it serves, below Url():
  //   "/edited/<name>"    200 with the document set under the name (404 when none)
  //   "/error"            500 with an error page
  //   "/slow"             200 whose body stalls for `slowSeconds` after its first bytes
  //   "/cut/<name>"       the document's first half, then the connection is cut
  //   "/redirect/<name>"  302 to "/edited/<name>" (a relative Location)
  //   "/away"             302 to `awayUrl`
  static std::unique_ptr<DocServer> Start(std::string secret);
  ~DocServer();

  std::uint16_t Port() const;
  // "http://127.0.0.1:<port>" + path.
  std::string Url(std::string_view path) const;

  void SetDocument(const std::string& name, std::string bytes);
  // `size` bytes of a repeating pattern, made while they are sent (never held whole).
  void SetGenerated(const std::string& name, std::uint64_t size);
  // The byte at `offset` of a generated document.
  static char GeneratedByte(std::uint64_t offset);
  int slowSeconds = 3;
  std::string awayUrl;

  // The token the real server sends with a save callback: the callback data under "payload",
  // with issue and expiry times.
  std::string CallbackToken(const boost::json::object& payload) const;
  // The token the real server sends when it fetches the document from `url`.
  std::string FetchToken(const std::string& url) const;

  // POST "/api/office/save" to the system on `port` as the real server does: the callback data
  // {"key", "status", "url"} as the body (with the token beside them) and the token in the
  // header.
  HttpResponse Callback(std::uint16_t port, const std::string& key, int status,
                        const std::string& url) const;
  // The callback with the token in the body only, as a server set not to send the header: the
  // token signs the callback data itself.
  HttpResponse CallbackInBody(std::uint16_t port, const boost::json::object& payload) const;
  // GET of the system's download address for the file, with the fetch token and extra headers.
  HttpResponse Fetch(std::uint16_t port, const std::string& fileID,
                     const HeaderList& headers = {}) const;

  // Requests answered so far.
  int Served() const { return served_.load(); }

 private:
  DocServer() = default;
  platform::http::Response answer(platform::http::Request& r);

  std::string secret_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> documents_;
  std::map<std::string, std::uint64_t> generated_;
  std::atomic<int> served_{0};
  std::unique_ptr<platform::http::HttpServer> server_;
};

}  // namespace orvalis::testing
