// How a file is compressed on every core in bounded memory.
//
// The bytes are cut into chunks of a fixed size. Each chunk is compressed by
// libdeflate at its highest level on a worker thread, with the 32 KiB of the
// stream just before it (the previous chunk's tail) as its dictionary, then
// inflated again after the same bytes to prove it and made joinable
// (DeflateJoin.h): the joined stream is what one compressor with deflate's
// window would have written, though the chunks are compressed side by side.
// The caller's thread cuts the chunks, each buffer starting with that tail,
// hands them out and collects the finished ones in their order; at most a
// set number of chunks are in flight, so memory is bounded by the number of
// threads and of chunks in flight times the chunk size, not by the file
// (CompressionPlan.h chooses them within a budget).
// A stream shorter than one chunk is compressed on the caller's thread, no
// worker is started, and libdeflate's stream is written as it is, only
// proved: most files are small. (When progress is reported, a chunk large
// enough to be watched goes to a worker instead.) While the caller waits for
// a worker, it wakes at every interval of its progress to report: a progress
// line counts the bytes whose compressed form is written, and keeps being
// redrawn while the last chunks are compressed. Where no thread can be made
// (a limit on the tasks or processes of the user), the caller's thread
// compresses every chunk itself, one after another: the same bytes, only
// slower. A worker that fails (out of memory) marks the chunks it takes as
// failed, so the caller never waits for them, and the caller throws the
// worker's exception again. Chunk buffers are reused, and
// what libdeflate writes into goes uninitialized, so that untouched room
// costs no memory.
#include "Deflater.h"

#include <libdeflate.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "DeflateJoin.h"
#include "rules/ConsoleCharset.h"

// Before 1.19, libdeflate could write a dynamic block with an incomplete
// Huffman code (an empty or one-codeword distance code) for small inputs:
// valid deflate, but the Windows shell's zip reader refuses such archives.
static_assert(LIBDEFLATE_VERSION_MAJOR > 1 || LIBDEFLATE_VERSION_MINOR >= 19,
              "libdeflate 1.19 or later is needed: earlier versions write incomplete codes");

namespace coffrelis {

namespace {

struct FreeLibdeflate {
  void operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
  }
};
using LibdeflateCompressor = std::unique_ptr<libdeflate_compressor, FreeLibdeflate>;

// libdeflate goes to 12; its levels 10 to 12 search far harder than zlib's 9.
int LibdeflateLevel(int level) { return level >= 9 ? 12 : level < 1 ? 1 : level; }

// Room for one compressed chunk, left uninitialized: only the pages that
// libdeflate writes to cost memory.
using Scratch = std::unique_ptr<uint8_t[]>;

// One chunk, compressed and proved. A chunk that is the whole stream keeps
// libdeflate's stream as it is, final block and all: most files are one
// chunk, and joining would cost them a walk of their blocks and a few bytes.
// Any other chunk is made joinable. As stored blocks, which need no history,
// when its compressed form would not be smaller. input holds the chunk's
// history (the stream's bytes just before it), history bytes long, then the
// chunk; scratch holds at least input's size.
bool CompressChunk(libdeflate_compressor* compressor, std::span<const uint8_t> input,
                   size_t history, bool whole_stream, uint8_t* scratch, std::string& output,
                   std::string& error) {
  const std::span<const uint8_t> chunk = input.subspan(history);
  // libdeflate returns 0 when the result does not fit in the chunk's size.
  const size_t size =
      chunk.empty() ? 0
                    : libdeflate_deflate_compress_with_dictionary(
                          compressor, input.data(), history, chunk.size(), scratch, chunk.size());
  if (size != 0) {
    output.assign(reinterpret_cast<const char*>(scratch), size);
    // The compressed bytes are copied out: scratch takes the proof's output.
    const std::span<uint8_t> room{scratch, input.size()};
    if (whole_stream ? !ProveWholeStream(output, chunk, error, room)
                     : !MakeJoinable(output, chunk, error, room, input.first(history)))
      return false;
    if (output.size() < chunk.size()) return true;
  }
  output = StoredBlocks(chunk);
  if (whole_stream) output.append(kFinalEmptyBlock);
  return true;
}

// A chunk's history: the tail of the stream before it, as far back as
// deflate's window reaches.
std::span<const uint8_t> Tail(std::span<const uint8_t> stream) {
  return stream.last(std::min(stream.size(), kDeflateWindow));
}

struct Chunk {
  std::vector<uint8_t> input;  // history, then the chunk
  size_t history = 0;
  bool whole_stream = false;  // the stream's one chunk, kept as libdeflate wrote it
  std::string output;
  std::string error;
  std::exception_ptr exception;  // what the worker met, thrown again by the caller
  bool done = false;
  bool ok = false;
};

class ChunkedDeflater final : public Compressor {
 public:
  ChunkedDeflater(const DeflateSettings& settings, CompressorProgress progress)
      : progress_(std::move(progress)),
        level_(LibdeflateLevel(settings.level)),
        chunk_size_(settings.chunk_size == 0 ? kDefaultChunkSize : settings.chunk_size),
        threads_(settings.threads == 0 ? 1 : settings.threads),
        max_in_flight_(settings.chunks_in_flight != 0 ? settings.chunks_in_flight
                                                      : size_t{threads_} + 1) {
    workers_.reserve(threads_);
  }

