// Output lengths of a synthesis, computed independently of the pipeline code.
#pragma once

#include <cstdint>

namespace kelm_test {

constexpr int MIN_CODES = 3;

// Samples the vocoder gives for M codes: 256 per latent frame after the
// stretches by 4 and by 24000 / 22050, for M - 3 latent frames.
inline int samples_for_codes(int codes) {
  const int64_t frames = 4 * static_cast<int64_t>(codes - MIN_CODES);
  return 256 * static_cast<int>(static_cast<double>(frames) * 24000.0 / 22050.0);
}

// The number of codes M in [3, budget] that gives `samples`, or -1 when there is none.
inline int codes_for_samples(int samples, int budget) {
  for (int codes = MIN_CODES; codes <= budget; ++codes) {
    if (samples_for_codes(codes) == samples) return codes;
  }
  return -1;
}

}  // namespace kelm_test
