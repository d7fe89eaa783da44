/*
 * Parses description text line by line into a SessionDescription and writes an answer back as
 * text. parse puts attributes seen before the first m= line into session-level values and later
 * ones into a PendingSection. finishSection closes that section at the next m= line or at the end,
 * attaching fmtp and rtcp-fb values to its codecs and filling any ICE, DTLS and direction values
 * it left empty from the session. Attributes no helper knows are skipped, and limits are checked
 * after each line inside a section; write emits session lines, then each answered section in offer
 * order.
 */
#include "webrtc/sdp.h"

#include <charconv>
#include <map>

#include <fmt/format.h>

namespace webrtc::sdp {

using trevanik::Error;

namespace {

// Splits on single spaces only, so runs of spaces give no empty words, and tabs stay inside words.
std::vector<std::string_view> splitWords(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        std::size_t start = i;
        while (i < s.size() && s[i] != ' ') ++i;
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
    // The whole text must be a number: "96x" and "" both fail, as does a value outside the range
    // of T.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        // Only ASCII letters change; other bytes pass through as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::size_t digestLength(const std::string& algorithm) {
    static const std::map<std::string, std::size_t> lengths = {
        {"sha-1", 20}, {"sha-224", 28}, {"sha-256", 32}, {"sha-384", 48}, {"sha-512", 64}};
    auto it = lengths.find(algorithm);
    // Returns 0 for an algorithm not in the table; parseFingerprint then skips the length check,
    // and applyCommon does not keep that fingerprint.
    return it == lengths.end() ? 0 : it->second;
}

Result<Fingerprint> parseFingerprint(std::string_view value) {
    auto words = splitWords(value);
    if (words.size() != 2) return Error("malformed fingerprint");
    Fingerprint fp{lower(words[0]), {}};
    std::string_view hex = words[1];
    // Pairs of hex digits separated by colons: "AB:CD:...".
    if (hex.size() % 3 != 2) return Error("malformed fingerprint");
    for (std::size_t i = 0; i < hex.size(); i += 3) {
        std::uint8_t byte = 0;
        // Base 16 accepts either letter case. Each pair must be fully hex and, except the last,
        // followed by a colon.
        auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
        if (ec != std::errc() || end != hex.data() + i + 2) return Error("malformed fingerprint");
        if (i + 2 < hex.size() && hex[i + 2] != ':') return Error("malformed fingerprint");
        fp.digest.push_back(byte);
    }
    std::size_t want = digestLength(fp.algorithm);
    if (want != 0 && fp.digest.size() != want) return Error("malformed fingerprint");
    return fp;
}

struct Attribute {
    std::string_view name;
    std::string_view value;
};

Attribute splitAttribute(std::string_view line) {
    auto colon = line.find(':');
    // A flag attribute such as "a=rtcp-mux" has no colon and gets an empty value.
    if (colon == std::string_view::npos) return {line, {}};
    return {line.substr(0, colon), line.substr(colon + 1)};
}

std::optional<Direction> directionOf(std::string_view name) {
    if (name == "sendrecv") return Direction::SendRecv;
    if (name == "sendonly") return Direction::SendOnly;
    if (name == "recvonly") return Direction::RecvOnly;
    if (name == "inactive") return Direction::Inactive;
    return std::nullopt;
}

// Values shared by the session level and each media level.
struct Common {
    std::string iceUfrag, icePwd, setup;
    std::optional<Fingerprint> fingerprint;
    std::optional<Direction> direction;
};

// Applies one attribute that both levels may carry; false when it is not one of them.
Result<bool> applyCommon(const Attribute& a, Common& c) {
    if (a.name == "ice-ufrag") {
        c.iceUfrag = std::string(a.value);
    } else if (a.name == "ice-pwd") {
        c.icePwd = std::string(a.value);
    } else if (a.name == "setup") {
        c.setup = lower(a.value);
    } else if (a.name == "fingerprint") {
        auto fp = parseFingerprint(a.value);
        // A malformed fingerprint fails the whole description even when another line would serve.
        if (!fp) return fp.error();
        // The first one of a known algorithm counts; others are alternatives.
        if (!c.fingerprint && digestLength(fp->algorithm) != 0)
            c.fingerprint = std::move(fp.value());
    } else if (auto dir = directionOf(a.name)) {
        // A later direction attribute replaces an earlier one at the same level.
        c.direction = dir;
    } else {
        return false;
    }
    return true;
}

struct PendingSection {
    MediaSection section;
    Common common;
    std::vector<std::pair<std::string, RTCPFeedback>> feedback;  // payload type text or "*"
    // Keyed by the number before the space; a later fmtp for the same number replaces the earlier
    // one.
    std::map<int, std::string> fmtp;
};

Result<bool> applyMedia(const Attribute& a, PendingSection& p) {
    auto& m = p.section;
    if (a.name == "mid") {
        m.mid = std::string(a.value);
    } else if (a.name == "rtcp-mux") {
        m.rtcpMux = true;
    } else if (a.name == "candidate") {
        m.candidates.push_back("candidate:" + std::string(a.value));
    } else if (a.name == "rtpmap") {
        // For "111 opus/48000/2" this gives payload type 111, name opus, clock rate 48000 and 2
        // channels. Without a second slash, substr with npos takes the whole rest as the clock
        // rate and channels stay 0.
        auto words = splitWords(a.value);
        int pt = -1;
        if (words.size() != 2 || !parseNumber(words[0], pt) || pt < 0 || pt > 127) {
            return Error("malformed rtpmap");
        }
        OfferedCodec codec;
        codec.payloadType = static_cast<std::uint8_t>(pt);
        std::string_view enc = words[1];
        auto s1 = enc.find('/');
        if (s1 == std::string_view::npos) return Error("malformed rtpmap");
        codec.name = std::string(enc.substr(0, s1));
        std::string_view rest = enc.substr(s1 + 1);
        auto s2 = rest.find('/');
        if (!parseNumber(rest.substr(0, s2), codec.clockRate)) return Error("malformed rtpmap");
        if (s2 != std::string_view::npos && !parseNumber(rest.substr(s2 + 1), codec.channels)) {
            return Error("malformed rtpmap");
        }
        m.codecs.push_back(std::move(codec));
    } else if (a.name == "fmtp") {
        auto space = a.value.find(' ');
        int pt = -1;
        if (space == std::string_view::npos || !parseNumber(a.value.substr(0, space), pt)) {
            return Error("malformed fmtp");
        }
        // The payload type is not range-checked here; finishSection uses only an entry whose key
        // equals a codec's payload type.
        p.fmtp[pt] = std::string(a.value.substr(space + 1));
    } else if (a.name == "rtcp-fb") {
        auto words = splitWords(a.value);
        if (words.size() < 2 || words.size() > 3) return Error("malformed rtcp-fb");
        // For "96 nack pli" this keeps "96" with type nack and parameter pli. The payload type
        // stays text so that "*" can match every codec.
        p.feedback.push_back(
            {std::string(words[0]),
             {std::string(words[1]), words.size() == 3 ? std::string(words[2]) : std::string()}});
    } else {
        return false;
    }
    return true;
}

Result<PendingSection> startSection(std::string_view value) {
    auto words = splitWords(value);
    if (words.size() < 4) return Error("malformed media line");
    PendingSection p;
    auto& m = p.section;
    m.kind = std::string(words[0]);
    std::string_view port = words[1];
    // A port count as in "9/2" is dropped, and the formats after the protocol are kept as text.
    if (auto slash = port.find('/'); slash != std::string_view::npos) port = port.substr(0, slash);
    if (!parseNumber(port, m.port) || m.port < 0 || m.port > 65535) {
        return Error("malformed media line");
    }
    m.protocol = std::string(words[2]);
    for (std::size_t i = 3; i < words.size(); ++i) m.formats.emplace_back(words[i]);
    return p;
}

void finishSection(PendingSection& p, const Common& session, SessionDescription& out) {
    auto& m = p.section;
    for (auto& codec : m.codecs) {
        // Runs once per section after all its lines, so fmtp and rtcp-fb lines may come before or
        // after the rtpmap they refer to.
        if (auto it = p.fmtp.find(codec.payloadType); it != p.fmtp.end()) codec.fmtp = it->second;
        for (const auto& [pt, fb] : p.feedback) {
            if (pt == "*" || pt == std::to_string(codec.payloadType)) codec.feedback.push_back(fb);
        }
    }
    const Common& c = p.common;
    // A section's own value wins, and an empty one takes the session's, so a value set only at
    // session level reaches every section.
    m.iceUfrag = !c.iceUfrag.empty() ? c.iceUfrag : session.iceUfrag;
    m.icePwd = !c.icePwd.empty() ? c.icePwd : session.icePwd;
    m.setup = !c.setup.empty() ? c.setup : session.setup;
    m.fingerprint = c.fingerprint ? c.fingerprint : session.fingerprint;
    // Direction falls back from the section to the session, then to SendRecv.
    m.direction = c.direction.value_or(session.direction.value_or(Direction::SendRecv));
    out.media.push_back(std::move(m));
}

Result<bool> applySectionAttribute(const Attribute& a, PendingSection& p) {
    auto applied = applyMedia(a, p);
    // Media attributes are tried first, and an error from them is returned as is. Only a name that
    // neither helper knows yields false.
    if (applied && !applied.value()) return applyCommon(a, p.common);
    return applied;
}

Result<bool> applySessionAttribute(const Attribute& a, Common& session, SessionDescription& out) {
    if (a.name != "group") return applyCommon(a, session);
    auto words = splitWords(a.value);
    // Only the first BUNDLE group is kept; other group semantics and later BUNDLE groups are
    // accepted but ignored.
    if (!words.empty() && words[0] == "BUNDLE" && out.bundle.empty()) {
        for (std::size_t i = 1; i < words.size(); ++i) out.bundle.emplace_back(words[i]);
    }
    return true;
}

// Checked after every line, so an oversized description is refused before it is all read.
trevanik::Status withinLimits(const PendingSection& p, std::size_t sections,
                              std::size_t candidates) {
    // sections is counted at each m= line, so the 17th is refused on its own line.
    if (sections > kMaxMediaSections) {
        return Error(fmt::format("more than {} media sections", kMaxMediaSections));
    }
    if (candidates > kMaxCandidates) {
        return Error(fmt::format("more than {} candidates", kMaxCandidates));
    }
    if (p.section.codecs.size() > kMaxCodecsPerSection) {
        return Error(fmt::format("more than {} codecs in a media section", kMaxCodecsPerSection));
    }
    if (p.feedback.size() > kMaxFeedbackPerSection) {
        return Error(
            fmt::format("more than {} feedback lines in a media section", kMaxFeedbackPerSection));
    }
    return {};
}

}  // namespace

Result<SessionDescription> parse(std::string_view text) {
    SessionDescription out;
    Common session;
    std::optional<PendingSection> current;
    bool first = true;
    std::size_t lineNo = 0;
    std::size_t sections = 0;
    std::size_t candidates = 0;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++lineNo;
        // A trailing "\r" is stripped so CRLF text reads the same. lineNo also counts blank lines,
        // so messages match the text's own numbering.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // Every line must start with a lower-case letter and "="; o=, s=, c= and other types
        // besides m and a pass this check and are then ignored.
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
            return Error(fmt::format("line {} is not a description line", lineNo));
        }
        if (first) {
            if (line != "v=0") return Error("the description does not begin with v=0");
            first = false;
            continue;
        }
        char type = line[0];
        std::string_view value = line.substr(2);
        if (type == 'm') {
            // The previous section is closed before the new one starts, so its codecs and
            // inherited values are final before parsing moves on.
            if (current) finishSection(*current, session, out);
            auto section = startSection(value);
            if (!section) return Error(fmt::format("line {}: {}", lineNo, section.error().text()));
            current = std::move(section.value());
            ++sections;
        } else if (type == 'a') {
            Attribute a = splitAttribute(value);
            // Only candidates inside sections count; at session level applyCommon does not know
            // them, so they are skipped.
            if (current && a.name == "candidate") ++candidates;
            auto applied = current ? applySectionAttribute(a, *current)
                                   : applySessionAttribute(a, session, out);
            // A false result, meaning an unknown attribute, is not an error.
            if (!applied) return Error(fmt::format("line {}: {}", lineNo, applied.error().text()));
        }
        if (current) {
            if (auto within = withinLimits(*current, sections, candidates); !within) {
                return Error(fmt::format("line {}: {}", lineNo, within.error().text()));
            }
        }
    }
    // Text made only of blank lines leaves first set and is refused.
    if (first) return Error("the description is empty");
    // The last section has no following m= line to close it.
    if (current) finishSection(*current, session, out);
    return out;
}

