// A WHEP offer as a viewer POSTs it: read, matched to our video and audio senders, answered. The
// answer is ours: it must read back as a description with one section per offered one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webrtc/negotiation.h"
#include "webrtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace webrtc;
    auto offer = sdp::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!offer) return 0;
    static const std::vector<Codec> codecs = defaultCodecs();
    const std::vector<MediaKind> senders{MediaKind::Video, MediaKind::Audio};
    auto plan = negotiate(offer.value(), senders, codecs);
    if (!plan) return 0;
    sdp::Answer answer;
    answer.sessionId = 1;
    answer.iceUfrag = "ufrag";
    answer.icePwd = "passwordpasswordpassword";
    answer.fingerprint = {"sha-256", std::vector<std::uint8_t>(32, 0xab)};
    answer.setup = plan->dtlsClient ? "active" : "passive";
    for (std::size_t i = 0; i < offer->media.size(); ++i) {
        const auto& planned = plan->sections[i];
        sdp::AnswerMedia m;
        m.offered = &offer->media[i];
        m.accepted = planned.accepted;
        m.codecs = planned.codecs;
        m.direction = planned.sender ? sdp::Direction::SendOnly : sdp::Direction::Inactive;
        if (planned.sender)
            m.sender = sdp::AnswerSender{static_cast<std::uint32_t>(1234 + *planned.sender), "c",
                                         "s", "t"};
        answer.media.push_back(std::move(m));
    }
    auto written = sdp::parse(sdp::write(answer));
    if (!written || written->media.size() != offer->media.size()) std::abort();
    return 0;
}
