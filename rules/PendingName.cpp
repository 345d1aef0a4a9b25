/*
 * Turns random or seeded bytes into hidden file names and recognises such names again by their
 * length, prefix, suffix and alphabet. Making and testing use the same constants, so a change to
 * one of them reaches both. The fixed bytes of a pending archive's start and of a claim come from
 * here too.
 */
#include "rules/PendingName.h"

#include <algorithm>

namespace coffrelis {

namespace {

constexpr std::string_view kPrefix = ".coffrelis-";
constexpr std::string_view kSuffix = ".tmp";
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool IsAsciiLetterOrDigit(char c) { return kAlphabet.find(c) != std::string_view::npos; }

}  // namespace

std::string RandomLettersOrDigits(std::span<const uint8_t> random) {
  std::string letters;
  // The remainder by 62 keeps the index inside the alphabet: byte 61 gives '9', byte 62 gives 'a'
  // again.
  for (const uint8_t byte : random) letters += kAlphabet[byte % kAlphabet.size()];
  return letters;
}

bool IsLettersOrDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), IsAsciiLetterOrDigit);
}

std::string PendingName(const std::array<uint8_t, kPendingRandomLength>& random) {
  return std::string(kPrefix) + RandomLettersOrDigits(random) + std::string(kSuffix);
}

std::array<uint8_t, kPendingRandomLength> PendingRandomFromSeed(uint64_t seed) {
  // Each byte from the top of a mixed state (a splitmix step): every bit of
  // the seed reaches every byte.
  std::array<uint8_t, kPendingRandomLength> bytes{};
  for (uint8_t& byte : bytes) {
    seed += 0x9E3779B97F4A7C15u;
    uint64_t mixed = (seed ^ (seed >> 30)) * 0xBF58476D1CE4E5B9u;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBu;
    byte = static_cast<uint8_t>((mixed ^ (mixed >> 31)) >> 56);
  }
  return bytes;
}

bool IsPendingName(std::string_view name) {
  // The exact length, 11 + 16 + 4 = 31, keeps the prefix and suffix from overlapping and the
  // middle cut in range.
  if (name.size() != kPrefix.size() + kPendingRandomLength + kSuffix.size() ||
      !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  return IsLettersOrDigits(name.substr(kPrefix.size(), kPendingRandomLength));
}

std::string_view PendingArchiveStart() { return std::string_view("PK\x03\x04", 4); }

std::string_view ClaimMarker() {
  static constexpr char kMarker[] =
      "\0COFFRELIS-CLAIM\0"
      "Coffrelis : nom reserve pour une archive en cours d'ecriture.\n";
  // The length is the array's, less its terminating zero: the marker starts with a zero byte,
  // where a C string would end.
  return std::string_view(kMarker, sizeof kMarker - 1);
}

}  // namespace coffrelis
