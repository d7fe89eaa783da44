/*
 * Converts single samples between the 16-bit and float kinds and allocates zero-filled chunks in
 * the four layouts. Each allocator puts every sample in one vector that the chunk's Storage keeps
 * alive while Data holds spans into it, so SubAudio views made later share that same vector.
 */
#include "sorvane/pkg/wave/audio.h"

#include <algorithm>
#include <cmath>

namespace sorvane::wave {

// Between the two kinds the common scale does not line up (a full-scale 16-bit sample is about
// 2^31 on it, a float 1.0 is 2^32), so 16-bit and float samples map full scale onto full scale.
Sample Int16SampleFormat(const Sample& s) {
    if (auto v = std::get_if<Int16Sample>(&s)) return *v;
    // A float is clamped to [-1, 1] and scaled by 32767: 1.0 gives 32767, -1.0 gives -32767, and
    // 0.5 gives 16383.5, which lround takes away from zero to 16384.
    if (auto f = std::get_if<Float32Sample>(&s)) {
        float scaled = std::clamp(f->v, -1.0f, 1.0f) * 32767.0f;
        return Int16Sample{static_cast<std::int16_t>(std::lround(scaled))};
    }
    // A common-scale value keeps its upper bits: 100 * 65536 shifted right by 16 is 100.
    return Int16Sample{static_cast<std::int16_t>(std::get<Int64Sample>(s).v >> 16)};
}

Sample Float32SampleFormat(const Sample& s) {
    if (auto f = std::get_if<Float32Sample>(&s)) return *f;
    // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
    if (auto v = std::get_if<Int16Sample>(&s)) return Float32Sample{v->v / 32768.0f};
    float v = static_cast<float>(std::get<Int64Sample>(s).v);
    // On the common scale 2^31 becomes 0.5.
    return Float32Sample{v * (1.0f / 4294967296.0f)};
}

namespace {

template <class A>
std::shared_ptr<A> newInterleaved(ChunkInfo size) {
    using T = typename std::remove_reference_t<decltype(std::declval<A>().Data[0])>;
    // A negative Len or Channels gives an empty array instead of a huge one.
    auto n = static_cast<std::size_t>(std::max<std::int64_t>(size.Len * size.Channels, 0));
    auto buf = std::make_shared<std::vector<T>>(n);
    auto a = std::make_shared<A>();
    a->Data = std::span<T>(*buf);
    a->Size = size;
    a->Storage = buf;
    return a;
}

template <class A>
std::shared_ptr<A> newNonInterleaved(ChunkInfo size) {
    using T = typename std::remove_reference_t<decltype(std::declval<A>().Data[0][0])>;
    auto len = static_cast<std::size_t>(std::max<std::int64_t>(size.Len, 0));
    auto ch = static_cast<std::size_t>(std::max<std::int64_t>(size.Channels, 0));
    auto buf = std::make_shared<std::vector<T>>(len * ch);
    auto a = std::make_shared<A>();
    for (std::size_t c = 0; c < ch; ++c)
        a->Data.push_back(std::span<T>(*buf).subspan(c * len, len));
    a->Size = size;
    a->Storage = buf;
    return a;
}

}  // namespace

std::shared_ptr<Int16Interleaved> NewInt16Interleaved(ChunkInfo size) {
    return newInterleaved<Int16Interleaved>(size);
}
std::shared_ptr<Int16NonInterleaved> NewInt16NonInterleaved(ChunkInfo size) {
    return newNonInterleaved<Int16NonInterleaved>(size);
}
std::shared_ptr<Float32Interleaved> NewFloat32Interleaved(ChunkInfo size) {
    return newInterleaved<Float32Interleaved>(size);
}
std::shared_ptr<Float32NonInterleaved> NewFloat32NonInterleaved(ChunkInfo size) {
    return newNonInterleaved<Float32NonInterleaved>(size);
}

std::shared_ptr<EditableAudio> NewAudio(Layout layout, ChunkInfo size) {
    switch (layout) {
        case Layout::Int16Interleaved: return NewInt16Interleaved(size);
        case Layout::Int16NonInterleaved: return NewInt16NonInterleaved(size);
        case Layout::Float32Interleaved: return NewFloat32Interleaved(size);
        case Layout::Float32NonInterleaved: return NewFloat32NonInterleaved(size);
    }
    // Reached only for a value outside the four enumerators.
    return nullptr;
}

}  // namespace sorvane::wave
