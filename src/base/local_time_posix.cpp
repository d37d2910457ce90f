// Implements LocalTime with localtime_r.
#include "base/local_time.h"

namespace kestrel {

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

}  // namespace kestrel
