// A zlib inflater for raw deflate streams (no zlib or gzip wrapper), as ZIP
// entries hold them; it ends itself.
#pragma once

#include <zlib.h>

namespace coffrelis {

class RawInflater {
 public:
  RawInflater() : ok_(inflateInit2(&stream_, -MAX_WBITS) == Z_OK) {}
  ~RawInflater() {
    if (ok_) inflateEnd(&stream_);
  }
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ok_;
};

}  // namespace coffrelis
