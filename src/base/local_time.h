// The local calendar time of a moment, safe to call from any thread.
#pragma once

#include <ctime>

namespace kestrel {

std::tm LocalTime(std::time_t t);

}  // namespace kestrel
