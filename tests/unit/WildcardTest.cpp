/*
 * Matches patterns against names through one table, then times nothing but runs a pattern that
 * would stall a naive matcher. A pattern has to cover the whole name, letter case is ignored, a
 * star takes any run of characters, even an empty one, and a question mark takes exactly one.
 */
#include <gtest/gtest.h>

#include "rules/Wildcard.h"

namespace coffrelis {
namespace {

struct Case {
  const char* pattern;
  const char* name;
  bool matches;
};

// For a*b*c on aXbYbZc the first star takes X and the second YbZ; on "aXbYc Z" the tail after c is
// left over, so it fails. The pattern *.* is a special case that matches names without a dot,
// while *. still wants one.
TEST(Wildcard, FollowsTheFileSearchRules) {
  const Case cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "A.TXT", true},
      {"*.TXT", "a.txt", true},
      {"*.txt", ".txt", true},
      {"*.txt", "a.b.txt", true},
      {"*.txt", "*a.txt", true},  // a star in the name is just a character there
      {"*.txt", "a.txt.bak", false},
      {"*.txt", "atxt", false},
      {"*.txt", "a.tx", false},
      {"*.t?t", "a.tat", true},
      {"*.t?t", "a.tt", false},
      {"*.?", "a.b", true},
      {"*.?", "a.", false},
      {"*.*", "README", true},
      {"*.*", "a.b", true},
      {"*.*", ".hidden", true},
      {"*.*", "", true},
      {"*.", "a.", true},
      {"*.", "a", false},
      {"*.zip", "a (1).zip", true},
      {"*.z*", "a.zoo", true},
      {"*.z*", "a.gz", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYc Z", false},
      {"*.tx*", "a.txt", true},
      {"*.d?c", "b.doc", true},
      {"*.\xC3\xA9t\xC3\xA9", "a.\xC3\x89T\xC3\x89", true},  // été matches ÉTÉ
      {"*.?", "a.\xC3\xA9", true},                           // one character, two bytes
      {"*.txt", "a.txt\xE9", false},
      {"*.\xE9", "a.\xE9", true},  // bytes that are not UTF-8 match themselves
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
  }
}

// The name holds no b, so the first pattern can fail only after the stars have been tried.
// Backtracking over each combination of star positions in 5000 letters would practically never
// finish.
TEST(Wildcard, ManyStarsStayFast) {
  const std::string name(5000, 'a');
  EXPECT_FALSE(WildcardMatch("*a*a*a*a*a*a*a*a*a*a*b", name));
  EXPECT_TRUE(WildcardMatch("*a*a*a*a*a*a*a*a*a*a*", name));
}

}  // namespace
}  // namespace coffrelis
