// Audio samples on one common signed 64-bit scale, and the sample formats of the chunk layouts.
#pragma once

#include <cstdint>
#include <variant>

namespace sorvane::wave {

// A 16-bit sample; Int() is the value shifted left by 16.
struct Int16Sample {
    std::int16_t v = 0;
    std::int64_t Int() const { return static_cast<std::int64_t>(v) * 65536; }
};

// A float sample; Int() is the value times 2^32 in float arithmetic, truncated toward zero.
struct Float32Sample {
    float v = 0;
    std::int64_t Int() const { return static_cast<std::int64_t>(v * 4294967296.0f); }
};

// A sample already on the common scale.
struct Int64Sample {
    std::int64_t v = 0;
    std::int64_t Int() const { return v; }
};

using Sample = std::variant<Int16Sample, Float32Sample, Int64Sample>;

inline std::int64_t IntOf(const Sample& s) {
    return std::visit([](const auto& x) { return x.Int(); }, s);
}

// Converts a sample into the format's own kind. The 16-bit format turns a common-scale value v
// into (v >> 16) truncated to 16 bits; the float format into float(v) * 2^-32. Converting between
// 16-bit and float samples goes through the common scale.
using SampleFormat = Sample (*)(const Sample&);

Sample Int16SampleFormat(const Sample& s);
Sample Float32SampleFormat(const Sample& s);

}  // namespace sorvane::wave
