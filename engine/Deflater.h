// The compressor behind the engine: turns a file's bytes, fed piece by
// piece, into one raw deflate stream in bounded memory.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace coffrelis {

class Compressor {
 public:
  virtual ~Compressor() = default;
  // Compresses input, appending what is ready to output; finish ends the
  // stream. False, with the reason in error, when the compressor fails.
  virtual bool Feed(std::span<const uint8_t> input, bool finish, std::string& output,
                    std::string& error) = 0;
};

// A raw deflate compressor at level 1 to 9 (9 the smallest output).
std::unique_ptr<Compressor> MakeDeflater(int level, std::string& error);

}  // namespace coffrelis
