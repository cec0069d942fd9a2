// bcrypt password hashes over libxcrypt.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform::crypto {

inline constexpr int kBcryptCost = 14;

// A new "$2b$" hash of the password at the product's cost; the error text when hashing fails.
std::expected<std::string, std::string> HashPassword(std::string_view password);

// Whether the password matches the hash, compared in constant time.
bool CheckPassword(std::string_view hash, std::string_view password);

// Test-only: hashes made afterwards use `cost` (a full-cost hash takes about a second).
void SetBcryptCostForTests(int cost);

}  // namespace platform::crypto
