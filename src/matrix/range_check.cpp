/*
 * Checks a whole float range against the sanitizer's shadow memory in one call; without
 * KELM_RANGE_CHECKS it compiles to nothing.
 */
#include "matrix/range_check.h"

#ifdef KELM_RANGE_CHECKS
#include <sanitizer/asan_interface.h>

namespace kelm_matrix {

void check_floats(const float* begin, int64_t count) {
  if (count <= 0) return;
  void* bad = __asan_region_is_poisoned(const_cast<float*>(begin),
                                        static_cast<size_t>(count) * sizeof(float));
  // Volatile keeps this otherwise unused load, whose instrumentation raises the report.
  if (bad != nullptr) (void)*static_cast<volatile char*>(bad);
}

}  // namespace kelm_matrix
#endif
