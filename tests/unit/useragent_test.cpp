// The User-Agent classifier on headers of real products: the order of the rules is what keeps
// the imitators (Edge and Opera say Chrome, iOS says Mac OS X, Android says Linux, Windows
// Phone says Android and iPhone) apart from what they imitate.
#include <gtest/gtest.h>

#include "platform/useragent/useragent.h"

namespace {

using platform::useragent::BrowserFamily;
using platform::useragent::Classify;
using platform::useragent::OSFamily;

// One row of the table: a header with the OS family and the browser family the classifier must
// give for it, checked separately so a header can have a known OS and an unknown browser.
struct Case {
  // Short label streamed into each failure message, so a failing row can be found among the many.
  const char* name;
  // The header exactly as a client would send it; the empty string stands for a request with no
  // User-Agent at all.
  const char* ua;
  // Expected OS family; the Crawler and GameConsole rows show that classes of client count as an
  // OS here too.
  OSFamily os;
  BrowserFamily browser;
};

// Imitators sit next to what they imitate, and a header that matches several rules fixes the
// priority the classifier must keep. "Edg/", "Edge/", "OPR/", "YaBrowser/" and "SamsungBrowser/"
// must win over the "Chrome/" they also carry. "Windows Phone", "KAIOS", "Silk" and "Web0S" must
// win over the Android or Linux in the same header. "iPhone" and "iPad" must win over "Mac OS X",
// and "Xbox" over "Windows NT". A Googlebot token must win over a full Android Chrome header.
const Case kCases[] = {
    {"chrome on windows",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Safari/537.36",
     OSFamily::Windows, BrowserFamily::Chrome},
    {"edge says chrome",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91",
     OSFamily::Windows, BrowserFamily::Edge},
    {"legacy edge",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/42.0.2311.135 Safari/537.36 Edge/12.246",
     OSFamily::Windows, BrowserFamily::Edge},
    {"opera says chrome",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/106.0.0.0 Safari/537.36 OPR/92.0.0.0",
     OSFamily::Windows, BrowserFamily::Opera},
    {"old opera", "Opera/9.80 (Windows NT 6.1; WOW64) Presto/2.12.388 Version/12.18",
     OSFamily::Windows, BrowserFamily::Opera},
    {"yandex says chrome",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/118.0.0.0 YaBrowser/23.11.0.0 Safari/537.36",
     OSFamily::Windows, BrowserFamily::Yandex},
    {"firefox on windows",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
     OSFamily::Windows, BrowserFamily::Firefox},
    {"ie 11", "Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0; rv:11.0) like Gecko",
     OSFamily::Windows, BrowserFamily::InternetExplorer},
    {"ie 8", "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0)", OSFamily::Windows,
     BrowserFamily::InternetExplorer},
    {"windows phone claims android and iphone",
     "Mozilla/5.0 (Mobile; Windows Phone 8.1; Android 4.0; ARM; Trident/7.0; Touch; rv:11.0; "
     "IEMobile/11.0; NOKIA; Lumia 635) like iPhone OS 7_0_3 Mac OS X AppleWebKit/537 (KHTML, "
     "like Gecko) Mobile Safari/537",
     OSFamily::WindowsPhone, BrowserFamily::InternetExplorer},
    {"safari on mac",
     "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
     "Version/17.1 Safari/605.1.15",
     OSFamily::MacOS, BrowserFamily::Safari},
    {"chrome on mac",
     "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Safari/537.36",
     OSFamily::MacOS, BrowserFamily::Chrome},
    {"iphone says mac os x",
     "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
     "Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
     OSFamily::IOS, BrowserFamily::Safari},
    {"chrome on ipad",
     "Mozilla/5.0 (iPad; CPU OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
     "CriOS/120.0.6099.101 Mobile/15E148 Safari/604.1",
     OSFamily::IOS, BrowserFamily::Chrome},
    {"firefox on iphone",
     "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
     "Gecko) FxiOS/120.0 Mobile/15E148 Safari/605.1.15",
     OSFamily::IOS, BrowserFamily::Firefox},
    {"chrome on android says linux",
     "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Mobile Safari/537.36",
     OSFamily::Android, BrowserFamily::Chrome},
    {"android webview",
     "Mozilla/5.0 (Linux; Android 5.1.1; Nexus 5 Build/LMY48B; wv) AppleWebKit/537.36 (KHTML, "
     "like Gecko) Version/4.0 Chrome/43.0.2357.65 Mobile Safari/537.36",
     OSFamily::Android, BrowserFamily::Chrome},
    {"android stock browser",
     "Mozilla/5.0 (Linux; U; Android 4.0.3; ko-kr; LG-L160L Build/IML74K) AppleWebKit/534.30 "
     "(KHTML, like Gecko) Version/4.0 Mobile Safari/534.30",
     OSFamily::Android, BrowserFamily::AndroidBrowser},
    {"samsung internet says chrome",
     "Mozilla/5.0 (Linux; Android 13; SAMSUNG SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) "
     "SamsungBrowser/23.0 Chrome/115.0.0.0 Mobile Safari/537.36",
     OSFamily::Android, BrowserFamily::SamsungInternet},
    {"firefox on android", "Mozilla/5.0 (Android 14; Mobile; rv:121.0) Gecko/121.0 Firefox/121.0",
     OSFamily::Android, BrowserFamily::Firefox},
    {"a phone named like a bot",
     "Mozilla/5.0 (Linux; Android 9; CUBOT KINGKONG 5) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Mobile Safari/537.36",
     OSFamily::Android, BrowserFamily::Chrome},
    {"kaios says android",
     "Mozilla/5.0 (Mobile; LYF/F300B/LYF-F300B-001-01-15-130718-i; Android; rv:48.0) "
     "Gecko/48.0 Firefox/48.0 KAIOS/2.5",
     OSFamily::KaiOS, BrowserFamily::Firefox},
    {"kindle fire says android",
     "Mozilla/5.0 (Linux; U; Android 4.0.3; en-us; KFTT Build/IML74K) AppleWebKit/535.19 "
     "(KHTML, like Gecko) Silk/3.4 Mobile Safari/535.19 Silk-Accelerated=true",
     OSFamily::Kindle, BrowserFamily::Silk},
    {"chrome os",
     "Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Safari/537.36",
     OSFamily::ChromeOS, BrowserFamily::Chrome},
    {"firefox on ubuntu",
     "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
     OSFamily::Linux, BrowserFamily::Firefox},
    {"chrome on linux",
     "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Safari/537.36",
     OSFamily::Linux, BrowserFamily::Chrome},
    {"blackberry 10",
     "Mozilla/5.0 (BB10; Touch) AppleWebKit/537.10+ (KHTML, like Gecko) Version/10.0.9.2372 "
     "Mobile Safari/537.10+",
     OSFamily::BlackBerry, BrowserFamily::BlackBerry},
    {"old blackberry",
     "BlackBerry9700/5.0.0.351 Profile/MIDP-2.1 Configuration/CLDC-1.1 VendorID/123",
     OSFamily::BlackBerry, BrowserFamily::BlackBerry},
    {"webos",
     "Mozilla/5.0 (webOS/1.4.0; U; en-US) AppleWebKit/532.2 (KHTML, like Gecko) Version/1.0 "
     "Safari/532.2 Pre/1.0",
     OSFamily::WebOS, BrowserFamily::Safari},
    {"webos tv says linux",
     "Mozilla/5.0 (Web0S; Linux/SmartTV) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/79.0.3945.79 Safari/537.36 WebAppManager",
     OSFamily::WebOS, BrowserFamily::Chrome},
    {"xbox says windows",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64; Xbox; Xbox One) AppleWebKit/537.36 (KHTML, like "
     "Gecko) Chrome/120.0.0.0 Safari/537.36 Edge/44.18363.8131",
     OSFamily::GameConsole, BrowserFamily::Edge},
    {"playstation", "Mozilla/5.0 (PlayStation 4 3.11) AppleWebKit/537.73 (KHTML, like Gecko)",
     OSFamily::GameConsole, BrowserFamily::ConsoleBrowser},
    {"googlebot", "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
     OSFamily::Crawler, BrowserFamily::Crawler},
    {"googlebot posing as a phone",
     "Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 (KHTML, like "
     "Gecko) Chrome/120.0.6099.129 Mobile Safari/537.36 (compatible; Googlebot/2.1; "
     "+http://www.google.com/bot.html)",
     OSFamily::Crawler, BrowserFamily::Crawler},
    {"bingbot", "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
     OSFamily::Crawler, BrowserFamily::Crawler},
    {"baidu spider", "Mozilla/5.0 (compatible; Baiduspider/2.0)", OSFamily::Crawler,
     BrowserFamily::Crawler},
    {"command-line client", "curl/8.4.0", OSFamily::Unrecognised, BrowserFamily::Unrecognised},
    {"no header", "", OSFamily::Unrecognised, BrowserFamily::Unrecognised},
    {"bare webkit without safari",
     "Mozilla/5.0 (iPhone; CPU iPhone OS 13_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
     "Gecko) Mobile/15E148",
     OSFamily::IOS, BrowserFamily::Unrecognised},
};

// Further rows fix boundaries. "CUBOT" in a device name must not count as a crawler, so a
// case-insensitive search for "bot" would misfile it. An Android "Version/4.0" with "Chrome/" is
// Chrome, but without it is the stock browser. IE 11 must be found from "Trident/7.0" and
// "rv:11.0" with no "MSIE". curl, an empty header and an iPhone header with no Safari token all
// leave the browser Unrecognised.
TEST(UserAgentTest, ClassifiesRealHeaders) {
  // EXPECT rather than ASSERT keeps the loop going after a mismatch, so one run reports every row
  // that disagrees.
  for (const Case& c : kCases) {
    // Classify takes the raw header text and returns both families at once; the empty-string row
    // requires it to cope with no header.
    const auto f = Classify(c.ua);
    EXPECT_EQ(f.os, c.os) << c.name;
    // Checking the browser apart from the OS lets a row fail on one and pass the other, as the
    // bare WebKit iPhone row does: its OS is known and its browser is not.
    EXPECT_EQ(f.browser, c.browser) << c.name;
  }
}

}  // namespace
