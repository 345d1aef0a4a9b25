// zlib as the reference for raw deflate streams in the engine's tests: it
// shares no code with the engine's compressor or its joining of chunks.
#pragma once

#include <zlib.h>

#include <string>

namespace coffrelis::testing_support {

// Inflates one whole raw deflate stream, which continues the bytes of
// dictionary (zlib's preset dictionary: its matches may reach into them),
// into output; false when stream is not exactly one complete stream.
inline bool InflateRawAfter(const std::string& dictionary, const std::string& stream,
                            std::string& output) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  if (!dictionary.empty() &&
      inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                           static_cast<uInt>(dictionary.size())) != Z_OK) {
    inflateEnd(&z);
    return false;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  output.clear();
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buffer[1 << 16];
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    output.append(buffer, sizeof buffer - z.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole;
}

// Inflates one whole raw deflate stream into output; false when stream is
// not exactly one complete stream.
inline bool InflateRaw(const std::string& stream, std::string& output) {
  return InflateRawAfter({}, stream, output);
}

// input as one raw deflate stream made by zlib at level (0 gives stored blocks).
inline std::string DeflateRaw(const std::string& input, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string output(deflateBound(&z, static_cast<uLong>(input.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(output.data());
  z.avail_out = static_cast<uInt>(output.size());
  const bool finished = deflate(&z, Z_FINISH) == Z_STREAM_END;
  output.resize(finished ? z.total_out : 0);
  deflateEnd(&z);
  return output;
}

}  // namespace coffrelis::testing_support
