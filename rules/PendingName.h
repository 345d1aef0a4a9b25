// What the engine leaves in a folder while it writes an archive, and how a
// later run tells such a file, abandoned by a killed run, from a user's.
// One rule for the engine that makes these files and the program that
// removes the abandoned ones, so that the program never takes anything else
// for one of them.
//
// Two kinds of file, both only where the file system cannot make a file
// without a name:
// - the pending archive, under a hidden name no person would choose
//   (".coffrelis-", 16 random letters or digits, ".tmp"), whose first bytes
//   are always the ZIP local header signature, written as soon as it is made;
// - the claim, an empty-looking placeholder made under the archive's own name
//   where the file system offers no other way of naming it without
//   replacing: it holds exactly ClaimMarker() until the archive replaces it.
// Each is locked by its writer for as long as it lives.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace coffrelis {

// Letters and digits picked by random bytes, one a byte: the random part of
// the hidden names the engine and the program give what they leave for a
// moment in a folder.
std::string RandomLettersOrDigits(std::span<const uint8_t> random);

// True when text holds ASCII letters and digits only.
bool IsLettersOrDigits(std::string_view text);

// How many random letters or digits a pending name carries.
inline constexpr size_t kPendingRandomLength = 16;

// The pending archive's name made from random bytes: each byte picks one
// letter or digit.
std::string PendingName(const std::array<uint8_t, kPendingRandomLength>& random);

// Random-looking bytes for PendingName made from a seed, for a system that
// gives no random bytes: different seeds (a time, a process, a counter)
// give different names. Names need not be secret, only unlike any other.
std::array<uint8_t, kPendingRandomLength> PendingRandomFromSeed(uint64_t seed);

// True for exactly the names that PendingName gives, and nothing else.
bool IsPendingName(std::string_view name);

// The bytes every pending archive starts with from its making on: the
// signature of the ZIP local header that its first entry begins with.
std::string_view PendingArchiveStart();

// The whole content of a claim: bytes no person writes into a file (they
// start with a zero byte), the same length every time.
std::string_view ClaimMarker();

}  // namespace coffrelis
