// Incremental gzip decoding with a cap on the decoded size.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrel::sslvpn {

/// Decodes a gzip stream (one or more members) fed in pieces. The output
/// never grows past the caller's limit, so a small body cannot expand into
/// unbounded memory.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  /// Decodes from `in`, appending to `out` while out.size() < limit.
  /// Returns how many bytes of `in` were used; corrupt data is an error.
  Result<size_t> Feed(std::string_view in, std::string& out, size_t limit);
  /// True when the input so far is empty or ends exactly at the end of a
  /// member.
  bool complete() const { return !started_ || memberEnded_; }

 private:
  struct Stream;
  std::unique_ptr<Stream> z_;
  bool memberEnded_ = false;
  bool started_ = false;
};

}  // namespace kestrel::sslvpn
