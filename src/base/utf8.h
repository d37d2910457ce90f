// Strict UTF-8 decoding, shared by everything that reads text as characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrel {

/// Decodes the character at the start of `s` into `cp` and returns its length
/// in bytes (1 to 4). Returns 0, leaving `cp` unspecified, when `s` is empty
/// or does not start with the shortest encoding of a Unicode scalar value:
/// stray or missing continuation bytes, a cut sequence, overlong forms,
/// surrogates (U+D800..U+DFFF) and values past U+10FFFF are all invalid.
size_t DecodeUtf8(std::string_view s, char32_t& cp);

}  // namespace kestrel