  ~ChunkedDeflater() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }
  ChunkedDeflater(const ChunkedDeflater&) = delete;
  ChunkedDeflater& operator=(const ChunkedDeflater&) = delete;

  using Compressor::Feed;
  bool Feed(std::span<const uint8_t> input, bool finish, const Sink& sink,
            std::string& error) override {
    while (!input.empty()) {
      // The first chunk, once full, is handed out only when more bytes
      // follow it: a stream of exactly one chunk is then still known to be
      // whole when it ends. Later chunks go as soon as they are full, so
      // that a wait for room in flight falls between two reads, where the
      // progress line is drawn.
      if (CurrentChunkSize() == chunk_size_ && !Submit(sink, error)) return false;
      const size_t take = std::min(chunk_size_ - CurrentChunkSize(), input.size());
      current_.insert(current_.end(), input.begin(), input.begin() + static_cast<ptrdiff_t>(take));
      input = input.subspan(take);
      if (CurrentChunkSize() == chunk_size_ && chunk_handed_out_ && !Submit(sink, error))
        return false;
    }
    if (!finish) return CollectFinished(sink, error);
    if (!chunk_handed_out_ && progress_.report && CurrentChunkSize() >= kWatchedChunk) {
      // The whole stream, on a worker, so that its progress is told meanwhile.
      if (!SubmitWholeStream(sink, error)) return false;
      current_.clear();
      compressed_ = 0;
      return true;
    }
    if (workers_.empty() || !chunk_handed_out_) {
      // The whole stream fits in one chunk, and no thread is worth starting;
      // or no thread could be made, and this is the last chunk.
      const bool whole_stream = !chunk_handed_out_;
      if (!CompressHere(sink, whole_stream, error)) return false;
      if (whole_stream) {
        current_.clear();
        compressed_ = 0;
        return true;
      }
    } else {
      if (CurrentChunkSize() != 0 && !Submit(sink, error)) return false;
      while (!in_flight_.empty()) {
        if (!TakeOldest(sink, error)) return false;
      }
    }
    current_.clear();
    current_history_ = 0;
    chunk_handed_out_ = false;
    compressed_ = 0;
    return sink(kFinalEmptyBlock, error);
  }

 private:
  // The bytes of the chunk being filled, after its history.
  size_t CurrentChunkSize() const { return current_.size() - current_history_; }

