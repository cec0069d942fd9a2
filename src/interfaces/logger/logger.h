// The console logger of the migration step: coloured, tab-separated lines on standard error.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "shared/ovlog/ovlog.h"

namespace orvalis::logger {

class Logger {
 public:
  template <class... A>
  void Info(ovlog::Format f, const A&... a) const {
    const std::array<ovlog::Arg, sizeof...(A)> args{ovlog::MakeArg(a)...};
    write(ovlog::Level::Info, f.where, ovlog::Sprintf(f.text, args));
  }
  template <class... A>
  void Warn(ovlog::Format f, const A&... a) const {
    const std::array<ovlog::Arg, sizeof...(A)> args{ovlog::MakeArg(a)...};
    write(ovlog::Level::Warn, f.where, ovlog::Sprintf(f.text, args));
  }
  // Logs an error's text; an empty text (no error) logs nothing.
  void Error(std::string_view err,
             std::source_location where = std::source_location::current()) const {
    if (!err.empty()) write(ovlog::Level::Error, where, std::string(err));
  }

 private:
  static void write(ovlog::Level level, const std::source_location& where, const std::string& msg);
};

std::unique_ptr<Logger> NewLogger();

}  // namespace orvalis::logger
