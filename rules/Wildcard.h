// File-name matching with the wildcard rules of Windows' file search.
#pragma once

#include <string_view>

namespace coffrelis {

// '*' matches any run of characters, dots included; '?' exactly one
// character; letter case is ignored. A pattern ending in ".*" also matches
// names without a dot, so "*.*" matches every name.
bool WildcardMatch(std::string_view pattern, std::string_view name);

}  // namespace coffrelis
