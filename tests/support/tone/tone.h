// Measures the frequency of a recorded tone, for tests that send a sine through capture or
// coding and check what comes out.
#pragma once

#include <cstddef>
#include <span>

namespace trevanik::testing {

// The frequency in hertz of a single sine in `samples` (one channel at `sampleRate`), from the
// spacing of its rising zero crossings; 0 when there are fewer than two.
double toneFrequency(std::span<const float> samples, int sampleRate);

// The root mean square of the samples.
double rms(std::span<const float> samples);

}  // namespace trevanik::testing
