// Fuzz target for wildcard matching. The input is the pattern, a line feed,
// then the name: a pattern made from the job's file never holds a line feed,
// while a file name may.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "rules/TextRules.h"
#include "rules/Wildcard.h"

namespace {

// Whether pattern matches name, by dynamic programming over both: row[j]
// tells whether the pattern characters seen so far match the first j
// characters of the name.
bool ReferenceMatch(const std::u32string& pattern, const std::u32string& name) {
  std::vector<bool> row(name.size() + 1, false);
  row[0] = true;
  for (const char32_t p : pattern) {
    std::vector<bool> next(name.size() + 1, false);
    if (p == U'*') {
      bool reached = false;
      for (size_t j = 0; j <= name.size(); ++j) next[j] = reached = reached || row[j];
    } else {
      for (size_t j = 1; j <= name.size(); ++j) {
        next[j] = row[j - 1] && (p == U'?' || p == name[j - 1]);
      }
    }
    row.swap(next);
  }
  return row[name.size()];
}

// The whole rule: letter case ignored, and a pattern ending in ".*" also
// matches a name without a dot as if the ".*" were not there.
bool Reference(std::string_view pattern, std::string_view name) {
  const std::u32string folded_pattern = coffrelis::FoldCase(pattern);
  const std::u32string folded_name = coffrelis::FoldCase(name);
  if (ReferenceMatch(folded_pattern, folded_name)) return true;
  return pattern.ends_with(".*") && name.find('.') == std::string_view::npos &&
         ReferenceMatch(folded_pattern.substr(0, folded_pattern.size() - 2), folded_name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using coffrelis::WildcardMatch;
  using coffrelis::fuzz::SwapAsciiCase;
  coffrelis::fuzz::UseUtf8Locale();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string pattern(coffrelis::fuzz::TakeLine(rest));
  const std::string name(rest);

  const bool matches = WildcardMatch(pattern, name);
  // The reference costs the product of both lengths: kept for inputs of the
  // size libFuzzer mostly tries.
  if (pattern.size() * name.size() <= (1u << 18)) FUZZ_CHECK(matches == Reference(pattern, name));

  FUZZ_CHECK(WildcardMatch(SwapAsciiCase(pattern), name) == matches);
  FUZZ_CHECK(WildcardMatch(pattern, SwapAsciiCase(name)) == matches);
  FUZZ_CHECK(WildcardMatch("*", name));
  FUZZ_CHECK(WildcardMatch("*.*", name));
  FUZZ_CHECK(WildcardMatch(name, name));
  FUZZ_CHECK(WildcardMatch(pattern, pattern));
  // As the run uses it: "*." and an extension takes every name ending in a
  // dot and that extension, whatever stands before.
  FUZZ_CHECK(WildcardMatch("*." + pattern, name + "." + pattern));
  return 0;
}
