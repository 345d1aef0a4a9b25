// Reading a whole number written in a configuration value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace coffrelis {

// An optional sign, then decimal digits within the signed 32-bit range, or
// one to eight hexadecimal digits after "$", "x", "X", "0x" or "0X" (taken
// as the 32 bits of the number). The whole text must be such a number.
std::optional<int32_t> ParseInteger(std::string_view text);

}  // namespace coffrelis
