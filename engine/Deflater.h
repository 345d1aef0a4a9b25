// The compressor behind the engine: turns a file's bytes, fed piece by
// piece, into one raw deflate stream in bounded memory.
#pragma once

#include <cstddef>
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

// The size of the pieces compressed on their own, in parallel. Larger pieces
// lose less to the dictionary each one starts without (a few hundred bytes
// per piece); smaller ones spread smaller files over the cores and need less
// memory.
inline constexpr size_t kDefaultChunkSize = size_t{4} << 20;
inline constexpr size_t kLargestChunkSize = size_t{12} << 20;

// The chunk size for a stream of the given size: pieces as large as still
// give every thread two of them, between the default and the largest size.
size_t ChunkSizeFor(uint64_t stream_size, unsigned threads);

struct DeflateSettings {
  int level = 9;  // 1 to 9, 9 the smallest output
  size_t chunk_size = kDefaultChunkSize;
  unsigned threads = 1;  // worker threads for files of more than one chunk
};

// A raw deflate compressor. Memory stays bounded by about three chunks per
// thread, whatever the length of the stream.
std::unique_ptr<Compressor> MakeDeflater(const DeflateSettings& settings, std::string& error);

}  // namespace coffrelis
