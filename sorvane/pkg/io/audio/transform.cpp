/*
 * Each factory returns a function that wraps a source reader in a new reader that pulls from it on
 * demand. State kept across Reads lives in a shared_ptr captured by the read closure and is not
 * synchronised. NewBuffer gathers interleaved samples in an Accumulator and cuts fixed-length
 * chunks from its front. NewChannelMixer builds a new chunk through the mixer, and DetectChanges
 * passes chunks through while reporting property changes.
 */
#include "sorvane/pkg/io/audio/transform.h"

#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

namespace sorvane::io::audio {

namespace {

Error unsupported() {
    return Error("unsupported audio format");
}

// Samples waiting to be cut, always interleaved.
struct Accumulator {
    wave::Layout layout = wave::Layout::Int16Interleaved;
    std::int64_t channels = 0;
    std::int64_t samplingRate = 0;
    // len counts frames; samples holds len*channels values of the accumulator's layout.
    std::int64_t len = 0;
    std::variant<std::vector<std::int16_t>, std::vector<float>> samples;
};

template <class Chunk, class T>
wave::AudioPtr cut(Accumulator& acc, std::vector<T>& samples, int n) {
    auto out = std::make_shared<Chunk>();
    // Copies the first n frames into a buffer that the chunk owns through Storage, then shifts the
    // rest to the front; n 480 with 2 channels moves 960 values.
    auto count = static_cast<std::size_t>(n) * static_cast<std::size_t>(acc.channels);
    auto buf = std::make_shared<std::vector<T>>(samples.begin(),
                                                samples.begin() + static_cast<long>(count));
    out->Data = std::span<T>(*buf);
    out->Size = {n, acc.channels, acc.samplingRate};
    out->Storage = buf;
    samples.erase(samples.begin(), samples.begin() + static_cast<long>(count));
    acc.len -= n;
    return out;
}

template <class Chunk, class T>
void append(Accumulator& acc, const Chunk& chunk) {
    auto& samples = std::get<std::vector<T>>(acc.samples);
    samples.insert(samples.end(), chunk.Data.begin(), chunk.Data.end());
    // The increment assumes Data holds Size.Len*channels interleaved values.
    acc.len += chunk.Size.Len;
}

}  // namespace

TransformFunc NewBuffer(int n) {
    return [n](ReaderPtr source) -> ReaderPtr {
        // One accumulator per wrapped reader, empty until the first chunk fixes the layout and
        // channel count.
        auto acc = std::make_shared<std::optional<Accumulator>>();
        return MakeReader([n, source, acc]() -> ReadResult {
            for (;;) {
                // Cuts before reading again, so one large source chunk serves several Reads: with
                // n 480, a 1024-frame chunk gives 480, then 480, and 64 frames wait for more.
                if (*acc && (*acc)->len >= n) {
                    auto& a = **acc;
                    if (auto* i16 = std::get_if<std::vector<std::int16_t>>(&a.samples)) {
                        return {cut<wave::Int16Interleaved>(a, *i16, n), io::noopRelease, {}};
                    }
                    auto& f32 = std::get<std::vector<float>>(a.samples);
                    return {cut<wave::Float32Interleaved>(a, f32, n), io::noopRelease, {}};
                }
                auto r = source->Read();
                // An error leaves the buffered frames in place for a later Read.
                if (!r.err.ok()) return {nullptr, io::noopRelease, r.err};
                if (!r.data) return {nullptr, io::noopRelease, unsupported()};
                auto layout = r.data->layout();
                if (layout != wave::Layout::Int16Interleaved &&
                    layout != wave::Layout::Float32Interleaved) {
                    return {nullptr, io::noopRelease, unsupported()};
                }
                auto info = r.data->Info();
                // A change of sampling rate alone keeps the accumulator.
                if (!*acc || (*acc)->layout != layout || (*acc)->channels != info.Channels) {
                    Accumulator fresh{layout, info.Channels, info.SamplingRate, 0, {}};
                    // Room for one output chunk; a negative n or channel count reserves nothing.
                    auto room = static_cast<std::size_t>(std::max(n, 0)) *
                                static_cast<std::size_t>(std::max<std::int64_t>(info.Channels, 0));
                    if (layout == wave::Layout::Int16Interleaved) {
                        fresh.samples.emplace<std::vector<std::int16_t>>().reserve(room);
                    } else {
                        fresh.samples.emplace<std::vector<float>>().reserve(room);
                    }
                    *acc = std::move(fresh);
                }
                if (layout == wave::Layout::Int16Interleaved) {
                    // The static_cast relies on layout() naming the chunk's concrete type.
                    append<wave::Int16Interleaved, std::int16_t>(
                        **acc, static_cast<const wave::Int16Interleaved&>(*r.data));
                } else {
                    append<wave::Float32Interleaved, float>(
                        **acc, static_cast<const wave::Float32Interleaved&>(*r.data));
                }
            }
        });
    };
}

TransformFunc NewChannelMixer(int channels,
                              std::shared_ptr<const wave::mixer::ChannelMixer> mixer) {
    return [channels, mixer](ReaderPtr source) -> ReaderPtr {
        return MakeReader([channels, mixer, source]() -> ReadResult {
            auto r = source->Read();
            if (!r.err.ok()) return {nullptr, io::noopRelease, r.err};
            auto info = r.data->Info();
            if (info.Channels == channels) return {r.data, io::noopRelease, {}};
            // Same layout, length and rate, with the target channel count; the mixer fills it from
            // the source chunk.
            auto out = wave::NewAudio(r.data->layout(), {info.Len, channels, info.SamplingRate});
            if (auto err = mixer->Mix(*out, *r.data); !err.ok())
                return {nullptr, io::noopRelease, err};
            return {out, io::noopRelease, {}};
        });
    };
}

TransformFunc DetectChanges(std::function<void(const prop::Media&)> onChange) {
    return [onChange](ReaderPtr source) -> ReaderPtr {
        // The last reported properties, shared across this reader's Reads; empty, so the first
        // chunk always reports.
        auto last = std::make_shared<std::optional<prop::Media>>();
        return MakeReader([onChange, source, last]() -> ReadResult {
            auto r = source->Read();
            if (!r.err.ok()) return {nullptr, io::noopRelease, r.err};
            auto info = r.data->Info();
            prop::Media m;
            m.ChannelCount = info.Channels;
            m.SampleRate = info.SamplingRate;
            if (info.SamplingRate != 0) {
                // 480 frames at 48000 Hz give 10 ms; at a zero rate, Latency keeps its default.
                m.Latency = std::chrono::nanoseconds(info.Len * 1'000'000'000 / info.SamplingRate);
            }
            if (!*last || (*last)->ChannelCount != m.ChannelCount ||
                (*last)->SampleRate != m.SampleRate || (*last)->Latency != m.Latency) {
                *last = m;
                onChange(m);
            }
            // The source's release is called here, so the consumer receives a no-op release.
            r.Release();
            return {r.data, io::noopRelease, {}};
        });
    };
}

}  // namespace sorvane::io::audio
