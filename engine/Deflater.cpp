/*
 * Compresses bytes into one raw deflate stream with zlib. MakeDeflater hands out a compressor once
 * Init has succeeded; Feed then takes the input piece by piece, with finish on the last, and
 * carries the state between calls in one z_stream.
 */
#include "Deflater.h"

#include <zlib.h>

namespace coffrelis {

namespace {

class ZlibDeflater final : public Compressor {
 public:
  ZlibDeflater() = default;
  ~ZlibDeflater() override {
    if (initialized_) deflateEnd(&stream_);
  }
  // zlib's internal state points back to its z_stream, so a copy would hold a stream that zlib
  // refuses.
  ZlibDeflater(const ZlibDeflater&) = delete;
  ZlibDeflater& operator=(const ZlibDeflater&) = delete;

  bool Init(int level, std::string& error) {
    // Negative window bits: a raw stream, as ZIP entries hold it.
    const int rc = deflateInit2(&stream_, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    initialized_ = rc == Z_OK;
    if (!initialized_) error = ZlibError(rc);
    return initialized_;
  }

  bool Feed(std::span<const uint8_t> input, bool finish, std::string& output,
            std::string& error) override {
    stream_.next_in = const_cast<Bytef*>(input.data());
    stream_.avail_in = static_cast<uInt>(input.size());
    const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      unsigned char buffer[1 << 16];
      stream_.next_out = buffer;
      stream_.avail_out = sizeof buffer;
      const int rc = deflate(&stream_, flush);
      if (rc == Z_STREAM_ERROR) {
        error = ZlibError(rc);
        return false;
      }
      output.append(reinterpret_cast<const char*>(buffer), sizeof buffer - stream_.avail_out);
      // Without finish, a full buffer may mean that output is still waiting, so the loop runs
      // until the input is used up and room is left. With finish, Z_STREAM_END alone marks the
      // end.
      if (finish ? rc == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) {
        return true;
      }
    }
  }

 private:
  std::string ZlibError(int rc) const {
    return stream_.msg ? stream_.msg : "zlib " + std::to_string(rc);
  }
  z_stream stream_{};
  bool initialized_ = false;
};

}  // namespace

std::unique_ptr<Compressor> MakeDeflater(int level, std::string& error) {
  auto deflater = std::make_unique<ZlibDeflater>();
  if (!deflater->Init(level, error)) return nullptr;
  return deflater;
}

}  // namespace coffrelis
