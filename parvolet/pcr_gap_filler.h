// PcrGapFiller: keeps the program clock references (PCR) of an MPEG-TS stream at most a tenth of
// a second apart, as ISO/IEC 13818-1 wants, by putting PCR-only packets where the muxer left a
// longer gap. FFmpeg's muxer writes a PCR only where a picture begins, and a picture that has not
// changed is encoded again only where a segment begins: between, the stream would carry sound
// without any clock for half a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace parvolet {

class PcrGapFiller {
  public:
    static constexpr int64_t ticksPerSecond = 27'000'000;
    static constexpr int64_t maxInterval = ticksPerSecond / 10;

    // Appends the `size` bytes at `data` to `out`, with a PCR-only packet before a PES packet
    // wherever the clock would otherwise run more than maxInterval without a reference. A
    // transport packet cut at the end waits for the rest of it.
    void write(const uint8_t* data, size_t size, std::string& out);
    // Appends what is left of a packet that the stream ended in.
    void finish(std::string& out);

  private:
    void pass(const uint8_t* packet, std::string& out);
    void putClockReference(int64_t pcr, std::string& out) const;

    std::string partial;
    // Anything but transport packets is passed on untouched.
    bool passThrough = false;
    // The PID that carries the muxer's PCRs, its last continuity counter and its last PCR.
    int pcrPid = -1;
    int pcrContinuity = 0;
    std::optional<int64_t> lastPcr;
    // How far the muxer's clock runs behind the decode times (27 MHz ticks), learned from a
    // packet that begins a PES packet and carries a PCR: where a PES packet begins, the clock
    // stands at its decode time less this.
    std::optional<int64_t> clockDelay;
};

}  // namespace parvolet
