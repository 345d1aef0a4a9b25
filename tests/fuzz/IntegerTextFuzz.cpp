// Fuzz target for the DELETE number: ParseInteger must accept exactly what an
// independent reading of its rule accepts, with the same value.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "rules/IntegerText.h"

namespace {

bool AllOf(const std::string& text, bool (*test)(char)) {
  for (char c : text) {
    if (!test(c)) return false;
  }
  return true;
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) {
  return IsDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The rule read again: an optional sign, then decimal digits within the signed
// 32-bit range, or one to eight hexadecimal digits after $, x, X, 0x or 0X
// taken as the number's 32 bits. The C library does the arithmetic.
std::optional<int32_t> Reference(const std::string& text) {
  const bool has_sign = !text.empty() && (text[0] == '+' || text[0] == '-');
  const bool negative = has_sign && text[0] == '-';
  const std::string body = text.substr(has_sign ? 1 : 0);
  size_t prefix = 0;
  if (body.rfind("0x", 0) == 0 || body.rfind("0X", 0) == 0) {
    prefix = 2;
  } else if (!body.empty() && (body[0] == '$' || body[0] == 'x' || body[0] == 'X')) {
    prefix = 1;
  }
  if (prefix > 0) {
    const std::string digits = body.substr(prefix);
    if (digits.empty() || digits.size() > 8 || !AllOf(digits, IsHexDigit)) return std::nullopt;
    uint32_t bits = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    if (negative) bits = ~bits + 1u;
    int32_t value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  if (body.empty() || !AllOf(body, IsDecimalDigit)) return std::nullopt;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using coffrelis::ParseInteger;
  const std::string text(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(ParseInteger(text) == Reference(text));

  // Any 32-bit number, written as the program's users write it, reads back.
  if (size >= 4) {
    int32_t number;
    std::memcpy(&number, data, sizeof number);
    const uint32_t bits = static_cast<uint32_t>(number);
    char hex[16];
    FUZZ_CHECK(ParseInteger(std::to_string(number)) == number);
    std::snprintf(hex, sizeof hex, "$%X", static_cast<unsigned>(bits));
    FUZZ_CHECK(ParseInteger(hex) == number);
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(bits));
    FUZZ_CHECK(ParseInteger(hex) == number);
  }
  return 0;
}
