/*
 * Checks how a text list of extensions becomes items, how the items are sorted, and how a repeated
 * one is found. SplitExtensions cuts the text into strings, SortExtensions reorders them in place
 * by a comparison passed in, and FirstAdjacentDuplicate looks at neighbours alone, so copies that
 * stood apart are seen only after the sort. The comparisons range from plain byte order to ones
 * that treat differing strings as equal, where the way ties are broken decides the result.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "platform/Platform.h"
#include "rules/ExtensionList.h"

namespace coffrelis {
namespace {

using Items = std::vector<std::string>;

// Spaces, tabs and control bytes such as \x01 and \x1F separate items just as commas do, and
// blanks around one comma add no cut of their own. Commas alone can give empty items: "," has
// nothing on either side and gives two, while a text of blanks gives none.
TEST(ExtensionList, SplitsAtCommasAndBlanks) {
  const std::pair<std::string, Items> cases[] = {
      {"txt,doc", {"txt", "doc"}},
      {"txt doc", {"txt", "doc"}},
      {"txt , doc", {"txt", "doc"}},
      {"txt,,doc", {"txt", "", "doc"}},
      {"txt,", {"txt", ""}},
      {",txt", {"", "txt"}},
      {",", {"", ""}},
      {"txt, ", {"txt"}},  // the comma is not the last byte: no empty item after it
      {"  txt  ", {"txt"}},
      {"\ttxt\x01,\x1F"
       "doc",
       {"txt", "doc"}},
      {"", {}},
      {"   ", {}},
      {"t\"x\"t", {"t\"x\"t"}},  // a quote inside a run belongs to it
      {"\xE9t\xE9,\xC3\xA9", {"\xE9t\xE9", "\xC3\xA9"}},
      {"*,?.x", {"*", "?.x"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(SplitExtensions(text), expected) << text;
}

// A quote opens a quoted item only where an item starts. Inside it a doubled quote stands for one,
// and without a closing quote the item runs to the end of the text. A pair of quotes with nothing
// between gives one empty item, where empty text gives none.
TEST(ExtensionList, QuotedItemsHoldBlanksCommasAndDoubledQuotes) {
  const std::pair<std::string, Items> cases[] = {
      {"\"a b\",txt", {"a b", "txt"}},
      {"\"a,b\"", {"a,b"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"\"\"", {""}},
      {"\"\",\"\"", {"", ""}},
      {"\"a\"b", {"a", "b"}},  // reading goes on after the closing quote
      {"txt,\"unclosed, rest", {"txt", "unclosed, rest"}},
      {"\"ends in a pair\"\"", {"ends in a pair\""}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(SplitExtensions(text), expected) << text;
}

// Ties only identical strings, so the sorted list has a single possible order and can be compared
// whole.
int ByteOrder(const std::string& a, const std::string& b) { return a.compare(b); }

TEST(ExtensionList, SortsByTheGivenComparison) {
  Items items = {"txt", "doc", "b", "a", ""};
  SortExtensions(items, ByteOrder);
  EXPECT_EQ(items, (Items{"", "a", "b", "doc", "txt"}));
}

TEST(ExtensionList, SortsIgnoringCaseUnderTheUserLocale) {
  // The locale belongs to the whole process and stays set after this test, so each test that
  // relies on collation sets it for itself.
  std::setlocale(LC_COLLATE, "C.UTF-8");
  Items items = {"b", "A", "TXT", "doc", "a"};
  SortExtensions(items, platform::CompareTextIgnoreCase);
  ASSERT_EQ(items.size(), 5u);
  // A and a compare equal: either order, but both before b.
  EXPECT_EQ(platform::CompareTextIgnoreCase(items[0], "a"), 0);
  EXPECT_EQ(platform::CompareTextIgnoreCase(items[1], "a"), 0);
  EXPECT_EQ(items[2], "b");
  EXPECT_EQ(items[3], "doc");
  EXPECT_EQ(items[4], "TXT");
  EXPECT_EQ(platform::CompareTextIgnoreCase("txt", "TXT"), 0);
  EXPECT_LT(platform::CompareTextIgnoreCase("a", "B"), 0);
  EXPECT_GT(platform::CompareTextIgnoreCase("\xE9", "a"), 0);  // not UTF-8: still ordered
}

// Letter case and the accents of e ignored, as some collations do.
int IgnoringCaseAndAccents(const std::string& a, const std::string& b) {
  const auto plain = [](std::string text) {
    for (const std::string accented : {"\xC3\xA9", "\xC3\xA8", "\xC3\x89"}) {
      // Each listed sequence is two bytes long and becomes one, so the text shrinks at every turn
      // and the search comes to an end.
      for (size_t at; (at = text.find(accented)) != std::string::npos;) text.replace(at, 2, "e");
    }
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
  };
  return plain(a).compare(plain(b));
}

// Under a comparison that ties txt with TXT, the order txt, TXT, txt already counts as sorted, and
// a check of neighbours would miss the copy. Breaking ties by bytes gives TXT, txt, txt, so the
// two copies meet.
TEST(ExtensionList, ExactCopiesEndUpSideBySideWhateverVariantsLieBetween) {
  std::setlocale(LC_COLLATE, "C.UTF-8");
  const struct {
    Items items;
    TextComparison compare;
    std::optional<std::string> duplicate;
  } cases[] = {
      {{"txt", "TXT", "txt"}, platform::CompareTextIgnoreCase, "txt"},
      {{"TXT", "txt", "TXT"}, platform::CompareTextIgnoreCase, "TXT"},
      {{"txt", "Txt", "TXT", "tXt", "txt"}, platform::CompareTextIgnoreCase, "txt"},
      {{"doc", "TXT", "log", "txt", "DOC", "Txt"}, platform::CompareTextIgnoreCase, std::nullopt},
      {{"\xC3\xA9t\xC3\xA9", "ETE", "\xC3\xA9t\xC3\xA9"},
       IgnoringCaseAndAccents,
       "\xC3\xA9t\xC3\xA9"},
      {{"ete", "\xC3\x89T\xC3\x88", "\xC3\xA9te", "ete"}, IgnoringCaseAndAccents, "ete"},
      {{"ete", "\xC3\xA9te", "\xC3\xA9t\xC3\xA8"}, IgnoringCaseAndAccents, std::nullopt},
  };
  for (const auto& c : cases) {
    // The sort works in place, so it gets a copy and a failure message can still show the items as
    // given.
    Items items = c.items;
    SortExtensions(items, c.compare);
    EXPECT_EQ(FirstAdjacentDuplicate(items), c.duplicate) << ::testing::PrintToString(c.items);
    // Still sorted by the comparison, and equal items by their bytes.
    for (size_t i = 0; i + 1 < items.size(); ++i) {
      const int order = c.compare(items[i], items[i + 1]);
      EXPECT_TRUE(order < 0 || (order == 0 && items[i] <= items[i + 1]))
          << ::testing::PrintToString(items);
    }
  }
}

// An empty string is a real answer: two empty items give a value that holds "", not an absent one.
// Of several pairs the earliest is returned.
TEST(ExtensionList, FindsTheFirstDuplicateByteForByte) {
  EXPECT_EQ(FirstAdjacentDuplicate({"doc", "doc", "txt", "txt"}), "doc");
  EXPECT_EQ(FirstAdjacentDuplicate({"", ""}), "");
  EXPECT_EQ(FirstAdjacentDuplicate({"a", "b", "b"}), "b");
  EXPECT_FALSE(FirstAdjacentDuplicate({"txt", "TXT"}).has_value());
  EXPECT_FALSE(FirstAdjacentDuplicate({"a"}).has_value());
  EXPECT_FALSE(FirstAdjacentDuplicate({}).has_value());
  EXPECT_FALSE(FirstAdjacentDuplicate({"a", "b", "a"}).has_value());  // only neighbours count
}

}  // namespace
}  // namespace coffrelis
