// Implements LocalTime with localtime_s.
#include "base/local_time.h"

namespace kestrel {

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

}  // namespace kestrel
