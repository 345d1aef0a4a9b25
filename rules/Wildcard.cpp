#include "rules/Wildcard.h"

#include <string>

#include "rules/TextRules.h"

namespace coffrelis {

namespace {

// Greedy matching with one backtrack point: when a later part fails, the
// last '*' seen takes one more character and matching resumes after it.
// Linear in practice, never exponential.
bool Match(const std::u32string& pattern, const std::u32string& name) {
  size_t p = 0, n = 0;
  size_t star = std::u32string::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[n])) {
      ++p, ++n;
    } else if (star != std::u32string::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  const std::u32string folded_pattern = FoldCase(pattern);
  const std::u32string folded_name = FoldCase(name);
  if (Match(folded_pattern, folded_name)) return true;
  if (pattern.ends_with(".*") && name.find('.') == std::string_view::npos) {
    return Match(folded_pattern.substr(0, folded_pattern.size() - 2), folded_name);
  }
  return false;
}

}  // namespace coffrelis
