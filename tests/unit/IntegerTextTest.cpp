/*
 * Checks which texts ParseInteger turns into a 32-bit signed number and which it refuses.
 */
#include <gtest/gtest.h>

#include "rules/IntegerText.h"

namespace coffrelis {
namespace {

TEST(IntegerText, ParsesDecimalAndHexadecimalNumbers) {
  // A sign goes before the prefix, so -$10 is -16 while $-1 is refused. Hexadecimal digits fill
  // the 32 bits as they are: $FFFFFFFF is -1, though decimal 2147483648 is out of range.
  const std::pair<const char*, int32_t> cases[] = {
      {"1", 1},
      {"-1", -1},
      {"+7", 7},
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"$10", 16},
      {"x1F", 31},
      {"X1f", 31},
      {"0x1", 1},
      {"0X10", 16},
      {"-$10", -16},
      {"$FFFFFFFF", -1},
      {"0x80000000", INT32_MIN},
      {"$0", 0},
  };
  for (const auto& [text, value] : cases) {
    const std::optional<int32_t> parsed = ParseInteger(text);
    // Stops the test here, since reading an empty optional below would be undefined.
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, value) << text;
  }
}

TEST(IntegerText, RejectsAnythingElse) {
  const char* const cases[] = {
      "",  "true", "oui",        "yes",  "2147483648", "-2147483649", "99999999999999999999",
      "$", "0x",   "$123456789", "0x1G", " 1",         "1 ",          "1.0",
      "+", "-",    "--1",        "1e3",  "$-1",        "0b1",         "１",
  };
  for (const char* text : cases) EXPECT_FALSE(ParseInteger(text).has_value()) << text;
}

}  // namespace
}  // namespace coffrelis