std::string formatFingerprint(const Fingerprint& fingerprint) {
    std::string out = fingerprint.algorithm + " ";
    for (std::size_t i = 0; i < fingerprint.digest.size(); ++i) {
        if (i > 0) out += ':';
        // Each byte becomes two upper-case hex digits, so digest {0xAB, 0x0C} with sha-256 gives
        // "sha-256 AB:0C".
        out += fmt::format("{:02X}", fingerprint.digest[i]);
    }
    return out;
}

namespace {

const char* directionName(Direction d) {
    switch (d) {
        case Direction::SendRecv: return "sendrecv";
        case Direction::SendOnly: return "sendonly";
        case Direction::RecvOnly: return "recvonly";
        case Direction::Inactive: return "inactive";
    }
    // Reached only for a value outside the four enumerators.
    return "inactive";
}

void writeCodec(std::string& out, const RTPCodecParameters& c) {
    unsigned pt = c.PayloadType;
    out += fmt::format("a=rtpmap:{} {}/{}", pt, codecName(c), c.ClockRate);
    // Channels are written only above 1: stereo opus gets "/2" and mono gets nothing.
    if (c.Channels > 1) out += fmt::format("/{}", c.Channels);
    out += "\r\n";
    for (const auto& fb : c.RTCPFeedback) {
        // The space is added only with a parameter, giving "a=rtcp-fb:96 nack pli" but
        // "a=rtcp-fb:96 transport-cc".
        out += fmt::format("a=rtcp-fb:{} {}{}{}\r\n", pt, fb.Type, fb.Parameter.empty() ? "" : " ",
                           fb.Parameter);
    }
    if (!c.SDPFmtpLine.empty()) out += fmt::format("a=fmtp:{} {}\r\n", pt, c.SDPFmtpLine);
}

}  // namespace

