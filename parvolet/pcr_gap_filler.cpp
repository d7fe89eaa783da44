/*
 * Rewrites an MPEG-TS byte stream one 188-byte packet at a time, putting PCR-only packets before a
 * PES start wherever the clock would otherwise go too long without a reference. write cuts the
 * incoming bytes into packets and holds a cut packet's head in partial until the rest arrives.
 * pass reads each packet's PCR and, where a PES packet begins, its decode time. The clock PID, its
 * continuity counter, the last PCR and the learned clock delay carry over from packet to packet.
 */
#include "parvolet/pcr_gap_filler.h"

#include <algorithm>
#include <array>

namespace parvolet {

namespace {

constexpr size_t packetSize = 188;
// PCRs and time stamps count modulo 2^33 of their 90 kHz base.
constexpr int64_t clockWrap = int64_t{300} << 33;
// A longer gap is a jump in the time stamps, not a pause: left as it is.
constexpr int64_t longestFilledGap = 60 * PcrGapFiller::ticksPerSecond;

int64_t wrapped(int64_t ticks) {
    // C++ % keeps the sign of the dividend, so the second step lifts negative values into range:
    // wrapped(-1) is clockWrap - 1.
    return (ticks % clockWrap + clockWrap) % clockWrap;
}

// a - b on the wrapping clock, between -clockWrap / 2 and clockWrap / 2.
int64_t difference(int64_t a, int64_t b) {
    const int64_t d = wrapped(a - b);
    // Example: a at 10, just past the wrap, and b at clockWrap - 20 give 30, not nearly the whole
    // clock.
    return d > clockWrap / 2 ? d - clockWrap : d;
}

int64_t readClockReference(const uint8_t* field) {
    const int64_t base = int64_t{field[0]} << 25 | int64_t{field[1]} << 17 |
                         int64_t{field[2]} << 9 | int64_t{field[3]} << 1 | field[4] >> 7;
    // The 33-bit base counts at 90 kHz and the 9-bit extension counts 300 parts of each base tick,
    // so base * 300 + extension is in 27 MHz ticks.
    return base * 300 + ((field[4] & 0x01) << 8 | field[5]);
}

int64_t readTimeStamp(const uint8_t* field) {
    // The 33 bits are spread over five bytes, and each group is followed by a marker bit that the
    // shifts drop.
    return (int64_t{field[0]} >> 1 & 0x07) << 30 | int64_t{field[1]} << 22 |
           int64_t{field[2]} >> 1 << 15 | int64_t{field[3]} << 7 | field[4] >> 1;
}

// The decode time (90 kHz) of the audio or video PES packet that begins at `pes`.
std::optional<int64_t> decodeTime(const uint8_t* pes, size_t size) {
    // 19 bytes reach the end of the DTS, the farthest field read; 00 00 01 is the PES start code.
    if (size < 19 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return std::nullopt;
    const uint8_t stream = pes[3];
    if (stream != 0xBD && (stream < 0xC0 || stream > 0xEF)) return std::nullopt;
    // In PTS_DTS_flags, 2 means a PTS only, which then also serves as the decode time; 3 puts a
    // DTS after the PTS, at offset 14.
    const int flags = pes[7] >> 6;
    if (flags == 2) return readTimeStamp(pes + 9);
    if (flags == 3) return readTimeStamp(pes + 14);
    return std::nullopt;
}

}  // namespace

void PcrGapFiller::write(const uint8_t* data, size_t size, std::string& out) {
    if (passThrough) {
        out.append(reinterpret_cast<const char*>(data), size);
        return;
    }
    size_t at = 0;
    if (!partial.empty()) {
        // Example: with 100 bytes held and 300 given, 88 bytes complete the held packet, the loop
        // passes one more packet starting at 88, and the last 24 bytes wait.
        at = std::min(packetSize - partial.size(), size);
        partial.append(reinterpret_cast<const char*>(data), at);
        if (partial.size() < packetSize) return;
        const std::string packet = std::move(partial);
        partial.clear();
        pass(reinterpret_cast<const uint8_t*>(packet.data()), out);
    }
    for (; at + packetSize <= size; at += packetSize) {
        // pass may have found a byte out of sync; from then on the rest is copied unchanged.
        if (passThrough) break;
        pass(data + at, out);
    }
    if (passThrough) {
        out.append(reinterpret_cast<const char*>(data + at), size - at);
        return;
    }
    partial.assign(reinterpret_cast<const char*>(data + at), size - at);
}

void PcrGapFiller::finish(std::string& out) {
    out += partial;
    partial.clear();
}

void PcrGapFiller::pass(const uint8_t* packet, std::string& out) {
    if (packet[0] != 0x47) {
        passThrough = true;
        out.append(reinterpret_cast<const char*>(packet), packetSize);
        return;
    }
    const int pid = (packet[1] & 0x1F) << 8 | packet[2];
    const int control = packet[3] >> 4 & 0x3;
    size_t payload = 4;
    std::optional<int64_t> pcr;
    // When an adaptation field is present, its PCR is read only if the field has room for the
    // flags byte and the six-byte PCR and its PCR flag is set. The payload then starts after the
    // length byte and the field.
    if ((control & 0x2) != 0) {
        const size_t length = packet[4];
        if (length >= 7 && (packet[5] & 0x10) != 0) pcr = readClockReference(packet + 6);
        payload = 5 + length;
    }
    std::optional<int64_t> begins;
    // A decode time is read only where the payload-unit-start bit marks the beginning of a PES
    // packet.
    if ((control & 0x1) != 0 && (packet[1] & 0x40) != 0 && payload < packetSize) {
        begins = decodeTime(packet + payload, packetSize - payload);
    }
    // The first PID seen with a PCR becomes the clock PID for the rest of the stream.
    if (pcr && pcrPid < 0) pcrPid = pid;
    if (begins && pcr && pid == pcrPid) clockDelay = wrapped(*begins * 300 - *pcr);
    // Example: with lastPcr at 0 and an arrival at 0.35 s (9,450,000 ticks), PCRs are put at
    // 2,700,000, 5,400,000 and 8,100,000, leaving 1,350,000. An arrival earlier than lastPcr puts
    // none.
    if (begins && lastPcr && clockDelay) {
        const int64_t arrival = wrapped(*begins * 300 - *clockDelay);
        int64_t gap = difference(arrival, *lastPcr);
        if (gap <= longestFilledGap) {
            // Each inserted PCR moves lastPcr forward, so the next gap is measured from it.
            for (; gap > maxInterval; gap -= maxInterval) {
                lastPcr = wrapped(*lastPcr + maxInterval);
                putClockReference(*lastPcr, out);
            }
        }
    }
    if (pid == pcrPid) {
        // The counter is taken from every packet of the clock PID, so inserted packets repeat the
        // current value.
        pcrContinuity = packet[3] & 0x0F;
        if (pcr) lastPcr = pcr;
    }
    out.append(reinterpret_cast<const char*>(packet), packetSize);
}

void PcrGapFiller::putClockReference(int64_t pcr, std::string& out) const {
    std::array<uint8_t, packetSize> packet;
    packet.fill(0xFF);  // the adaptation field's stuffing
    packet[0] = 0x47;
    packet[1] = static_cast<uint8_t>(pcrPid >> 8 & 0x1F);
    packet[2] = static_cast<uint8_t>(pcrPid & 0xFF);
    // An adaptation field and no payload: the continuity counter stays where it is.
    packet[3] = static_cast<uint8_t>(0x20 | pcrContinuity);
    // 183 makes the adaptation field fill the rest of the packet after its own length byte.
    packet[4] = packetSize - 5;
    packet[5] = 0x10;  // a PCR follows
    const int64_t base = pcr / 300;
    const int64_t extension = pcr % 300;
    // The 33-bit base goes out big-endian, with its lowest bit at the top of byte 10; pcr comes in
    // wrapped, so the base fits in 33 bits.
    packet[6] = static_cast<uint8_t>(base >> 25);
    packet[7] = static_cast<uint8_t>(base >> 17);
    packet[8] = static_cast<uint8_t>(base >> 9);
    packet[9] = static_cast<uint8_t>(base >> 1);
    // Six reserved bits are set to one, followed by the top bit of the 9-bit extension.
    packet[10] = static_cast<uint8_t>((base & 0x01) << 7 | 0x7E | extension >> 8);
    packet[11] = static_cast<uint8_t>(extension & 0xFF);
    out.append(reinterpret_cast<const char*>(packet.data()), packet.size());
}

}  // namespace parvolet
