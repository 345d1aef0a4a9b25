/*
 * Checks the French warnings produced for a job's EXTENSION and DELETE values. Each row passes
 * both values as raw text and compares the complete list of messages, so wording, number and order
 * all count. Rows with an empty list pin down what must stay silent.
 */
#include <gtest/gtest.h>

#include "rules/JobWarnings.h"

namespace coffrelis {
namespace {

TEST(JobWarnings, NameTheKeyAndTheValueOfEachMistake) {
  struct Case {
    std::string extension, deletion;
    std::vector<std::string> expected;
  };
  // Literals are split after \xA9 where a 'c' follows, because a hex escape takes in every hex
  // digit after it. A ';' after a blank gets another message than one between two extensions.
  const Case cases[] = {
      {"log,txt", "1", {}},
      {"log", "", {}},
      {"log", "0x1", {}},  // a number, written in hexadecimal
      {"log", "-1", {}},
      {".log",
       "0",
       {"Attention : EXTENSION=.log : \".log\" commence par un point, une extension "
        "s'\xC3\xA9"
        "crit sans : log"}},
      {"*.log,txt",
       "1",
       {"Attention : EXTENSION=*.log,txt : \"*.log\" commence par \"*.\", une extension "
        "s'\xC3\xA9"
        "crit sans : log"}},
      {"txt;csv",
       "1",
       {"Attention : EXTENSION=txt;csv : \"txt;csv\" contient \";\", les extensions se "
        "s\xC3\xA9parent par des virgules : txt,csv"}},
      {"log ; old logs too",
       "1",
       {"Attention : EXTENSION=log ; old logs too : \" ;\" n'ouvre pas de commentaire, ce qui "
        "le suit est lu comme des extensions"}},
      {"log",
       "yes",
       {"Attention : DELETE=yes n'est pas un nombre entier : lu comme 0, les fichiers sont "
        "gard\xC3\xA9s"}},
      {"log",
       "1 ; delete",
       {"Attention : DELETE=1 ; delete n'est pas un nombre entier : lu comme 0, les fichiers "
        "sont gard\xC3\xA9s"}},
      {"log",
       "99999999999",
       {"Attention : DELETE=99999999999 n'est pas un nombre entier : lu "
        "comme 0, les fichiers sont gard\xC3\xA9s"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JobValueWarnings(c.extension, c.deletion), c.expected)
        << c.extension << " / " << c.deletion;
  }
  // Each mistake of one value is said, in the order of its items.
  EXPECT_EQ(JobValueWarnings(".log,*.txt", "true").size(), 3u);
}

}  // namespace
}  // namespace coffrelis
