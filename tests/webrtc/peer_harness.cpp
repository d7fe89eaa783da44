/*
 * Helpers that set the stack's PeerConnection against a PeerProcess. connect waits for the peer's
 * offer, builds an answer with answerOffer once ICE gathering is complete, and sends it over the
 * peer's input. expectDecoding and closePeer check what the peer reports and how it exits, and
 * lastMessage adds the peer's last words to their failure texts.
 */
#include "tests/webrtc/peer_harness.h"

#include <cstdio>
#include <future>

#include <gtest/gtest.h>

namespace webrtc::testing {

using namespace std::chrono_literals;
using nlohmann::json;

std::shared_ptr<API> makeApi(Settings settings) {
    // Any warn the caller set is replaced, so the stack's warnings go to standard error with a
    // prefix.
    settings.warn = [](const std::string& t) { std::fprintf(stderr, "webrtc: %s\n", t.c_str()); };
    auto api = API::New(std::move(settings));
    EXPECT_TRUE(api.ok()) << (api.ok() ? "" : api.error().text());
    return api.ok() ? api.value() : nullptr;
}

std::string lastMessage(const PeerProcess& peer) {
    return peer.messages().empty() ? "(nothing)" : peer.messages().back().dump();
}

Answered answerOffer(API& api, const std::string& offer,
                     const std::vector<sorvane::LocalTrackPtr>& tracks,
                     Configuration configuration) {
    Answered out;
    auto pc = api.NewPeerConnection(configuration);
    if (!pc) {
        ADD_FAILURE() << pc.error().text();
        return out;
    }
    out.pc = pc.value();
    for (const auto& t : tracks) EXPECT_TRUE(out.pc->AddTrack(t).ok());
    auto set = out.pc->SetRemoteDescription({SdpType::Offer, offer});
    EXPECT_TRUE(set.ok()) << (set.ok() ? "" : set.error().text());
    auto created = out.pc->CreateAnswer();
    // Without a created answer, out keeps the connection but has an empty sdp.
    if (!created) return out;
    std::promise<void> gathered;
    // The handler is registered before SetLocalDescription, so a gathering that completes during
    // that call is not missed.
    out.pc->OnGatheringComplete([&] { gathered.set_value(); });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(out.pc->SetLocalDescription(created.value()).ok());
    // The answer is sent once with no later candidates, so it must wait for gathering, up to 10 s,
    // to hold every candidate.
    EXPECT_EQ(gathered.get_future().wait_for(10s), std::future_status::ready);
    // Gathering is timed from SetLocalDescription to its completion.
    out.gathering = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    auto local = out.pc->LocalDescription();
    EXPECT_TRUE(local.has_value());
    if (local) out.sdp = local->sdp;
    return out;
}

std::shared_ptr<PeerConnection> connect(API& api, PeerProcess& peer,
                                        const std::vector<sorvane::LocalTrackPtr>& tracks) {
    auto offer = peer.next("offer", trevanik::testing::kPeerOfferLimit);
    if (!offer) {
        ADD_FAILURE() << peer.name() << " made no offer: " << lastMessage(peer);
        return nullptr;
    }
    auto answered = answerOffer(api, (*offer)["sdp"].get<std::string>(), tracks);
    peer.send({{"type", "answer"}, {"sdp", answered.sdp}});
    return answered.pc;
}

std::optional<json> expectDecoding(PeerProcess& peer, int width, int height) {
    auto stats = peer.statsUntil(
        [&](const json& s) {
            // The check needs at least 10 frames at the requested size and audio energy above
            // zero, so both media must flow.
            return s["video"]["frames"].get<int>() >= 10 && s["video"]["width"] == width &&
                   s["video"]["height"] == height && s["audio"]["energy"].get<double>() > 0;
        },
        20s);
    EXPECT_TRUE(stats) << peer.name() << " last: " << lastMessage(peer);
    return stats;
}

void closePeer(PeerProcess& peer) {
    peer.send({{"type", "close"}});
    // finish returns −1 at its limit, so a peer still running after 15 s fails this check just
    // like a non-zero exit.
    EXPECT_EQ(peer.finish(15s), 0) << peer.name() << " last: " << lastMessage(peer);
}

}  // namespace webrtc::testing
