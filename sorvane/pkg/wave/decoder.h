// Raw capture bytes into audio chunks, through decoders registered by raw format name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "sorvane/pkg/errors/errors.h"
#include "sorvane/pkg/wave/audio.h"

namespace sorvane::wave {

enum class ByteOrder { LittleEndian, BigEndian };

// The byte order of this machine.
ByteOrder HostByteOrder();

// Anything that names a raw format.
class Format {
  public:
    virtual ~Format() = default;
    virtual std::string String() const = 0;
};

// Raw capture bytes: "Int16Interleaved", "Float32NonInterleaved" and so on.
struct RawFormat final : Format {
    std::int64_t SampleSize = 0;  // bytes per sample
    bool IsFloat = false;
    bool Interleaved = false;

    RawFormat() = default;
    RawFormat(std::int64_t sampleSize, bool isFloat, bool interleaved)
        : SampleSize(sampleSize), IsFloat(isFloat), Interleaved(interleaved) {}
    std::string String() const override;
};

class Decoder {
  public:
    virtual ~Decoder() = default;
    // Decodes one block of `channels` channels; for the non-interleaved layouts the block is
    // planar (channel k fills bytes k*L/c up to (k+1)*L/c). The chunk's SamplingRate is 0.
    virtual Result<std::shared_ptr<EditableAudio>> Decode(ByteOrder order,
                                                          std::span<const std::uint8_t> raw,
                                                          int channels) const = 0;
};

using DecoderPtr = std::shared_ptr<const Decoder>;

class DecoderBuilder {
  public:
    virtual ~DecoderBuilder() = default;
    virtual std::pair<DecoderPtr, std::shared_ptr<const Format>> NewDecoder() const = 0;
};

// Enters the builder's decoder under its format's name; a name that is taken is refused with
// "<name> has already been registered". The four built-in decoders (Int16Interleaved,
// Int16NonInterleaved, Float32Interleaved, Float32NonInterleaved) are always registered.
Status RegisterDecoder(const DecoderBuilder& builder);

// The registered decoder for the format, or "<name> format is not supported".
Result<DecoderPtr> NewDecoder(const Format& format);

}  // namespace sorvane::wave
