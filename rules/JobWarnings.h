// Job values that are surely not what their writer meant. They are read as
// they stand, exactly as a job is always read; what is added is a word to
// the administrator, on standard error, so that a mistake does not pass in
// silence.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace coffrelis {

// One line each, naming the key and the value: an EXTENSION item written
// with its dot or as a pattern ("." or "*." first), one holding ";" (the
// separator is the comma), a value holding " ;" (no comment can follow a
// value: it is read as part of it), and a DELETE value that is not a whole
// number, which keeps the sources. An empty DELETE value says nothing.
std::vector<std::string> JobValueWarnings(std::string_view extension_text,
                                          std::string_view delete_text);

}  // namespace coffrelis
