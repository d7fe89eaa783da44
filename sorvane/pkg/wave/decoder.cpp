/*
 * Decodes raw capture bytes into chunks and keeps a process-wide registry of decoders keyed by the
 * text of their raw format. A builder hands back a decoder together with its format; registering
 * stores the decoder under that format's String(), and NewDecoder later finds it by the same text.
 * The four built-in decoders are entered the first time the registry is touched, so they are in
 * place before any other registration.
 */
#include "sorvane/pkg/wave/decoder.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <map>
#include <mutex>

namespace sorvane::wave {

ByteOrder HostByteOrder() {
    return std::endian::native == std::endian::little ? ByteOrder::LittleEndian
                                                      : ByteOrder::BigEndian;
}

// This text is the registry key: size 2, integer, interleaved gives "Int16Interleaved"; size 4,
// float, planar gives "Float32NonInterleaved".
std::string RawFormat::String() const {
    return fmt::format("{}{}{}", IsFloat ? "Float" : "Int", SampleSize * 8,
                       Interleaved ? "Interleaved" : "NonInterleaved");
}

namespace {

// Reads one sample of type T stored in the given byte order.
template <class T>
T readSample(const std::uint8_t* p, ByteOrder order) {
    using U = std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint32_t>;
    // Bytes are gathered into an unsigned integer of T's width and then reinterpreted bit for bit,
    // so floats need no arithmetic conversion; the bytes 01 02 read as 0x0201 little-endian and
    // 0x0102 big-endian.
    U u = 0;
    if (order == ByteOrder::LittleEndian) {
        for (std::size_t k = 0; k < sizeof(U); ++k) u = static_cast<U>(u | U(p[k]) << (8 * k));
    } else {
        for (std::size_t k = 0; k < sizeof(U); ++k) u = static_cast<U>(u << 8 | p[k]);
    }
    return std::bit_cast<T>(u);
}

template <class T, class Chunk, bool Interleaved>
class BuiltinDecoder final : public Decoder {
  public:
    Result<std::shared_ptr<EditableAudio>> Decode(ByteOrder order,
                                                  std::span<const std::uint8_t> raw,
                                                  int channels) const override {
        constexpr std::int64_t s = sizeof(T);
        if (channels <= 0) return Error("channels has to be greater than 0");
        auto c = static_cast<std::int64_t>(channels);
        auto L = static_cast<std::int64_t>(raw.size());
        // The block must hold whole frames: with 2 channels of 2-byte samples a 10-byte block is
        // refused, and the message asks for 12, the next multiple of 4.
        if (L % (c * s) != 0) {
            return Error(fmt::format("expected chunk to have a length of {}, but got {}",
                                     (L / (c * s) + 1) * (c * s), L));
        }
        // Len counts frames: 16 bytes of 2 channels of 2-byte samples make 4.
        ChunkInfo info{L / (c * s), c, 0};
        auto chunk = std::make_shared<Chunk>();
        auto buf = std::make_shared<std::vector<T>>(static_cast<std::size_t>(info.Len * c));
        chunk->Size = info;
        chunk->Storage = buf;
        // The decoders treat little-endian as their own order; on such a host that is one copy.
        bool copy = order == ByteOrder::LittleEndian && HostByteOrder() == ByteOrder::LittleEndian;
        // Both layouts keep samples in the raw block's own order (frames for interleaved, whole
        // planes for non-interleaved), so this one memcpy fills either; otherwise each sample goes
        // through readSample.
        if (copy && !raw.empty()) std::memcpy(buf->data(), raw.data(), raw.size());
        if constexpr (Interleaved) {
            chunk->Data = std::span<T>(*buf);
            if (!copy) {
                for (std::size_t j = 0; j < buf->size(); ++j) {
                    (*buf)[j] = readSample<T>(raw.data() + j * s, order);
                }
            }
        } else {
            auto len = static_cast<std::size_t>(info.Len);
            for (std::size_t k = 0; k < static_cast<std::size_t>(c); ++k) {
                auto plane = std::span<T>(*buf).subspan(k * len, len);
                chunk->Data.push_back(plane);
                if (!copy) {
                    for (std::size_t j = 0; j < len; ++j) {
                        // Plane k starts at byte k * (L / c): with the 16 bytes above, channel 1
                        // begins at byte 8.
                        plane[j] = readSample<T>(raw.data() + k * (raw.size() / c) + j * s, order);
                    }
                }
            }
        }
        return std::shared_ptr<EditableAudio>(chunk);
    }
};

struct Registry {
    std::mutex mu;
    std::map<std::string, DecoderPtr> decoders;
};

template <class T, class Chunk, bool Interleaved>
class BuiltinBuilder final : public DecoderBuilder {
  public:
    std::pair<DecoderPtr, std::shared_ptr<const Format>> NewDecoder() const override {
        return {std::make_shared<BuiltinDecoder<T, Chunk, Interleaved>>(),
                std::make_shared<RawFormat>(static_cast<std::int64_t>(sizeof(T)),
                                            std::is_same_v<T, float>, Interleaved)};
    }
};

// The builder is asked for its decoder before the lock is taken; under the lock the first entry
// for a name stays and any later one is refused.
Status registerInto(Registry& r, const DecoderBuilder& builder) {
    auto [decoder, format] = builder.NewDecoder();
    auto name = format->String();
    std::lock_guard lock(r.mu);
    if (r.decoders.count(name) != 0) {
        return Error(fmt::format("{} has already been registered", name));
    }
    r.decoders.emplace(name, std::move(decoder));
    return {};
}

// The process-wide registry, with the four built-in decoders registered on first use.
Registry& registry() {
    static Registry r;
    // A function-local static is initialized once even under concurrent first calls, so no caller
    // gets the registry before the built-ins are in it; a failed built-in registration becomes a
    // Fault.
    static const bool builtins = [] {
        const BuiltinBuilder<std::int16_t, Int16Interleaved, true> i16i;
        const BuiltinBuilder<std::int16_t, Int16NonInterleaved, false> i16n;
        const BuiltinBuilder<float, Float32Interleaved, true> f32i;
        const BuiltinBuilder<float, Float32NonInterleaved, false> f32n;
        for (const DecoderBuilder* b :
             {static_cast<const DecoderBuilder*>(&i16i), static_cast<const DecoderBuilder*>(&i16n),
              static_cast<const DecoderBuilder*>(&f32i),
              static_cast<const DecoderBuilder*>(&f32n)}) {
            if (auto err = registerInto(r, *b); !err.ok()) throw Fault(err.error().text());
        }
        return true;
    }();
    (void)builtins;
    return r;
}

}  // namespace

// Going through registry() first puts the built-ins in place, so a builder whose format names one
// of the four is refused.
Status RegisterDecoder(const DecoderBuilder& builder) {
    return registerInto(registry(), builder);
}

Result<DecoderPtr> NewDecoder(const Format& format) {
    auto& r = registry();
    auto name = format.String();
    std::lock_guard lock(r.mu);
    auto it = r.decoders.find(name);
    if (it == r.decoders.end()) {
        return Error(fmt::format("{} format is not supported", name));
    }
    // Every lookup of a name hands out the same shared decoder instance.
    return it->second;
}

}  // namespace sorvane::wave
