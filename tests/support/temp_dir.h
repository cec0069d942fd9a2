// A temporary directory removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvalis::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "ov");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Runs the test body's file work inside `dir` and returns to the old directory afterwards.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::filesystem::path& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::filesystem::path old_;
};

// The whole content of a file ("" when it cannot be read), and writing one (truncating).
std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, std::string_view content);

// A TCP port nothing held a moment ago, on any address, outside the kernel's ephemeral range.
int FreePort();

}  // namespace orvalis::testing
