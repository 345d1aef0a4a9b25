#include "Shared.h"

#include "platform/Platform.h"

namespace coffrelis {

TJobConfig JobConfig;
std::string ErrorText;

void WriteLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  platform::WriteStdout(line);
}

}  // namespace coffrelis
