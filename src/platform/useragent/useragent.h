// Classifies a User-Agent header into an operating-system family and a browser family, by an
// ordered table of rules: the first rule that fits wins, so the more specific products come
// before the ones they imitate (Edge and Opera say "Chrome", Chrome says "Safari", iOS says
// "like Mac OS X", Android says "Linux").
#pragma once

#include <string_view>

namespace platform::useragent {

// Unrecognised is a header that no rule fits; every other value is a family that was
// recognised, whether or not the product has a display name for it.
enum class OSFamily {
  Unrecognised,
  WindowsPhone,
  Windows,
  MacOS,
  IOS,
  Android,
  BlackBerry,
  ChromeOS,
  Kindle,
  WebOS,
  Linux,
  GameConsole,
  Symbian,
  Tizen,
  KaiOS,
  BSD,
  Solaris,
  Crawler,
};

enum class BrowserFamily {
  Unrecognised,
  Chrome,
  InternetExplorer,
  Safari,
  Firefox,
  AndroidBrowser,  // the stock browser of Android before Chrome replaced it
  Opera,
  BlackBerry,
  Edge,
  SamsungInternet,
  UCBrowser,
  Yandex,
  Vivaldi,
  Silk,
  ConsoleBrowser,
  Crawler,
};

struct Families {
  OSFamily os = OSFamily::Unrecognised;
  BrowserFamily browser = BrowserFamily::Unrecognised;
};

Families Classify(std::string_view userAgent);
OSFamily ClassifyOS(std::string_view userAgent);
BrowserFamily ClassifyBrowser(std::string_view userAgent);

}  // namespace platform::useragent
