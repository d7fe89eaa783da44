// The ICE agent of one peer connection: libnice in full mode and the controlled role, one stream
// with one component (BUNDLE and rtcp-mux), consent freshness (RFC 7675).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "webrtc/main_loop.h"

typedef struct _NiceAgent NiceAgent;

namespace webrtc {

struct StunServer {
    std::string address;  // a numeric IPv4 or IPv6 address
    int port = 3478;
};

struct IceSettings {
    // libnice retransmits a STUN request this many times, doubling the wait from the first.
    int stunInitialTimeoutMs = 250;
    int stunRetransmissions = 3;
    // libnice opens a descriptor for every stream (its own GLib main context), and GLib ends the
    // process when it cannot; so an agent starts, and gathers, only while more than this many
    // descriptors are free. What is kept free serves the rest of the program.
    int spareDescriptors = 64;
};

// Fails, with the status EMFILE, unless more than `spare` descriptors may still be opened.
trevanik::Status haveSpareDescriptors(int spare);

enum class IceState { New, Gathering, Connecting, Connected, Failed };

class IceTransport {
  public:
    // Called on the main loop's thread.
    struct Callbacks {
        std::function<void()> gatheringDone;
        std::function<void(IceState)> stateChanged;
        std::function<void(std::span<const std::uint8_t>)> received;
    };

    // Must run on the main loop's thread, as must every member but send().
    static trevanik::Result<std::unique_ptr<IceTransport>> Create(std::shared_ptr<MainLoop> loop,
                                                                  const IceSettings& settings,
                                                                  Callbacks callbacks);
    ~IceTransport();
    IceTransport(const IceTransport&) = delete;
    IceTransport& operator=(const IceTransport&) = delete;

    const std::string& localUfrag() const { return ufrag_; }
    const std::string& localPwd() const { return pwd_; }

    // Before gather(): where server-reflexive candidates are asked for.
    void setStunServer(const StunServer& server);
    trevanik::Status gather();
    // Candidates that libnice cannot use (multicast DNS names, TCP) are left out.
    trevanik::Status setRemote(const std::string& ufrag, const std::string& pwd,
                               const std::vector<std::string>& candidates);

    // "candidate:..." values of what was gathered so far.
    std::vector<std::string> localCandidates() const;
    // Address and port of the candidate a peer without ICE would use.
    std::optional<std::pair<std::string, int>> defaultCandidate() const;

    // Sends one datagram on the selected pair; false when it could not be sent. Any thread.
    bool send(std::span<const std::uint8_t> datagram);

  private:
    struct Signals;
    IceTransport(std::shared_ptr<MainLoop> loop, Callbacks callbacks);
    static void onReceive(NiceAgent* agent, unsigned stream, unsigned component, unsigned len,
                          char* buf, void* self);

    std::shared_ptr<MainLoop> loop_;
    std::shared_ptr<Callbacks> callbacks_;  // reached from signal handlers through a weak pointer
    NiceAgent* agent_ = nullptr;
    unsigned stream_ = 0;
    std::string ufrag_;
    std::string pwd_;
};

}  // namespace webrtc
