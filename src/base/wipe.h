// Clearing secrets from memory once they are no longer needed.
#pragma once

#include <string>

namespace kestrel {

/// Overwrites the characters of `secret` with zeros in a way the compiler
/// cannot leave out, then empties it.
void WipeString(std::string& secret);

}  // namespace kestrel
