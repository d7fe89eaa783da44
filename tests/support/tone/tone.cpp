/*
 * Measures a recorded tone: its frequency from the interpolated positions of rising zero
 * crossings, and its level as a root mean square.
 */
#include "tests/support/tone/tone.h"

#include <cmath>

namespace trevanik::testing {

double toneFrequency(std::span<const float> samples, int sampleRate) {
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float a = samples[i - 1], b = samples[i];
        if (a < 0 && b >= 0) {
            const double at = double(i - 1) + double(-a) / double(b - a);  // interpolated
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    // N crossings span N−1 periods. For example, 5 crossings from sample 100 to sample 500 at
    // 48000 Hz give 4 × 48000 / 400 = 480 Hz.
    return (crossings - 1) * double(sampleRate) / (last - first);
}

double rms(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float s : samples) sum += double(s) * s;
    return std::sqrt(sum / double(samples.size()));
}

}  // namespace trevanik::testing
