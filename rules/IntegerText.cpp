/*
 * Turns the text of one whole number into a signed 32-bit value. ParseInteger takes off a sign,
 * then the prefix decides: after a hexadecimal one, ParseHex reads the rest as raw bits; otherwise
 * a decimal loop checks the range as it goes. Empty, malformed or too large numbers give nullopt.
 */
#include "rules/IntegerText.h"

namespace coffrelis {

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint32_t> ParseHex(std::string_view digits) {
  // Eight digits fill the 32 bits, so the shift below never pushes a digit out.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    const int d = HexDigitValue(c);
    if (d < 0) return std::nullopt;
    value = (value << 4) | static_cast<uint32_t>(d);
  }
  return value;
}

}  // namespace

std::optional<int32_t> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::optional<uint32_t> hex;
  bool is_hex = true;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    hex = ParseHex(text.substr(2));
  } else if (text.starts_with("$") || text.starts_with("x") || text.starts_with("X")) {
    hex = ParseHex(text.substr(1));
  } else {
    is_hex = false;
  }
  if (is_hex) {
    if (!hex) return std::nullopt;
    // Eight hex digits are the number's 32 bits, so $FFFFFFFF reads as -1.
    const uint32_t bits = negative ? 0u - *hex : *hex;
    return static_cast<int32_t>(bits);
  }
  if (text.empty()) return std::nullopt;
  // The negative side reaches one further: -2147483648 is read, 2147483648 is refused.
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    // Tested after each digit, so a long run of digits ends here before the 64-bit magnitude could
    // overflow.
    if (magnitude > limit) return std::nullopt;
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace coffrelis
