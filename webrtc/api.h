// The factory of peer connections: the main loop, the DTLS identity of this run and the codecs
// every connection offers to negotiate.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "webrtc/codec.h"
#include "webrtc/ice_transport.h"

namespace webrtc {

class PeerConnection;
class MainLoop;
class DtlsContext;

struct Settings {
    std::vector<Codec> codecs = defaultCodecs();
    // Gathering (a STUN server's name looked up, then its answer) ends by this time at the
    // latest; what was gathered by then is what the answer carries.
    std::chrono::milliseconds gatheringTimeout{2000};
    // A connection that has not finished ICE and DTLS by this time after its local description
    // was set counts as failed.
    std::chrono::milliseconds connectTimeout{30000};
    // One whose ICE has not connected by this time after gathering ended (when the answer goes
    // out) counts as failed too, unless connectTimeout comes first; zero: no such limit.
    std::chrono::milliseconds iceTimeout{0};
    // How often sender reports go out and the connect deadline is looked at.
    std::chrono::milliseconds tickPeriod{1000};
    // The clock the connect deadline is measured on; tests move it by hand.
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    IceSettings ice;
    // Warnings of the stack (a track that would not bind, a failed handshake); none when empty.
    std::function<void(const std::string&)> warn;
};

struct IceServer {
    std::vector<std::string> urls;  // "stun:host:port"
};

struct Configuration {
    std::vector<IceServer> iceServers;
};

class API {
  public:
    static trevanik::Result<std::shared_ptr<API>> New(Settings settings = {});
    ~API();
    API(const API&) = delete;
    API& operator=(const API&) = delete;

    // Only STUN servers are understood; the first one is used. Fails with the status EMFILE
    // while too few descriptors are free (IceSettings::spareDescriptors).
    trevanik::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(
        const Configuration& configuration);

  private:
    API() = default;
    std::shared_ptr<const Settings> settings_;
    std::shared_ptr<MainLoop> loop_;
    std::shared_ptr<const DtlsContext> dtls_;
};

}  // namespace webrtc
