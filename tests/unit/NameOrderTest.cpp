#include <gtest/gtest.h>

#include "rules/NameOrder.h"

namespace coffrelis {
namespace {

// ASCII and Latin-1 letters, as a volume's table makes them upper case.
char16_t LatinUpcase(char16_t unit) {
  if ((unit >= u'a' && unit <= u'z') || (unit >= 0xE0 && unit <= 0xFE && unit != 0xF7)) {
    return static_cast<char16_t>(unit - 0x20);
  }
  return unit;
}

TEST(NameOrder, AsNtfsListsAFolder) {
  std::vector<std::string> names = {"\xFF.txt",
                                    "b.txt",
                                    "_x.txt",
                                    "\xC3\xA9"
                                    "a.txt",
                                    "Zed.txt",
                                    "a.TXT",
                                    "A.txt",
                                    "\xF0\x9F\x8E\x89.txt",
                                    "a b.txt",
                                    "a.txt~"};
  SortInNtfsOrder(names, LatinUpcase);
  const std::vector<std::string> expected = {
      "a b.txt",  // a blank (20) before the dot (2E)
      "A.txt",    // A.TXT, then its other spelling, by bytes
      "a.TXT",
      "a.txt~",  // longer, after its beginning
      "b.txt",
      "Zed.txt",
      "_x.txt",  // 5F comes after Z (5A)
      "\xC3\xA9"
      "a.txt",                 // É (C9)
      "\xF0\x9F\x8E\x89.txt",  // a surrogate pair, D83C
      "\xFF.txt",              // a byte that is no UTF-8: DCFF
  };
  EXPECT_EQ(names, expected);
}

TEST(NameOrder, KeysAreUtf16UnitsMadeUpperCase) {
  EXPECT_EQ(NtfsOrderKey("r\xC3\xA9s", LatinUpcase), u"R\u00C9S");
  EXPECT_EQ(NtfsOrderKey("\xF0\x9F\x8E\x89", LatinUpcase), u"\U0001F389");
  EXPECT_EQ(NtfsOrderKey("a\x80", LatinUpcase), (std::u16string{u'A', 0xDC80}));
}

}  // namespace
}  // namespace coffrelis