  // Hands the current chunk to the workers, first waiting for the oldest
  // chunk when as many as allowed are in flight.
  bool Submit(const Sink& sink, std::string& error) {
    while (in_flight_.size() >= max_in_flight_) {
      if (!TakeOldest(sink, error)) return false;
    }
    chunk_handed_out_ = true;
    StartWorkers();
    if (workers_.empty()) {
      if (!CompressHere(sink, false, error)) return false;
      // The chunk's tail stays as the next one's history.
      const size_t tail = Tail(current_).size();
      current_.erase(current_.begin(), current_.end() - static_cast<ptrdiff_t>(tail));
      current_history_ = tail;
      return true;
    }
    auto chunk = std::make_shared<Chunk>();
    chunk->input.swap(current_);
    chunk->history = current_history_;
    // The input of a chunk already written is filled again: the same few
    // buffers go round rather than new ones for every chunk.
    if (!spare_.empty()) {
      current_.swap(spare_.back());
      spare_.pop_back();
    }
    const std::span<const uint8_t> tail = Tail(chunk->input);
    current_.reserve(kDeflateWindow + chunk_size_);
    current_.assign(tail.begin(), tail.end());
    current_history_ = tail.size();
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(chunk);
    }
    in_flight_.push_back(std::move(chunk));
    work_ready_.notify_one();
    return true;
  }

  // Hands the stream's one chunk, which stays its whole stream, to a worker
  // and waits for it; on the caller's thread when no thread can be had.
  bool SubmitWholeStream(const Sink& sink, std::string& error) {
    StartWorkers();
    if (workers_.empty()) return CompressHere(sink, true, error);
    auto chunk = std::make_shared<Chunk>();
    chunk->input.swap(current_);
    chunk->whole_stream = true;
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(chunk);
    }
    in_flight_.push_back(std::move(chunk));
    work_ready_.notify_one();
    return TakeOldest(sink, error);
  }

  // Counts bytes whose compressed form went to the sink, and tells it.
  void Compressed(uint64_t bytes) {
    compressed_ += bytes;
    if (progress_.report) progress_.report(compressed_);
  }

  // Starts the threads not started yet. A thread the system refuses
  // (EAGAIN: a limit on tasks or processes) is not asked for again: the
  // threads already there do the work, or, without any, the caller's thread.
  void StartWorkers() {
    while (!threads_refused_ && workers_.size() < threads_) {
      try {
        workers_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        threads_refused_ = true;
      }
    }
  }

  // Compresses the current chunk on the caller's thread and hands it to sink.
  bool CompressHere(const Sink& sink, bool whole_stream, std::string& error) {
    if (!own_compressor_) {
      own_compressor_.reset(libdeflate_alloc_compressor(level_));
      if (!own_compressor_) {
        error = "libdeflate : m" E_ACUTE "moire insuffisante";
        return false;
      }
    }
    // As large as the chunk, not more: most streams are far shorter than one.
    if (own_scratch_size_ < current_.size()) {
      own_scratch_ = std::make_unique_for_overwrite<uint8_t[]>(current_.size());
      own_scratch_size_ = current_.size();
    }
    std::string piece;
    if (!CompressChunk(own_compressor_.get(), current_, current_history_, whole_stream,
                       own_scratch_.get(), piece, error) ||
        !sink(piece, error))
      return false;
    Compressed(CurrentChunkSize());
    return true;
  }

  bool CollectFinished(const Sink& sink, std::string& error) {
    while (!in_flight_.empty()) {
      {
        std::lock_guard lock(mutex_);
        if (!in_flight_.front()->done) return true;
      }
      if (!TakeOldest(sink, error)) return false;
    }
    return true;
  }

  // Hands the oldest chunk's compressed bytes to sink, once they are ready,
  // and frees them.
  bool TakeOldest(const Sink& sink, std::string& error) {
    std::shared_ptr<Chunk> chunk = std::move(in_flight_.front());
    in_flight_.pop_front();
    WaitFor(*chunk);
    if (chunk->exception) std::rethrow_exception(chunk->exception);
    if (!chunk->ok) {
      error = chunk->error;
      return false;
    }
    if (!sink(chunk->output, error)) return false;
    Compressed(chunk->input.size() - chunk->history);
    spare_.push_back(std::move(chunk->input));
    return true;
  }

  // Waits until a worker has done chunk, telling the progress, unchanged,
  // at every wake meanwhile.
  void WaitFor(const Chunk& chunk) {
    std::unique_lock lock(mutex_);
    const auto done = [&] { return chunk.done; };
    if (!progress_.report) return chunk_done_.wait(lock, done);
    while (!chunk_done_.wait_for(lock, progress_.wake, done)) {
      lock.unlock();
      progress_.report(compressed_);
      lock.lock();
    }
  }

  // Nothing may leave a thread: an exception there would end the process.
  // Every allocation is made inside the handler below; a worker whose own
  // buffers could not be made fails every chunk it takes.
  void Work() {
    LibdeflateCompressor compressor;
    Scratch scratch;
    std::exception_ptr unready;
    try {
      compressor.reset(libdeflate_alloc_compressor(level_));
      scratch = std::make_unique_for_overwrite<uint8_t[]>(kDeflateWindow + chunk_size_);
    } catch (...) {
      unready = std::current_exception();
    }
    for (;;) {
      std::shared_ptr<Chunk> chunk;
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        chunk = std::move(waiting_.front());
        waiting_.pop_front();
      }
      std::string output;
      std::string error;
      std::exception_ptr exception = unready;
      bool ok = false;
      if (!exception) {
        try {
          if (progress_.before_chunk) progress_.before_chunk();
          if (compressor) {
            ok = CompressChunk(compressor.get(), chunk->input, chunk->history, chunk->whole_stream,
                               scratch.get(), output, error);
          } else {
            error = "libdeflate : m" E_ACUTE "moire insuffisante";
          }
        } catch (...) {
          exception = std::current_exception();
        }
      }
      {
        std::lock_guard lock(mutex_);
        chunk->output = std::move(output);
        chunk->error = std::move(error);
        chunk->exception = std::move(exception);
        chunk->ok = ok;
        chunk->done = true;
      }
      chunk_done_.notify_all();
    }
  }

  const CompressorProgress progress_;
  uint64_t compressed_ = 0;  // input bytes whose compressed form went to the sink
  const int level_;
  const size_t chunk_size_;
  const unsigned threads_;
  const size_t max_in_flight_;
  std::vector<uint8_t> current_;  // the chunk being filled, after its history
  size_t current_history_ = 0;
  bool chunk_handed_out_ = false;                 // whether the stream is more than its last chunk
  std::deque<std::shared_ptr<Chunk>> in_flight_;  // in stream order; the caller's alone
  std::vector<std::vector<uint8_t>> spare_;       // inputs of chunks written; the caller's
  LibdeflateCompressor own_compressor_;           // the caller's, when it compresses itself
  Scratch own_scratch_;
  size_t own_scratch_size_ = 0;
  bool threads_refused_ = false;

  std::mutex mutex_;  // guards waiting_, stopping_ and each chunk's results
  std::condition_variable work_ready_;
  std::condition_variable chunk_done_;
  std::deque<std::shared_ptr<Chunk>> waiting_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

size_t ChunkSizeFor(uint64_t stream_size, unsigned threads) {
  const uint64_t pieces = 2 * uint64_t{threads == 0 ? 1 : threads};
  const uint64_t even = (stream_size + pieces - 1) / pieces;
  return static_cast<size_t>(std::clamp<uint64_t>(even, kDefaultChunkSize, kLargestChunkSize));
}

std::unique_ptr<Compressor> MakeDeflater(const DeflateSettings& settings, std::string&,
                                         CompressorProgress progress) {
  return std::make_unique<ChunkedDeflater>(settings, std::move(progress));
}

}  // namespace coffrelis