std::string write(const Answer& answer) {
    std::string out;
    out += "v=0\r\n";
    out += fmt::format("o=- {} 2 IN IP4 127.0.0.1\r\n", answer.sessionId);
    out += "s=-\r\nt=0 0\r\n";
    std::string bundle;
    for (const auto& m : answer.media) {
        // The group lists the mids of accepted sections in offer order, and the line is left out
        // when none is accepted.
        if (m.accepted) bundle += " " + m.offered->mid;
    }
    if (!bundle.empty()) out += "a=group:BUNDLE" + bundle + "\r\n";
    out += "a=msid-semantic: WMS *\r\n";
    for (const auto& m : answer.media) {
        // offered must point at a section because it is dereferenced for every entry.
        const MediaSection& o = *m.offered;
        if (!m.accepted) {
            // A refused section keeps the offer's kind and protocol with port 0 and its first
            // format, or "0" when the offer listed none.
            out += fmt::format("m={} 0 {} {}\r\n", o.kind, o.protocol,
                               o.formats.empty() ? std::string("0") : o.formats.front());
            out += "c=IN IP4 0.0.0.0\r\n";
            if (!o.mid.empty()) out += "a=mid:" + o.mid + "\r\n";
            out += "a=inactive\r\n";
            continue;
        }
        std::string formats;
        for (const auto& c : m.codecs) formats += fmt::format(" {}", unsigned{c.PayloadType});
        // Accepted sections list only our codecs' payload types, in our order, on the default
        // port.
        out += fmt::format("m={} {} {}{}\r\n", o.kind, answer.defaultPort, o.protocol, formats);
        out += fmt::format("c=IN IP4 {}\r\n", answer.defaultAddress);
        // Every accepted section carries the same ICE credentials, fingerprint and role.
        out += "a=ice-ufrag:" + answer.iceUfrag + "\r\n";
        out += "a=ice-pwd:" + answer.icePwd + "\r\n";
        out += "a=fingerprint:" + formatFingerprint(answer.fingerprint) + "\r\n";
        out += "a=setup:" + answer.setup + "\r\n";
        out += "a=mid:" + o.mid + "\r\n";
        out += fmt::format("a={}\r\n", directionName(m.direction));
        out += "a=rtcp-mux\r\n";
        for (const auto& c : m.codecs) writeCodec(out, c);
        if (m.sender) {
            const auto& s = *m.sender;
            out += fmt::format("a=msid:{} {}\r\n", s.streamId, s.trackId);
            out += fmt::format("a=ssrc:{} cname:{}\r\n", s.ssrc, s.cname);
            out += fmt::format("a=ssrc:{} msid:{} {}\r\n", s.ssrc, s.streamId, s.trackId);
        }
        // Every accepted section repeats all candidates and the end marker.
        for (const auto& c : answer.candidates) out += "a=" + c + "\r\n";
        if (answer.endOfCandidates) out += "a=end-of-candidates\r\n";
    }
    return out;
}

}  // namespace webrtc::sdp
