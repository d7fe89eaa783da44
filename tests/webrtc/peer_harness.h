// Answering real peers' offers with the stack in tests, and watching what the peers decode.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorvane/local_track.h"
#include "tests/support/webrtc_peers/peer_process.h"
#include "webrtc/api.h"
#include "webrtc/peer_connection.h"

namespace webrtc::testing {

using trevanik::testing::PeerProcess;

// A factory whose warnings go to standard error.
std::shared_ptr<API> makeApi(Settings settings = {});

std::string lastMessage(const PeerProcess& peer);

// Answers an offer the way the WHEP endpoint does: tracks, remote description, answer, local
// description, then the answer with every gathered candidate.
struct Answered {
    std::shared_ptr<PeerConnection> pc;
    std::string sdp;
    std::chrono::milliseconds gathering{};
};
Answered answerOffer(API& api, const std::string& offer,
                     const std::vector<sorvane::LocalTrackPtr>& tracks,
                     Configuration configuration = {});

// Takes the peer's offer from its pipe and hands it the answer; none when it made no offer.
std::shared_ptr<PeerConnection> connect(API& api, PeerProcess& peer,
                                        const std::vector<sorvane::LocalTrackPtr>& tracks);

// Waits until the peer decodes video of the size and audio with energy; returns those stats.
std::optional<nlohmann::json> expectDecoding(PeerProcess& peer, int width = 320, int height = 240);

// Asks the peer to end and expects a clean exit.
void closePeer(PeerProcess& peer);

}  // namespace webrtc::testing
