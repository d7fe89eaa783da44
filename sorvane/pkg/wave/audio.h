// Audio chunks: blocks of samples of a known length, channel count and sampling rate, in four
// memory layouts. A chunk is written by one thread and only read once it has been handed on.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sorvane/pkg/wave/sample.h"

namespace sorvane::wave {

struct ChunkInfo {
    std::int64_t Len = 0;           // sample frames (samples per channel)
    std::int64_t Channels = 0;      // channels
    std::int64_t SamplingRate = 0;  // samples per second per channel; 0 when unknown
    bool operator==(const ChunkInfo&) const = default;
};

enum class Layout {
    Int16Interleaved,
    Int16NonInterleaved,
    Float32Interleaved,
    Float32NonInterleaved
};

class Audio {
  public:
    virtual ~Audio() = default;
    virtual Sample At(int i, int c) const = 0;
    virtual ChunkInfo Info() const = 0;
    virtual SampleFormat Format() const = 0;
    virtual Layout layout() const = 0;
};

class EditableAudio : public Audio {
  public:
    // Stores the sample converted by the layout's sample format.
    virtual void Set(int i, int c, const Sample& s) = 0;
};

using AudioPtr = std::shared_ptr<const Audio>;

template <class T>
struct SampleTraits;
template <>
struct SampleTraits<std::int16_t> {
    using SampleType = Int16Sample;
    static constexpr SampleFormat format = Int16SampleFormat;
};
template <>
struct SampleTraits<float> {
    using SampleType = Float32Sample;
    static constexpr SampleFormat format = Float32SampleFormat;
};

// One array of Len x Channels samples; sample i of channel c is Data[c + i * Channels].
template <class T, Layout L>
class Interleaved final : public EditableAudio {
  public:
    std::span<T> Data;
    ChunkInfo Size;
    std::shared_ptr<const void> Storage;  // keeps Data alive; shared by SubAudio views

    Sample At(int i, int c) const override {
        return typename SampleTraits<T>::SampleType{Data[index(i, c)]};
    }
    ChunkInfo Info() const override { return Size; }
    SampleFormat Format() const override { return SampleTraits<T>::format; }
    Layout layout() const override { return L; }
    void Set(int i, int c, const Sample& s) override {
        Data[index(i, c)] = std::get<typename SampleTraits<T>::SampleType>(Format()(s)).v;
    }
    void SetInt16(int i, int c, std::int16_t v) requires std::is_same_v<T, std::int16_t> {
        Data[index(i, c)] = v;
    }
    void SetFloat32(int i, int c, float v) requires std::is_same_v<T, float> {
        Data[index(i, c)] = v;
    }
    // A chunk sharing the samples of frames offset .. offset + n - 1.
    std::shared_ptr<Interleaved> SubAudio(int offset, int n) const {
        auto sub = std::make_shared<Interleaved>(*this);
        auto ch = static_cast<std::size_t>(Size.Channels);
        sub->Data =
            Data.subspan(static_cast<std::size_t>(offset) * ch, static_cast<std::size_t>(n) * ch);
        sub->Size.Len = n;
        return sub;
    }

  private:
    std::size_t index(int i, int c) const {
        return static_cast<std::size_t>(c) +
               static_cast<std::size_t>(i) * static_cast<std::size_t>(Size.Channels);
    }
};

// Channels arrays of Len samples; sample i of channel c is Data[c][i].
template <class T, Layout L>
class NonInterleaved final : public EditableAudio {
  public:
    std::vector<std::span<T>> Data;
    ChunkInfo Size;
    std::shared_ptr<const void> Storage;

    Sample At(int i, int c) const override {
        return typename SampleTraits<T>::SampleType{Data[static_cast<std::size_t>(c)][i]};
    }
    ChunkInfo Info() const override { return Size; }
    SampleFormat Format() const override { return SampleTraits<T>::format; }
    Layout layout() const override { return L; }
    void Set(int i, int c, const Sample& s) override {
        Data[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] =
            std::get<typename SampleTraits<T>::SampleType>(Format()(s)).v;
    }
    void SetInt16(int i, int c, std::int16_t v) requires std::is_same_v<T, std::int16_t> {
        Data[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] = v;
    }
    void SetFloat32(int i, int c, float v) requires std::is_same_v<T, float> {
        Data[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] = v;
    }
    std::shared_ptr<NonInterleaved> SubAudio(int offset, int n) const {
        auto sub = std::make_shared<NonInterleaved>(*this);
        for (auto& ch : sub->Data) {
            ch = ch.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(n));
        }
        sub->Size.Len = n;
        return sub;
    }
};

using Int16Interleaved = Interleaved<std::int16_t, Layout::Int16Interleaved>;
using Int16NonInterleaved = NonInterleaved<std::int16_t, Layout::Int16NonInterleaved>;
using Float32Interleaved = Interleaved<float, Layout::Float32Interleaved>;
using Float32NonInterleaved = NonInterleaved<float, Layout::Float32NonInterleaved>;

// Zero-filled chunks of the given size.
std::shared_ptr<Int16Interleaved> NewInt16Interleaved(ChunkInfo size);
std::shared_ptr<Int16NonInterleaved> NewInt16NonInterleaved(ChunkInfo size);
std::shared_ptr<Float32Interleaved> NewFloat32Interleaved(ChunkInfo size);
std::shared_ptr<Float32NonInterleaved> NewFloat32NonInterleaved(ChunkInfo size);

// A zero-filled chunk of the layout.
std::shared_ptr<EditableAudio> NewAudio(Layout layout, ChunkInfo size);

}  // namespace sorvane::wave
