// Implements GzipDecoder on zlib's inflate, member after member.
#include "sslvpn/gzip_decoder.h"

#include <algorithm>

#include <zlib.h>

namespace kestrel::sslvpn {

// Inflates gzip input piece by piece, keeping zlib's state here between Feed calls so a member may
// be split anywhere. A failed initialisation is remembered in ok and reported by Feed.
struct GzipDecoder::Stream {
  z_stream z{};
  bool ok = false;
};

GzipDecoder::GzipDecoder() : z_(std::make_unique<Stream>()) {
  z_->ok = inflateInit2(&z_->z, 16 + MAX_WBITS) == Z_OK;  // 16: gzip framing only
}

GzipDecoder::~GzipDecoder() {
  if (z_->ok) inflateEnd(&z_->z);
}

Result<size_t> GzipDecoder::Feed(std::string_view in, std::string& out, size_t limit) {
  if (!z_->ok) return Error("gzip: cannot initialise decoder");
  z_stream& z = z_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  while (z.avail_in > 0 && out.size() < limit) {
    // Resetting only once more input arrives keeps complete() true when the input stops exactly at
    // a member's end.
    if (memberEnded_) {
      // Another member follows the one that just ended.
      inflateReset(&z);
      memberEnded_ = false;
    }
    started_ = true;
    char buf[16384];
    // With a limit of 20000 and an empty out, full passes yield 16384 bytes, then 3616.
    size_t room = std::min(sizeof buf, limit - out.size());
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = static_cast<uInt>(room);
    int rc = inflate(&z, Z_NO_FLUSH);
    // Appended before rc is checked, so bytes decoded ahead of corrupt data still reach the
    // caller.
    out.append(buf, room - z.avail_out);
    if (rc == Z_STREAM_END) {
      memberEnded_ = true;
    } else if (rc == Z_BUF_ERROR) {
      break;  // no progress possible with this input
    } else if (rc != Z_OK) {
      return Error(std::string("gzip: ") + (z.msg != nullptr ? z.msg : "invalid data"));
    }
  }
  return in.size() - z.avail_in;
}

}  // namespace kestrel::sslvpn
