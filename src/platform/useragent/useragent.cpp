// The rule tables. Each rule names tokens of which one must appear, optionally a second group
// of which one must appear too; rules are tried in order and the first that fits wins.
#include "platform/useragent/useragent.h"

#include <algorithm>
#include <string>
#include <vector>

namespace platform::useragent {
namespace {

template <class Family>
struct Rule {
  Rule(Family f, std::vector<std::string_view> any, std::vector<std::string_view> alsoAny = {},
       bool nocase = false)
      : family(f), anyOf(std::move(any)), alsoAnyOf(std::move(alsoAny)), ignoreCase(nocase) {}

  Family family;
  std::vector<std::string_view> anyOf;
  std::vector<std::string_view> alsoAnyOf;  // empty: no second condition
  bool ignoreCase;                          // the tokens are written in lower case
};

// Bots name themselves in many spellings; these markers cover the common ones without
// catching device names such as "CUBOT".
const std::vector<std::string_view> kCrawlerTokens = {
    "bot/", "bot;", "bot)", "bot-", "crawler", "spider", "slurp", "facebookexternalhit",
    "bingpreview", "mediapartners-google", "+http"};

const std::vector<Rule<OSFamily>>& osRules() {
  static const std::vector<Rule<OSFamily>> rules = {
      {OSFamily::Crawler, kCrawlerTokens, {}, true},
      // Consoles before Windows: the Xbox says "Windows NT".
      {OSFamily::GameConsole, {"Xbox", "PlayStation", "PLAYSTATION", "Nintendo"}},
      // Windows Phone before Android and iOS: it claims both.
      {OSFamily::WindowsPhone, {"Windows Phone", "Windows Mobile", "Windows CE", "IEMobile"}},
      {OSFamily::Windows, {"Windows", "Win98", "Win95", "WinNT", "Win32", "Win64", "Win 9x"}},
      // Phones whose headers also say "Android" or "Linux".
      {OSFamily::KaiOS, {"KAIOS", "KaiOS"}},
      {OSFamily::Kindle, {"Kindle", "Silk/"}},
      {OSFamily::BlackBerry, {"BlackBerry", "BB10", "RIM Tablet OS", "PlayBook"}},
      {OSFamily::Tizen, {"Tizen"}},
      {OSFamily::Android, {"Android"}},
      {OSFamily::ChromeOS, {"CrOS "}},
      {OSFamily::WebOS, {"webOS", "WebOS", "hpwOS", "Web0S"}},
      // iOS before macOS: iPhones and iPads say "like Mac OS X".
      {OSFamily::IOS, {"iPhone", "iPad", "iPod"}},
      {OSFamily::MacOS, {"Mac OS X", "Macintosh", "Mac_PowerPC", "macOS"}},
      {OSFamily::Symbian, {"Symbian", "SymbOS", "Series60", "Series 60"}},
      {OSFamily::BSD, {"FreeBSD", "OpenBSD", "NetBSD", "DragonFly"}},
      {OSFamily::Solaris, {"SunOS", "Solaris"}},
      {OSFamily::Linux, {"Linux", "Ubuntu", "Fedora", "Debian", "X11"}},
  };
  return rules;
}

const std::vector<Rule<BrowserFamily>>& browserRules() {
  static const std::vector<Rule<BrowserFamily>> rules = {
      {BrowserFamily::Crawler, kCrawlerTokens, {}, true},
      {BrowserFamily::ConsoleBrowser, {"PlayStation", "PLAYSTATION", "Nintendo"}},
      // Browsers built on Chrome say "Chrome/" and "Safari/": they come first.
      {BrowserFamily::Edge, {"Edg/", "Edge/", "EdgA/", "EdgiOS/"}},
      {BrowserFamily::Opera, {"OPR/", "Opera", "OPiOS/", "OPT/"}},
      {BrowserFamily::SamsungInternet, {"SamsungBrowser/"}},
      {BrowserFamily::UCBrowser, {"UCBrowser/", "UCWEB", "UBrowser/"}},
      {BrowserFamily::Yandex, {"YaBrowser/"}},
      {BrowserFamily::Vivaldi, {"Vivaldi/"}},
      {BrowserFamily::Silk, {"Silk/"}},
      {BrowserFamily::BlackBerry, {"BlackBerry", "BB10", "PlayBook"}},
      // Before Safari and Android: IE Mobile claims both.
      {BrowserFamily::InternetExplorer, {"MSIE ", "Trident/", "IEMobile"}},
      {BrowserFamily::Firefox, {"Firefox/", "FxiOS/"}},
      {BrowserFamily::Chrome, {"Chrome/", "CriOS/", "Chromium/"}},
      // What is left on Android with a WebKit signature is the old stock browser.
      {BrowserFamily::AndroidBrowser, {"Android"}, {"Safari/", "Version/"}},
      {BrowserFamily::Safari, {"Safari/"}, {"Version/"}},
  };
  return rules;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

bool containsAny(std::string_view text, const std::vector<std::string_view>& tokens) {
  return std::any_of(tokens.begin(), tokens.end(),
                     [text](std::string_view t) { return text.find(t) != std::string_view::npos; });
}

template <class Family>
Family classify(std::string_view ua, const std::vector<Rule<Family>>& rules) {
  const std::string lowered = lowerAscii(ua);
  for (const auto& rule : rules) {
    const std::string_view text = rule.ignoreCase ? std::string_view(lowered) : ua;
    if (containsAny(text, rule.anyOf) &&
        (rule.alsoAnyOf.empty() || containsAny(text, rule.alsoAnyOf))) {
      return rule.family;
    }
  }
  return Family::Unrecognised;
}

}  // namespace

OSFamily ClassifyOS(std::string_view userAgent) { return classify(userAgent, osRules()); }

BrowserFamily ClassifyBrowser(std::string_view userAgent) {
  return classify(userAgent, browserRules());
}

Families Classify(std::string_view userAgent) {
  return Families{ClassifyOS(userAgent), ClassifyBrowser(userAgent)};
}

}  // namespace platform::useragent
