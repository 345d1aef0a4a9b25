// The compressor behind the engine: turns a file's bytes, fed piece by
// piece, into one raw deflate stream in bounded memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace coffrelis {

class Compressor {
 public:
  // Takes each piece of the stream as soon as it is ready, in order: a piece
  // is never gathered with others, so memory holds no extra copy of them.
  // False, with the reason in error, stops the compressor.
  using Sink = std::function<bool(std::string_view piece, std::string& error)>;

  virtual ~Compressor() = default;
  // Compresses input, handing what is ready to sink; finish ends the
  // stream. False, with the reason in error, when the compressor or the
  // sink fails.
  virtual bool Feed(std::span<const uint8_t> input, bool finish, const Sink& sink,
                    std::string& error) = 0;
  // The same, appending the stream to output.
  bool Feed(std::span<const uint8_t> input, bool finish, std::string& output, std::string& error) {
    return Feed(
        input, finish,
        [&output](std::string_view piece, std::string&) {
          output.append(piece);
          return true;
        },
        error);
  }
};

// The size of the pieces compressed apart, in parallel, each with the 32 KiB
// before it as its dictionary. Larger pieces lose less at the cuts (each
// piece still starts its own blocks and codes); smaller ones spread smaller
// files over the cores and need less memory.
inline constexpr size_t kDefaultChunkSize = size_t{4} << 20;
inline constexpr size_t kLargestChunkSize = size_t{12} << 20;

// The chunk size for a stream of the given size: pieces as large as still
// give every thread two of them, between the default and the largest size.
size_t ChunkSizeFor(uint64_t stream_size, unsigned threads);

// Whether deflating size bytes can ever give fewer: every stream written
// here has at least one block, its header and end code taking two bytes, and
// then the empty final block's two. Smaller files are stored at once, without
// making a compressor: they would be stored anyway, as files that do not
// shrink are.
inline constexpr uint64_t kSmallestDeflatedStream = 4;
constexpr bool DeflateCanShrink(uint64_t size) { return size > kSmallestDeflatedStream; }

struct DeflateSettings {
  int level = 9;  // 1 to 9, 9 the smallest output
  size_t chunk_size = kDefaultChunkSize;
  unsigned threads = 1;  // worker threads for files of more than one chunk
  // Chunks handed to the threads and not yet written; 0: one per thread and
  // one more.
  unsigned chunks_in_flight = 0;
};

// What a compressor tells while it works, on the caller's thread: the count
// of input bytes whose compressed form has gone to the sink, whenever it
// grows and at least every wake while the caller waits for the workers, so
// that a progress line keeps moving while chunks are in flight.
struct CompressorProgress {
  std::function<void(uint64_t compressed)> report;
  std::chrono::milliseconds wake{100};
  // Called by a worker before it compresses a chunk: a test holds a worker
  // there to see the caller report while it waits. Empty otherwise.
  std::function<void()> before_chunk;
};

// A stream of one chunk is compressed on the caller's thread, without
// starting a worker, unless progress is reported and the chunk is at least
// this large: then it goes to a worker, and the caller reports meanwhile.
inline constexpr size_t kWatchedChunk = size_t{1} << 20;

// A raw deflate compressor. Whatever the length of the stream, its memory is
// bounded by its chunk-sized buffers (a scratch per thread, an input and a
// compressed copy per chunk in flight, the chunk being filled), 32 KiB of
// history before each scratch and input, and one libdeflate compressor per
// thread: CompressionPlan.h counts them.
std::unique_ptr<Compressor> MakeDeflater(const DeflateSettings& settings, std::string& error,
                                         CompressorProgress progress = {});

}  // namespace coffrelis
