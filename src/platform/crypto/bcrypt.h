// bcrypt password hashes over libxcrypt.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::crypto {

inline constexpr int kBcryptCost = 14;

// A new "$2b$" hash of the password at the product's cost; the error text when hashing fails.
std::expected<std::string, std::string> HashPassword(std::string_view password);

// Whether the password matches the hash, compared in constant time.
bool CheckPassword(std::string_view hash, std::string_view password);

// A hash of a random password at the current cost, made once per cost: checking a password
// against it costs what checking a real account's costs, and never matches.
const std::string& DummyHash();

// The bcrypt rounds (2^cost per check) that CheckPassword has run in this process: shows that
// two kinds of refusal cost the same work without timing them.
std::uint64_t CheckedRounds();

// Test-only: hashes made afterwards use `cost` (a full-cost hash takes about a second).
void SetBcryptCostForTests(int cost);

}  // namespace platform::crypto
